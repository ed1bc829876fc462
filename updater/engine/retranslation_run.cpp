// The retranslation run: builds or refreshes a mirror of the update in
// RetranslationPath, which other hosts, and this host's own update right
// after, take as their source.
//
// The mirror folder holds ".closed" from the lock to the unlock, so that an
// update from the mirror never reads it half written. A run that ends with a
// local failure leaves the lock in place: the mirror may be inconsistent
// until a later mirror run completes. Every file the run writes lies below
// RetranslationPath (the description's paths are checked when it is parsed,
// and the transaction refuses "..") or below its work folder.
#include "updater/engine/updater.h"
#include "updater/model/local_file.h"
#include "updater/transaction/journal_events.h"
#include "updater/transfer/updater_result.h"

namespace {
constexpr const char* kUnit = "upd_mirror";

bool EndsMirrorRun(int r) {
  return r == kUpdaterFileNotOnServer || r == kUpdaterSourceFailure7 || r == kUpdaterNetworkSetupFailed ||
         r == kUpdaterSourceFailure9 || r == kUpdaterLocalFileFailed || r == kUpdaterCancelled ||
         r == kUpdaterCurrentIsNewer || r == kUpdaterReserveDescriptionBad || r == kUpdaterFacilityMissing ||
         r == kUpdaterDownloadFailed || r == kUpdaterSourceFailure30 || r == kUpdaterBadDescription ||
         r == kUpdaterBadSignature;
}
}  // namespace

int Updater::RunRetranslation(std::vector<STRING>* sourceUrls, size_t* currentUrl) {
  UpdaterSettingsData* settings = Settings->Get();
  const STRING& mirror = settings->RetranslationPath;
  Note(kUnit, "Starting retranslation");
  Journal->PublishEvent(kEventRetranslationStart);
  const STRING workDir = settings->TempPath + "retranslation_temp_dir/";
  if (!LocalFile(workDir, nullptr).Exists()) {
    Note(kUnit, "Updater product temporary dir '%s' does not exists, trying to create it", workDir.c_str());
    if (!MakeDirs(workDir, ReportLog)) {
      Note(kUnit, "Failed to create updater product temporary dir");
      Send(kMessageStageEnd, kMsgFileOperationFailed);
      PublishErrorNamed(kJournalFolderFailed, kKeyName, workDir);
      PublishDone(kEventRetranslationDone, false);
      return kUpdaterLocalFileFailed;
    }
  }
  UpdaterTransaction transaction(ProductConfig, Settings, ReportLog, Journal, Verifier, Callbacks);
  TuneProductInfo tune;
  std::vector<DifferenceInfo> noDifferences;
  if (!LockDir(mirror)) {
    Note(kUnit, "Can't lock retranslation dir, giving up");
    return kUpdaterLocalFileFailed;
  }
  Note(kUnit, "Retranslation dir locked");
  UpdaterListsData* lists = RetranslationLists->Get();

  bool cancelled = false;
  int result = DownloadFiles(workDir, sourceUrls, currentUrl, &transaction, &tune, &noDifferences);
  auto clearWorkDir = [&] {
    Note(kUnit, "Clearing temporary dir");
    if (ClearDir(workDir, ReportLog)) return true;
    Note(kUnit, "Failed to clear temporary dir (%s)", workDir.c_str());
    PublishErrorNamed(kJournalFolderFailed, kKeyName, workDir);
    return false;
  };
  if (EndsMirrorRun(result)) {
    Note(kUnit, "DownloadFiles failed, giving up");
  } else if (result == kUpdaterNothingToUpdate && transaction.IsEmpty()) {
    Note(kUnit, "Nothing to update, giving up");
    clearWorkDir();
  } else {
    // The mirror's files are journalled in the mirror folder: a run killed
    // while it switches them leaves the next run a mirror to put right
    // before anything else, never a mix. The journal names the lists file
    // too, which every run of the product writes: the bases folder links
    // to it, so that every such run puts it right first, whatever its
    // options.
    TransactionJournal journal(mirror, TransactionKind::kMirror, STRING(), STRING(), ReportLog);
    journal.SetHome(ProductConfig->Get()->BasesPath);
    transaction.SetJournal(&journal);
    runJournal_ = &journal;
    if (!transaction.IsEmpty()) Send(kMessageStageStart, kMsgReplaceFiles);
    lists->ChangedFiles.clear();
    lists->ChangedDescriptions.clear();
    std::vector<AtomicFileOperation> failed;
    int r = transaction.Run(&cancelled, &failed, &lists->ChangedFiles, &lists->ChangedDescriptions);
    const STRING source = settings->UseSitesList && *currentUrl < sourceUrls->size() ? (*sourceUrls)[*currentUrl]
                                                                                     : settings->UpdateServerUrl;
    if (r != kTransactionCrashed &&
        ManagePostponedLists(workDir, mirror, source, *lists, lists->ChangedDescriptions, tune, noDifferences,
                             transaction.GetUpdateInfo()) == kTransactionCrashed)
      r = kTransactionCrashed;
    if (r != kTransactionDone) {
      Note(kUnit, "File transaction failure while building a mirror");
      Send(kMessageStageStart, kMsgLocalFileSystemFailed);
      if (r == kTransactionCrashed)
        Send(kMessageStageStart, kMsgIntegrityBroken);
      else
        Send(kMessageStageEnd, kMsgFileOperationFailed);
      result = kUpdaterLocalFileFailed;
    } else {
      Send(kMessageStageEnd, kMsgDone);
      if (!clearWorkDir()) result = kUpdaterLocalFileFailed;
    }
    // A mirror that failed in part is put back whole: its lists would not
    // describe it.
    const bool keep = r == kTransactionDone && (!lists->ChangedFiles.empty() || !lists->ChangedDescriptions.empty());
    EndTransaction(journal, keep, RetranslationLists, transaction.GetUpdateInfo(), &result, kUnit);
    runJournal_ = nullptr;
  }
  // Any local failure leaves the lock: the mirror may be half written.
  if (result != kUpdaterLocalFileFailed) {
    if (!UnlockDir(mirror)) {
      Note(kUnit, "Can't unlock retranslation dir, giving up");
      result = kUpdaterLocalFileFailed;
    } else {
      Note(kUnit, "Retranslation dir unlocked");
    }
  }
  Note(kUnit, "Done retranslation");
  PublishDone(kEventRetranslationDone, result == kUpdaterOk);
  if (cancelled) {
    PublishError(kJournalCancelled);
    result = kUpdaterCancelled;
  }
  return result;
}
