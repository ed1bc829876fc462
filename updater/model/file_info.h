// UpdateInfo::FileInfo (declared here as UpdateFileInfo): one file entry of an
// update description. Copies are deep; == compares the identity of the file
// version, IsSameFile the identity of the local file and its source folder.
#pragma once

#include <vector>

#include "updater/model/difference_info.h"
#include "updater/model/string.h"

// Kinds of file an entry describes.
enum UpdateFileType {
  kUpdateTypeNone = 0,
  kUpdateTypeCode = 1,   // "code": a program file
  kUpdateTypeBase = 2,   // "base": an anti-virus base file
  kUpdateTypePatch = 3,  // "patch"
  kUpdateTypeDesc = 4,   // "desc": a secondary update description
};

class UpdateFileInfo {
 public:
  UpdateFileInfo() = default;
  UpdateFileInfo(const UpdateFileInfo&) = default;
  UpdateFileInfo& operator=(const UpdateFileInfo&) = default;
  virtual ~UpdateFileInfo() = default;

  // Same ApplicationID, ComponentID, UpdateType, Filename, LocalPath,
  // LocalPathTemplate, FileSign, FileSize and FileDate; nothing else counts.
  bool operator==(const UpdateFileInfo& other) const;
  bool operator!=(const UpdateFileInfo& other) const { return !(*this == other); }
  // Same LocalPath, Filename and RelativeSrvPath, whatever the version.
  virtual bool IsSameFile(const UpdateFileInfo& other) const;

  STRING ApplicationID;
  STRING ComponentID;
  int UpdateType = kUpdateTypeNone;
  STRING Filename;
  STRING RelativeSrvPath;    // normalised: slashes, no doubled slashes, trailing slash
  STRING LocalPath;          // LocalPathTemplate resolved; ends with a slash
  STRING LocalPathTemplate;  // as written; "%Folder%" when the description gives none
  std::vector<STRING> FromAppVersion;
  STRING ToAppVersion;
  std::vector<STRING> FromCompVersion;
  STRING ToCompVersion;
  bool UpdateObligation = true;  // true: "mandatory"
  int UpdateSeqNmb = 0;
  STRING FileSign;  // the 58-character signature text, or empty
  std::vector<OsVersions> OS;
  std::vector<STRING> LocLang;
  std::vector<STRING> StopComp;
  // The engine's component-stop flag; no attribute of a description sets it.
  bool StopComponent = false;
  bool RestartExecute = false;
  bool RestartSystem = false;
  int FileSize = -1;  // -1: not given
  STRING FileDate;
  STRING Comment;
  int ParentIndex = -1;  // index of the "desc" entry that brought this one; -1: primary
  std::vector<DifferenceInfo> Difference;
};
