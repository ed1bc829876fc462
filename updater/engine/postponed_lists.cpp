// Postponed entries: the requested ones that this run offers are loaded in a
// transaction of their own; the rest stay on offer for a later request.
#include "updater/engine/postponed_lists.h"

#include <algorithm>

#include "updater/engine/updater.h"
#include "updater/transaction/journal_events.h"
#include "updater/transfer/source_url.h"
#include "updater/transfer/updater_result.h"

namespace {
constexpr const char* kUnit = "upd_postponed";
// Seconds to wait before the next pass, by the number of failed downloads.
constexpr int kPassWaits[] = {0, 60, 300, 600};
constexpr unsigned kMaxFailures = sizeof kPassWaits / sizeof kPassWaits[0] - 1;

STRING PathOf(const UpdateInfo::FileInfo& e) { return e.LocalPath + e.Filename; }

template <class List>
bool Holds(const List& list, const UpdateInfo::FileInfo& e) {
  return std::find(list.begin(), list.end(), e) != list.end();
}
}  // namespace

bool CollectEntrySubtree(const UpdateInfo& info, std::vector<UpdateInfo::FileInfo>& candidates,
                         std::vector<UpdateInfo::FileInfo>& collected, const UpdateInfo::FileInfo& entry,
                         UpdateInfo::FileInfo* found) {
  const STRING path = PathOf(entry);
  if (entry.UpdateType != kUpdateTypeDesc) {
    auto it = std::find_if(candidates.begin(), candidates.end(),
                           [&](const UpdateInfo::FileInfo& c) { return PathOf(c) == path; });
    if (it == candidates.end()) return false;
    if (!Holds(collected, *it)) collected.push_back(*it);
    if (found != nullptr) *found = *it;
    return true;
  }
  const unsigned count = info.GetFileCount();
  unsigned index = 0;
  while (index < count && PathOf(info.GetFileInfo(index)) != path) ++index;
  if (index == count) return false;
  if (found != nullptr) *found = info.GetFileInfo(index);
  for (unsigned i = 0; i < count; ++i) {
    const UpdateInfo::FileInfo& child = info.GetFileInfo(i);
    if (child.ParentIndex == static_cast<int>(index) && child.UpdateType != kUpdateTypeDesc)
      CollectEntrySubtree(info, candidates, collected, child, nullptr);
  }
  return true;
}

bool Updater::ExcludeFailedDifferences(const char* unit, const std::vector<AtomicFileOperation>& failed,
                                       std::vector<DifferenceInfo>& excluded) {
  // Only a difference not excluded before is a cause to try again: a retry
  // that could take the same difference would fail the same way for ever.
  bool any = false;
  for (const AtomicFileOperation& op : failed) {
    if (op.type != kOperationTransform) continue;
    Note(unit, "Transaction failed due to differences, will try again");
    Send(kMessageStageEnd, kMsgLocalFileSystemFailed);
    if (op.diffIndex < 0 || static_cast<size_t>(op.diffIndex) >= op.fileInfo.Difference.size()) continue;
    const DifferenceInfo& used = op.fileInfo.Difference[op.diffIndex];
    if (std::find(excluded.begin(), excluded.end(), used) != excluded.end()) continue;
    excluded.push_back(used);
    any = true;
  }
  return any;
}

int Updater::ManagePostponedLists(const STRING& tempDir, const STRING& mirrorRoot, const STRING& currentUrl,
                                  UpdaterListsData& runLists, std::vector<UpdateInfo::FileInfo>& runDescriptions,
                                  TuneProductInfo& tune, std::vector<DifferenceInfo>& excludedDiffs,
                                  const UpdateInfo& applied) {
  UpdaterSettingsData* settings = Settings->Get();
  const bool mirror = settings->Retranslation;
  UpdaterListsData& postponed = mirror && RetranslationLists != nullptr ? *RetranslationLists->Get() : runLists;
  const STRING url = settings->UseSitesList ? currentUrl : settings->UpdateServerUrl;
  Note(kUnit, "Managing postponed update lists, _url = '%s'", UrlForDisplay(url).c_str());
  const STRING reserveDir = mirror ? STRING(tempDir + "retranslates_reserve/") : settings->BackUpPath;

  std::vector<UpdateInfo::FileInfo> candidates = tune.UploadList;
  std::vector<UpdateInfo::FileInfo> collected;
  std::vector<UpdateInfo::FileInfo> found;
  for (const UpdateInfo::FileInfo& requested : postponed.ToLoadEntries) {
    UpdateInfo::FileInfo as;
    if (CollectEntrySubtree(applied, candidates, collected, requested, &as))
      found.push_back(as);
    else
      PublishErrorNamed(kJournalRemoveFailed, kKeyUpdateInfoEntry, PathOf(requested));
  }
  postponed.ToLoadEntries = found;

  std::vector<UpdateInfo::FileInfo> pending;
  for (const UpdateInfo::FileInfo& e : collected) {
    if (!Holds(pending, e)) pending.push_back(e);
    auto it = std::find(candidates.begin(), candidates.end(), e);
    if (it != candidates.end())
      candidates.erase(it);
    else
      Note(kUnit, "Entry '%s' has escaped from available list", PathOf(e).c_str());
  }

  UpdaterTransaction transaction(ProductConfig, Settings, ReportLog, Journal, Verifier, Callbacks);
  transaction.SetUpdateInfo(applied);
  transaction.SetDiffUtilPath(settings->DiffUtilPath);
  // Part of the run's transaction: undone or kept with it.
  transaction.SetJournal(runJournal_);
  unsigned failures = 0;
  bool skipWait = false;  // a pass retried at once after a failed difference
  for (;;) {
    if (failures > 0 && !skipWait) {
      // A site from the list is not asked twice; a single server gets the
      // waits of the table and no more.
      if (settings->UseSitesList || failures > kMaxFailures) return kTransactionDone;
      if (!CancellableSleep(kPassWaits[failures])) {
        Note(kUnit, "Giving up to update from mounted resourse");
        return kTransactionDone;
      }
      Note(kUnit, "Performing next attempt to update from mounted resource");
    }
    skipWait = false;
    if (pending.empty()) break;
    transaction.Reset();
    STRING failedName;
    const unsigned before = failures;
    const int r = DownloadListedFiles(pending, {}, excludedDiffs, mirrorRoot, tempDir, reserveDir, &transaction, url,
                                      failedName, failures);
    if (r == kUpdaterCancelled) return kTransactionDone;
    if (r != kUpdaterOk) {
      // A local fault (a folder that cannot be made) fails the same way at
      // once: without a counted failed download there is no cause to retry.
      if (failures == before) return kTransactionDone;
      continue;
    }
    // The offered files are built and opened with the set as the main
    // transaction's were: a set the engine cannot load takes none of them,
    // and they stay requested.
    std::vector<AtomicFileOperation> unbuilt;
    if (!transaction.BuildTransforms(&unbuilt)) {
      if (!ExcludeFailedDifferences(kUnit, unbuilt, excludedDiffs)) break;
      skipWait = true;
      continue;
    }
    if (!mirror && CheckNewSetLoads(mirrorRoot, tempDir, transaction) != kUpdaterOk) break;
    bool cancelled = false;
    std::vector<AtomicFileOperation> failed;
    std::vector<ChangedFile> changed;
    std::vector<UpdateInfo::FileInfo> descriptions;
    if (transaction.Run(&cancelled, &failed, &changed, &descriptions) == kTransactionCrashed) {
      // The undo failed too: files are half installed, which the run must
      // report as the main transaction's crash, not as a success.
      Note(kUnit, "Postponed file transaction crashed");
      return kTransactionCrashed;
    }
    if (!runDescriptions.empty() || !changed.empty()) {
      // A patch still pending after a retried pass is listed once.
      for (const UpdateInfo::FileInfo& e : pending)
        if (e.UpdateType == kUpdateTypePatch && !Holds(postponed.PatchEntries, e)) postponed.PatchEntries.push_back(e);
      for (const ChangedFile& c : changed) {
        runLists.ChangedFiles.push_back(c);
        auto it = std::find(pending.begin(), pending.end(), c.Entry);
        if (it != pending.end()) pending.erase(it);
      }
      for (const UpdateInfo::FileInfo& d : descriptions) {
        runDescriptions.push_back(d);
        auto it = std::find_if(pending.begin(), pending.end(),
                               [&](const UpdateInfo::FileInfo& p) { return PathOf(p) == PathOf(d); });
        if (it != pending.end()) pending.erase(it);
      }
    }
    if (cancelled) return kTransactionDone;
    if (ExcludeFailedDifferences(kUnit, failed, excludedDiffs)) {
      skipWait = true;
      continue;
    }
    // No pass would mend what is still pending (a component that failed
    // and was undone): it stays requested for a later run.
    if (!pending.empty()) break;
  }
  postponed.AvailableEntries = candidates;
  Note(kUnit, "Finished with postponed update lists");
  return kTransactionDone;
}
