// Comparisons of update file entries.
#include "updater/model/file_info.h"

// Compares entries at two strengths: equality includes signature, size and date but not
// RelativeSrvPath, while IsSameFile ignores those three and requires an equal RelativeSrvPath, so
// another version of a file still matches.
bool UpdateFileInfo::operator==(const UpdateFileInfo& other) const {
  return ApplicationID == other.ApplicationID && ComponentID == other.ComponentID && UpdateType == other.UpdateType &&
         Filename == other.Filename && LocalPath == other.LocalPath && LocalPathTemplate == other.LocalPathTemplate &&
         FileSign == other.FileSign && FileSize == other.FileSize && FileDate == other.FileDate;
}

bool UpdateFileInfo::IsSameFile(const UpdateFileInfo& other) const {
  return LocalPath == other.LocalPath && Filename == other.Filename && RelativeSrvPath == other.RelativeSrvPath;
}
