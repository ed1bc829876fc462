// UpdaterListsData: what the last update (or mirror) run changed and what it
// left waiting; the front end keeps it in "rollback.conf".
#pragma once

#include <vector>

#include "updater/model/file_info.h"
#include "updater/transfer/changed_file.h"

struct UpdaterListsData {
  std::vector<ChangedFile> ChangedFiles;  // filled by UpdaterTransaction::Run
  // What the lists file says the last update did to each file it changed
  // ("Modified", "Added", "Deleted"): a rollback undoes exactly that.
  std::vector<ChangedFile> RecordedChanges;
  UpdateFileInfo DescriptionEntry;  // the primary description file's own entry
  std::vector<UpdateFileInfo> ChangedDescriptions;
  std::vector<UpdateFileInfo> AvailableEntries;  // postponed entries on offer
  std::vector<UpdateFileInfo> ToLoadEntries;     // postponed entries asked for
  std::vector<UpdateFileInfo> PatchEntries;      // patches waiting to be applied
  std::vector<UpdateFileInfo> AppliedEntries;    // patches applied; their files go next run
  std::vector<UpdateFileInfo> FailedEntries;     // patches that failed
  std::vector<UpdateFileInfo> ExtraEntries;      // emptied with the two above; nothing fills it
};
