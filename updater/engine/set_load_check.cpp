// The new set of the bases folder, as the run's transaction would leave it,
// opened with the engine's loader before anything is switched.
#include <map>
#include <set>

#include "common/file_writer.h"
#include "common/unique_fd.h"
#include "updater/engine/set_load_child.h"
#include "updater/engine/updater.h"
#include "updater/model/no_follow.h"
#include "updater/transaction/journal_events.h"
#include "updater/transfer/request_answer.h"
#include "updater/transfer/updater_result.h"

namespace {
constexpr const char* kUnit = "updater";
constexpr const char* kCheckFolder = "set-check";
constexpr const char* kSetList = "zeb.set";
// Far more than any set takes to load; a loader that takes longer would
// hold the daemon's reload as long.
constexpr unsigned kLoadSeconds = 300;

// Copies the open file into the folder under name; false when any step
// fails (a full disk).
bool CopyInto(int from, int folder, const std::string& name) {
  FileWriter copy;
  return copy.OpenAt(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600) && copy.CopyFrom(from) >= 0 &&
         copy.Close();
}
}  // namespace

int Updater::CheckNewSetLoads(const STRING& basesFolder, const STRING& workDir, const UpdaterTransaction& transaction) {
  // What the transaction does to the bases folder: the files it removes and
  // the new version of each file it installs there (a transform's result
  // included, built beforehand), the last operation on a name winning.
  std::set<STRING> removed;
  std::map<STRING, STRING> installed;
  for (const TransactionComponent& component : transaction.Components()) {
    for (const AtomicFileOperation& op : component.transaction->Operations()) {
      if (op.targetDir != basesFolder) continue;
      if (op.type == kOperationRemove) {
        installed.erase(op.name);
        removed.insert(op.name);
      } else if (op.type == kOperationReplace || op.type == kOperationAdd) {
        removed.erase(op.name);
        installed[op.name] = op.sourceDir + op.name;
      }
    }
  }
  if (removed.empty() && installed.empty()) return kUpdaterOk;
  const UniqueFd bases = OpenFolder(basesFolder);
  struct stat st {};
  const bool hadSet = bases.ok() && ::fstatat(bases.get(), kSetList, &st, AT_SYMLINK_NOFOLLOW) == 0;
  // Bases that hold no set list (files of another kind) are nothing the
  // engine loads, before or after.
  if (!hadSet && installed.count(kSetList) == 0) return kUpdaterOk;

  auto failed = [&](const STRING& why) {
    if (ReportLog != nullptr)
      ReportLog->Write(kUnit, kLogError,
                       "The new set of %s cannot be checked before it is installed (%s); nothing is switched, and the "
                       "bases stay as they are",
                       basesFolder.c_str(), why.c_str());
    PublishErrorNamed(kJournalFolderFailed, kKeyName, workDir + kCheckFolder);
    return kUpdaterLocalFileFailed;
  };
  // The new set is put together in a private folder of the run's: the files
  // the run keeps, then the new versions.
  const UniqueFd work = OpenFolder(workDir);
  if (!work.ok() || !bases.ok()) return failed("its folders cannot be opened");
  RemoveAt(work.get(), kCheckFolder);
  if (::mkdirat(work.get(), kCheckFolder, 0700) != 0) return failed("no folder for it");
  struct Cleanup {
    int folder;
    ~Cleanup() { RemoveAt(folder, kCheckFolder); }
  } cleanup{work.get()};
  const UniqueFd check = OpenFolderAt(work.get(), kCheckFolder);
  if (!check.ok() || ::mkdirat(check.get(), "set", 0700) != 0 || ::mkdirat(check.get(), "tmp", 0700) != 0)
    return failed("no folder for it");
  const UniqueFd set = OpenFolderAt(check.get(), "set");
  bool copied = set.ok();
  ForEachEntry(bases.get(), [&](const char* name) {
    if (removed.count(name) != 0 || installed.count(name) != 0) return true;
    struct stat entry {};
    if (::fstatat(bases.get(), name, &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(entry.st_mode)) return true;
    const UniqueFd file = OpenFileAt(bases.get(), name, O_RDONLY);
    copied = file.ok() && CopyInto(file.get(), set.get(), name);
    return copied;
  });
  for (const auto& [name, source] : installed) {
    if (!copied) break;
    const UniqueFd file = OpenNoFollow(source, O_RDONLY);
    copied = file.ok() && CopyInto(file.get(), set.get(), name);
  }
  if (!copied) return failed("its files cannot be copied");

  const STRING checkFolder = workDir + kCheckFolder + "/";
  const SetLoadResult load = LoadSetInChild(checkFolder + "set", checkFolder + "tmp", kLoadSeconds, [this] {
    return Callbacks != nullptr && Callbacks->OnRequest(kRequestCancelOperation) == kAnswerCancel;
  });
  if (load.loaded) return kUpdaterOk;
  if (load.cancelled) {
    Note(kUnit, "The check of the new set was cancelled, giving up");
    return kUpdaterCancelled;
  }
  if (ReportLog != nullptr)
    ReportLog->Write(kUnit, kLogError,
                     "The new set of %s does not load with the engine (%s); it is not installed, and the bases stay "
                     "as they are",
                     basesFolder.c_str(), load.why.c_str());
  return kUpdaterSetDoesNotLoad;
}
