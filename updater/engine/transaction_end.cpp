// The two ends of a run's journalled transaction: the recovery of one a
// killed run left, before anything else, and the end of the run's own,
// where it either counts (lists saved, commit, kept reserve copies) or is
// undone.
#include <sys/stat.h>

#include "updater/engine/updater.h"
#include "updater/model/local_file.h"
#include "updater/model/no_follow.h"
#include "updater/transaction/durable_install.h"
#include "updater/transaction/journal_events.h"
#include "updater/transaction/post_update_mark.h"
#include "updater/transfer/updater_result.h"

int Updater::RecoverInterrupted(const STRING& folder, const char* doneEvent) {
  if (folder.empty()) return kUpdaterOk;
  const RecoveryResult recovered =
      RecoverTransaction(folder, ReportLog, ProductConfig->Get()->BasesPath, Settings->Get()->BackUpPath);
  // The killed run's set is installed now, but whoever loads the bases
  // was never told: this run counts as an update (the front end then runs
  // the post-update command), whatever becomes of its own work. So does a
  // change whose journal is gone but whose post-update mark is left.
  const STRING& reserve = Settings->Get()->BackUpPath;
  if (recovered == RecoveryResult::kFinished) {
    finishedInterrupted_ = true;
    if (ReportLog != nullptr)
      ReportLog->Write("updater", kLogInfo,
                       "The transaction a killed run committed in %s has been finished: it counts as this run's "
                       "change",
                       folder.c_str());
  } else if ((recovered == RecoveryResult::kClean || recovered == RecoveryResult::kUndone) &&
             folder == ProductConfig->Get()->BasesPath && PostUpdatePending(reserve)) {
    finishedInterrupted_ = true;
    if (ReportLog != nullptr)
      ReportLog->Write("updater", kLogInfo,
                       "A change a killed run made in %s has not been announced (%s%s): it counts as this run's "
                       "change",
                       folder.c_str(), reserve.c_str(), kPostUpdateMarkName);
  }
  if (recovered != RecoveryResult::kFailed && recovered != RecoveryResult::kForeign) return kUpdaterOk;
  // Nothing may start on a folder that may hold a mix of two sets of files.
  Send(kMessageStageEnd, kMsgFileOperationFailed);
  PublishErrorNamed(kJournalFolderFailed, kKeyName, folder);
  PublishDone(doneEvent, false);
  return kUpdaterLocalFileFailed;
}

int Updater::CountFinishedInterrupted(int result, const char* unit) {
  if (!finishedInterrupted_ || result == kUpdaterOk) return result;
  if (result != kUpdaterNothingToUpdate && result != kUpdaterCurrentIsNewer && ReportLog != nullptr)
    ReportLog->Write(unit, kLogError,
                     "This run failed (result %d) after it finished the transaction of a killed run; that "
                     "transaction's files are installed",
                     result);
  return kUpdaterOk;
}

namespace {

// Records the lists file in the journal before Save replaces it: a copy of
// the old one to put back, or the note that there was none.
bool JournalListsFile(TransactionJournal& journal, const STRING& path) {
  if (path.empty()) return true;
  if (!PathExists(path)) return journal.WillAdd(path);
  STRING reserve;
  struct stat st {};
  return journal.WillRewrite(path, &reserve) && StatNoFollow(path, &st) &&
         InstallCopy(path, FolderPart(reserve), NamePart(reserve), st.st_mode & 07777);
}

}  // namespace

bool Updater::EndTransaction(TransactionJournal& journal, bool keep, UpdaterLists* lists, UpdateInfo& info, int* result,
                             const char* unit) {
  auto undo = [&](const char* why) {
    if (why != nullptr) {
      if (ReportLog != nullptr) ReportLog->Write(unit, kLogError, "%s", why);
      *result = kUpdaterLocalFileFailed;
    }
    if (!journal.Abort()) {
      if (ReportLog != nullptr)
        ReportLog->Write(unit, kLogError,
                         "The files this run changed could not all be put back; the next run finishes or undoes "
                         "its transaction");
      *result = kUpdaterLocalFileFailed;
    }
    return false;
  };
  if (!keep) return undo(nullptr);
  Send(kMessageStageStart, kMsgSaveLists);
  Note(unit, lists->IsRetranslation() ? "Saving retranslation lists" : "Saving update lists");
  if (!JournalListsFile(journal, lists->StoragePath()) || !lists->Save(info)) {
    Note(unit,
         lists->IsRetranslation() ? "Failed to save retranslation lists in SS" : "Failed to save update lists in SS");
    Send(kMessageStageEnd, kMsgConfigurationRequestFailed);
    // Files that no lists file describes could never be rolled back.
    return undo("The lists of this run cannot be saved; its changes are put back");
  }
  TransactionStep("lists-saved");
  Send(kMessageStageEnd, kMsgDone);
  if (!journal.Commit()) return undo("The transaction cannot be committed; its changes are put back");
  const bool recorded = journal.Recorded();
  if (recorded) Send(kMessageStageStart, kMsgClearReserveFolder);
  if (!journal.Finish()) {
    // It counts already, and its files are in place: the run did what it
    // was for. What is left (the reserve copies) the next run finishes
    // from the journal; the failure is said as such, not as a failed run.
    Note(unit, "Failed to clear reserve dir");
    Send(kMessageStageEnd, kMsgFileOperationFailed);
    PublishError(kJournalReserveFolderFailed);
    if (ReportLog != nullptr)
      ReportLog->Write(unit, kLogError,
                       "The changes of this run are installed, but its transaction could not be finished (its "
                       "reserve copies); the next run finishes it");
    return true;
  }
  if (recorded) Send(kMessageStageEnd, kMsgDone);
  return true;
}
