// Unix_UpdaterLists: the lists of the last update run or mirror run, kept in
// "rollback.conf" in the backup folder. Each instance owns one list section
// of that file and never touches the other's. A save assembles the new text
// in memory and replaces the file in one durable step.
#pragma once

#include <string>

#include "updater/transfer/updater_lists.h"

inline constexpr const char* kListsFileName = "rollback.conf";
inline constexpr const char* kUpdateListSection = "RecentChangedFiles";
inline constexpr const char* kMirrorListSection = "RecentRetranlatedFiles";

class Unix_UpdaterLists : public UpdaterLists {
 public:
  // backupPath ends with "/"; empty fails every load.
  Unix_UpdaterLists(const STRING& productId, const STRING& productVersion, const STRING& engineName, Log* log,
                    bool retranslation, std::string backupPath);

  // Throws the plain text "Failed to read updater lists" when the load fails.
  UpdaterListsData* Get() override;
  bool Save(const UpdateInfo& info) override;
  STRING StoragePath() const override { return FilePath(); }

 private:
  bool Load();
  const char* Section() const { return retranslation_ ? kMirrorListSection : kUpdateListSection; }
  std::string FilePath() const { return backupPath_ + kListsFileName; }

  std::string backupPath_;
  bool loaded_ = false;
  UpdaterListsData data_;
};
