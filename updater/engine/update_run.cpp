// The update run of one product: facilities, network, source loop,
// application through the transaction, retries after failed differences,
// lists and the restart question.
#include "updater/engine/updater.h"
#include "updater/model/local_file.h"
#include "updater/transaction/journal_events.h"
#include "updater/transaction/journal_file.h"
#include "updater/transfer/net_api.h"
#include "updater/transfer/updater_result.h"

namespace {
constexpr const char* kUnit = "updater";

// Results after which nothing the source loop prepared may be applied: a
// refusal that another pass would meet again, a local fault, a cancel.
bool EndsRunAtOnce(int r) {
  return r == kUpdaterNetworkSetupFailed || r == kUpdaterLocalFileFailed || r == kUpdaterCancelled ||
         r == kUpdaterCurrentIsNewer || r == kUpdaterReserveDescriptionBad || r == kUpdaterFacilityMissing ||
         r == kUpdaterBadDescription || r == kUpdaterBadSignature;
}
}  // namespace

// What one update run carries from stage to stage.
struct Updater::UpdateRun {
  ProductConfigurationData* product = nullptr;
  UpdaterSettingsData* settings = nullptr;
  RootDescriptionInfo* root = nullptr;
  UpdaterListsData* lists = nullptr;
  std::vector<STRING> sources;
  size_t current = 0;
  STRING workDir;
  TuneProductInfo tune;
  std::vector<DifferenceInfo> badDifferences;
  bool fallbackTaken = false;
  bool anyTransactionDone = false;
  bool crashed = false;
  bool failed = false;  // a component failed and was rolled back
};

int Updater::RunUpdate(bool patchMode) { return CountFinishedInterrupted(UpdateSteps(patchMode), kUnit); }

int Updater::UpdateSteps(bool patchMode) {
  if (const int r = CreateFacilities(kUnit); r != kUpdaterOk) return r;
  Note(kUnit, "Update started");
  Journal->PublishEvent(kEventUpdateStarted);
  UpdateRun run;
  if (const int r = LoadUpdateSettings(run); r != kUpdaterOk) return r;
  UpdaterSettingsData* settings = run.settings;
  UpdaterListsData* lists = run.lists;

  UpdaterTransaction transaction(ProductConfig, Settings, ReportLog, Journal, Verifier, Callbacks);
  transaction.SetDiffUtilPath(settings->DiffUtilPath);

  if (!AskToStartUpdate()) return kUpdaterCancelled;
  if (const int r = InitNetwork(&run.sources, &run.current); r != 0) return r;
  DiscardAppliedPatches(*lists);

  if (patchMode) {
    if (settings->AllowPatches) return ApplyPatches(true);
    Note(kUnit, "Applying of patches is prohibited");
    return kUpdaterNotAllowed;
  }

  if (const int r = MakeUpdateFolders(run); r != kUpdaterOk) return r;
  lists->ChangedFiles.clear();
  lists->ChangedDescriptions.clear();
  int result = kUpdaterOk;
  // A mirror request builds the mirror first, then updates the product from
  // it; the three source settings come back at the end. A mirror that its
  // own folder kept from being built (its lock, a file there) costs the
  // bases nothing: they are updated from the sites, and the run fails only
  // when they needed nothing. A site's failure ends the run as before: the
  // bases would meet it too.
  const bool mirrorRun = settings->Retranslation;
  const bool savedUseSites = settings->UseSitesList;
  const STRING savedServerUrl = settings->UpdateServerUrl;
  int mirrorResult = kUpdaterOk;
  if (mirrorRun) {
    mirrorResult = RunRetranslation(&run.sources, &run.current);
    mirrorNotBuilt_ = mirrorResult != kUpdaterOk && mirrorResult != kUpdaterNothingToUpdate;
    if (mirrorResult == kUpdaterOk || mirrorResult == kUpdaterNothingToUpdate) {
      settings->Retranslation = false;
      settings->UseSitesList = false;
      settings->UpdateServerUrl = "smb://localhost/" + settings->RetranslationPath;
      heldMirrorSource_ = settings->UpdateServerUrl;
    } else if (mirrorResult == kUpdaterLocalFileFailed && !JournalFile(settings->RetranslationPath).Exists() &&
               !JournalFile(run.product->BasesPath).Exists()) {
      // Not when the mirror's transaction is left to the next run: the
      // bases folder links to it.
      settings->Retranslation = false;
      if (ReportLog != nullptr)
        ReportLog->Write(kUnit, kLogError, "The mirror in %s was not built; the bases are updated from the sites",
                         settings->RetranslationPath.c_str());
    } else {
      result = mirrorResult;
    }
  }
  // Every file this run switches in the product's folders is journalled in
  // the bases folder; the reserve copies replace the previous update's
  // only once the run's changes count.
  TransactionJournal journal(run.product->BasesPath, TransactionKind::kUpdate, settings->BackUpPath,
                             settings->BackUpPath + StripLeadingSlash(run.product->BasesPath), ReportLog);
  transaction.SetJournal(&journal);
  runJournal_ = &journal;
  if (!settings->Retranslation) result = DownloadAndApply(run, transaction);

  if (mirrorRun) {
    settings->UseSitesList = savedUseSites;
    settings->Retranslation = true;
    settings->UpdateServerUrl = savedServerUrl;
    heldMirrorSource_.clear();
    if (mirrorResult == kUpdaterLocalFileFailed &&
        (result == kUpdaterNothingToUpdate || result == kUpdaterCurrentIsNewer))
      result = mirrorResult;
  }
  // A crashed or failed transaction is undone whole: nothing of it is kept,
  // so the bases hold wholly the set they held before.
  const bool keep =
      !run.crashed && !run.failed && (!lists->ChangedFiles.empty() || !lists->ChangedDescriptions.empty());
  if (!EndTransaction(journal, keep, UpdateLists, transaction.GetUpdateInfo(), &result, kUnit) || !keep)
    run.anyTransactionDone = false;
  runJournal_ = nullptr;
  // A site behind the installed set is no failure either: the exit code
  // says nothing was done, and so does the report.
  PublishDone(result == kUpdaterOk || result == kUpdaterNothingToUpdate || result == kUpdaterCurrentIsNewer);
  FinishUpdate(run, result);
  return result;
}

int Updater::UpdateConfigurationFailed(int body, int result) {
  Send(kMessageStageEnd, kMsgConfigurationRequestFailed);
  PublishError(body);
  PublishDone(false);
  return result;
}

int Updater::LoadUpdateSettings(UpdateRun& run) {
  Send(kMessageStageStart, kMsgGetProductConfiguration);
  int r = GetProductConfiguration();
  if (r != 0) return UpdateConfigurationFailed(kJournalNoProductConfiguration, r);
  run.product = ProductConfig->Get();
  Send(kMessageStageEnd, kMsgDone);
  Send(kMessageStageStart, kMsgGetUpdaterConfiguration);
  r = GetUpdaterConfiguration();
  if (r != 0) return UpdateConfigurationFailed(kJournalNoSettingsOrLists, r);
  UpdaterSettingsData* settings = run.settings = Settings->Get();
  if (settings->ProxyFromSystem &&
      !ReadSystemProxySettings(&settings->UseProxy, &settings->ProxyHost, &settings->ProxyPort)) {
    Note(kUnit, "Failed to read proxy settings from OS, disable proxy usage");
    settings->UseProxy = false;
    settings->ProxyHost.clear();
    settings->ProxyPort = 0;
  }
  if (settings->UseProxy) settings->PassiveFtp = true;
  if (ReportLog != nullptr) ReportLog->SetLevel(settings->ReportLevel);
  Send(kMessageStageEnd, kMsgDone);
  // Before anything reads the lists or the bases: a transaction a killed
  // run left is finished or undone, offline.
  if (r = RecoverInterrupted(run.product->BasesPath, kEventUpdateDone); r != kUpdaterOk) return r;
  if (settings->Retranslation) {
    if (r = RecoverInterrupted(settings->RetranslationPath, kEventUpdateDone); r != kUpdaterOk) return r;
  }
  // Read only now: the sites file in the bases may have been put back.
  run.root = GetRootDescriptionInfo();
  r = GetUpdaterLists();
  if (r != 0) return UpdateConfigurationFailed(kJournalNoSettingsOrLists, r);
  run.lists = UpdateLists->Get();
  JoinIdentity();
  return kUpdaterOk;
}

bool Updater::AskToStartUpdate() {
  Send(kMessageStageStart, kMsgWaitUserAnswer);
  if (Callbacks->OnRequest(kRequestStartUpdate) != 5) {
    Note(kUnit, "User cancelled update");
    Send(kMessageStageEnd, kMsgDone);
    PublishError(kJournalCancelled);
    PublishDone(false);
    return false;
  }
  Send(kMessageStageEnd, kMsgDone);
  return true;
}

void Updater::DiscardAppliedPatches(UpdaterListsData& lists) {
  for (const UpdateInfo::FileInfo& applied : lists.AppliedEntries) {
    const STRING path = applied.LocalPath + applied.Filename;
    LocalFile file(path, nullptr);
    if (!file.Exists()) continue;
    if (static_cast<long long>(file.GetSize()) != applied.FileSize)
      Note(kUnit, "Patch file '%s has invalid size", path.c_str());
    else if (!applied.FileSign.empty() && !CompareFileSignature(path, applied.FileSign, ReportLog, Verifier))
      Note(kUnit, "Patch file '%s has invalid signature", path.c_str());
    else
      file.Unlink();
  }
  lists.AppliedEntries.clear();
  lists.FailedEntries.clear();
  lists.ExtraEntries.clear();
}

int Updater::MakeUpdateFolders(UpdateRun& run) {
  auto folderFailed = [this](const char* text, const STRING& dir) {
    Note(kUnit, text);
    Send(kMessageStageEnd, kMsgFileOperationFailed);
    PublishErrorNamed(kJournalFolderFailed, kKeyName, dir);
    PublishDone(false);
    return kUpdaterLocalFileFailed;
  };
  const STRING& tempPath = run.settings->TempPath;
  if (!LocalFile(tempPath, nullptr).Exists() && !MakeDirs(tempPath, ReportLog))
    return folderFailed("Failed to create updater temporary dir", tempPath);
  run.workDir = tempPath + ProductId + "/";
  if (!LocalFile(run.workDir, nullptr).Exists() && !MakeDirs(run.workDir, ReportLog))
    return folderFailed("Failed to create updater product temporary dir", run.workDir);
  return kUpdaterOk;
}

void Updater::TakeRootDescription(UpdateRun& run) {
  const STRING rootPath = run.root->LocalPath + run.root->Filename;
  auto& changed = run.lists->ChangedDescriptions;
  for (auto it = changed.begin(); it != changed.end();) {
    if (it->LocalPath + it->Filename == rootPath) {
      it = changed.erase(it);
      run.lists->DescriptionEntry = MakeDescriptionFileInfo(run.root->LocalPath, run.root->Filename);
    } else {
      ++it;
    }
  }
}

int Updater::DownloadAndApply(UpdateRun& run, UpdaterTransaction& transaction) {
  UpdaterSettingsData* settings = run.settings;
  UpdaterListsData* lists = run.lists;
  for (;;) {
    int result = DownloadFiles(run.workDir, &run.sources, &run.current, &transaction, &run.tune, &run.badDifferences);
    if (EndsRunAtOnce(result)) return result;
    if (IsSourceFailure(result)) {
      if (settings->UseSitesList || !settings->FallBackToSites) return result;
      Note(kUnit, "Trying inet update");
      run.fallbackTaken = true;
      settings->UseSitesList = true;
      NetDeinit();
      result = InitNetwork(&run.sources, &run.current);
      if (result != kUpdaterOk) return result;
      continue;
    }
    if (run.fallbackTaken) settings->UseSitesList = false;

    if (!LocalFile(settings->BackUpPath, nullptr).Exists() && !MakeDirs(settings->BackUpPath, ReportLog)) {
      Note(kUnit, "Failed to create reserve dir");
      Send(kMessageStageEnd, kMsgFileOperationFailed);
      PublishError(kJournalReserveFolderFailed);
      return kUpdaterLocalFileFailed;
    }
    // Every new version is built before anything is switched: a
    // difference that does not apply is left out for the next pass, and
    // the set the bases would hold is then opened as the daemon will open
    // it. A set the engine cannot load is never switched in.
    std::vector<AtomicFileOperation> unbuilt;
    if (!transaction.BuildTransforms(&unbuilt)) {
      if (ExcludeFailedDifferences(kUnit, unbuilt, run.badDifferences)) continue;
      Send(kMessageStageEnd, kMsgFileOperationFailed);
      run.failed = true;
      return kUpdaterLocalFileFailed;
    }
    if (const int loads = CheckNewSetLoads(run.product->BasesPath, run.workDir, transaction); loads != kUpdaterOk) {
      Send(kMessageStageEnd, loads == kUpdaterSetDoesNotLoad ? kMsgIntegrityBroken : kMsgFileOperationFailed);
      PublishDone(false);
      return loads;
    }
    if (!run.tune.StopList.empty() && !StopComponent(run.tune.StopList)) return kUpdaterFacilityFailed;
    // A run with nothing to switch says nothing of switching.
    const bool switching = !transaction.IsEmpty();
    if (switching) Send(kMessageStageStart, kMsgReplaceFiles);
    bool cancelled = false;
    std::vector<AtomicFileOperation> failed;
    const int transactionResult =
        transaction.Run(&cancelled, &failed, &lists->ChangedFiles, &lists->ChangedDescriptions);
    TakeRootDescription(run);
    if (cancelled) {
      Send(kMessageStageEnd, kMsgLocalFileSystemFailed);
      Note(kUnit, "File transaction has been cancelled by user, giving up");
      run.crashed = transactionResult == kTransactionCrashed;
      return kUpdaterCancelled;
    }
    if (transactionResult == kTransactionCrashed) {
      Send(kMessageStageEnd, kMsgIntegrityBroken);
      run.crashed = true;
      return kUpdaterLocalFileFailed;
    }
    if (ExcludeFailedDifferences(kUnit, failed, run.badDifferences)) continue;
    if (transactionResult == kTransactionRolledBack) {
      // A component that could not be applied (a file that does not check
      // out, a full disk, a journal that cannot be written) was undone by
      // its own transaction; the others go back with it, as a mirror's do,
      // and the run fails: the bases are the set they were, and nothing
      // may take them for a new one.
      Send(kMessageStageEnd, kMsgFileOperationFailed);
      Note(kUnit, "File transaction failed, the changes of this run are put back");
      run.failed = true;
      return kUpdaterLocalFileFailed;
    }
    if (transactionResult == 0) {
      run.anyTransactionDone = true;
      const STRING source = settings->UseSitesList && run.current < run.sources.size() ? run.sources[run.current]
                                                                                       : settings->UpdateServerUrl;
      const int postponed =
          ManagePostponedLists(run.workDir, run.product->BasesPath, source, *lists, lists->ChangedDescriptions,
                               run.tune, run.badDifferences, transaction.GetUpdateInfo());
      TakeRootDescription(run);
      if (postponed == kTransactionCrashed) {
        Send(kMessageStageEnd, kMsgIntegrityBroken);
        run.crashed = true;
        return kUpdaterLocalFileFailed;
      }
      if (switching) Send(kMessageStageEnd, kMsgDone);
      Note(kUnit, "Clearing temporary dir");
      if (!ClearDir(run.workDir, ReportLog)) {
        Note(kUnit, "Failed to clear temporary dir (%s)", run.workDir.c_str());
        PublishErrorNamed(kJournalFolderFailed, kKeyName, run.workDir);
        result = kUpdaterLocalFileFailed;
      }
    }
    NoteInt(kUnit, "Done update, internal result code %d", result);
    return result;
  }
}

void Updater::FinishUpdate(const UpdateRun& run, int result) {
  const UpdaterSettingsData* settings = run.settings;
  if (run.anyTransactionDone && settings->AllowPatches) {
    bool applied = false;
    for (const ChangedFile& changed : run.lists->ChangedFiles) {
      const UpdateInfo::FileInfo& e = changed.Entry;
      if (e.UpdateType != kUpdateTypePatch || (changed.ChangeStatus != 1 && changed.ChangeStatus != 2)) continue;
      if (!IsPatchApplicable(e)) continue;
      ApplyPatch(e);
      applied = true;
      break;
    }
    ApplyPatches(!applied);
  }
  Callbacks->OnRequest(kRequestUpdatedPressKey);
  if (result == kUpdaterOk && run.tune.RebootNeeded) {
    if (settings->AllowSystemRestart) {
      if (Callbacks->OnRequest(kRequestRestartSystem) == 7) {
        Send(kMessageStageStart, kMsgRestartSystemNow);
        Journal->PublishEvent(kEventRebootOS);
      } else {
        Send(kMessageStageStart, kMsgDelaySystemRestart);
        Journal->PublishEvent(kEventRebootDelayed);
      }
    } else {
      Note(kUnit, "Reboot OS requesting is forbidden");
    }
  }
}
