// UpdateInfo: one parsed update description with the secondary descriptions
// merged into it. An entry's ParentIndex is -1 for the primary description,
// else the (lower) index of the "desc" entry whose description brought it.
#pragma once

#include <map>
#include <vector>

#include "updater/model/file_info.h"
#include "updater/model/log.h"
#include "updater/model/product_configuration.h"
#include "updater/model/secondary_description.h"
#include "updater/model/signature_verifier.h"
#include "updater/model/string.h"
#include "updater/model/update_info_data.h"

class UpdateInfo {
 public:
  using FileInfo = UpdateFileInfo;
  using FileEntry = UpdateFileEntry;

  UpdateInfo() = default;
  UpdateInfo(const STRING& path, const std::map<STRING, STRING>& folderVariables,
             ProductConfiguration* productConfiguration, Log* log);
  UpdateInfo(const UpdateInfo&) = default;
  UpdateInfo& operator=(const UpdateInfo&) = default;
  virtual ~UpdateInfo() = default;

  // When set, the bytes read are checked before they are parsed, and a
  // description whose signature is not good is refused. Merged secondary
  // descriptions are checked with it too.
  void SetSignatureVerifier(SignatureVerifier* verifier) { verifier_ = verifier; }

  // Parses the bound file; entries without UpdateObligation get
  // defaultObligation. False (logged) when the file is missing, unreadable,
  // faulty or lists no file.
  bool ParseDescriptionFile(int defaultObligation);
  // Parses the secondary description at path and appends its entries under
  // the entry equal to parent; entries already present are logged and skipped.
  // A part that lists a file of the description again with other contents
  // (size or signature) is refused whole.
  bool MergeDescription(const STRING& path, const FileInfo& parent);
  // Why the last ParseDescriptionFile or MergeDescription failed.
  const STRING& ParseError() const { return parseError_; }

  virtual unsigned GetFileCount() const;
  // index must be below GetFileCount().
  virtual const FileInfo& GetFileInfo(unsigned int index) const;
  virtual FileInfo& GetDescriptionEntry() { return descriptionEntry; }
  void SetDescriptionEntry(const FileInfo& entry) { descriptionEntry = entry; }

  uint32_t GetUpdateTime() const { return data.UpdateTime; }
  STRING GetUpdateDate() const { return data.UpdateDate; }
  STRING GetPath() const { return path; }
  bool GetSecondaryDescriptions(std::vector<SecondaryDescription>& out) const;

  bool SetApplicable(unsigned index, bool value);
  bool SetRetranslationApplicable(unsigned index, bool value);
  bool IsApplicable(unsigned index) const;
  bool IsRetranslationApplicable(unsigned index) const;

  // The parsed records, for the reader and for tests.
  const UpdateInfoData& Data() const { return data; }

 private:
  void Note(const char* format, const char* a = nullptr, const char* b = nullptr) const;

  UpdateInfoData data;
  Log* log = nullptr;
  STRING path;
  std::vector<SecondaryDescription> secondaryDescriptions;
  std::map<STRING, STRING> folderVariables;
  FileInfo descriptionEntry;
  ProductConfiguration* productConfiguration = nullptr;
  SignatureVerifier* verifier_ = nullptr;
  STRING parseError_;
};

// An entry describing a description file that was fetched: type "desc",
// the file name and resolved local folder, defaults otherwise.
UpdateInfo::FileInfo MakeDescriptionFileInfo(const STRING& localPath, const STRING& fileName);
