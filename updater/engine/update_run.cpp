// The update run of one product: facilities, network, source loop,
// application through the transaction, retries after failed differences,
// lists and the restart question.
#include "updater/engine/updater.h"
#include "updater/model/local_file.h"
#include "updater/transfer/journal_events.h"
#include "updater/transfer/net_api.h"
#include "updater/transfer/updater_result.h"

namespace {
constexpr const char* kUnit = "updater";

bool EndsRunAtOnce(int r) { return r == 8 || r == 18 || r == 19 || r == 20 || r == 22 || r == 27; }
}  // namespace

int Updater::RunUpdate(bool patchMode) {
  if (const int r = CreateFacilities(kUnit); r != kUpdaterOk) return r;
  Note(kUnit, "Update started");
  Journal->PublishEvent(kEventUpdateStarted);
  auto facilityFailed = [this](int body, int r) {
    Send(kMessageStageEnd, 52);
    PublishError(body);
    PublishDone(false);
    return r;
  };
  Send(kMessageStageStart, 15);
  int r = GetProductConfiguration();
  if (r != 0) return facilityFailed(kJournalNoProductConfiguration, r);
  ProductConfigurationData* product = ProductConfig->Get();
  Send(kMessageStageEnd, 62);
  Send(kMessageStageStart, 16);
  r = GetUpdaterConfiguration();
  if (r != 0) return facilityFailed(kJournalNoSettingsOrLists, r);
  UpdaterSettingsData* settings = Settings->Get();
  if (settings->ProxyFromSystem &&
      !ReadSystemProxySettings(&settings->UseProxy, &settings->ProxyHost, &settings->ProxyPort)) {
    Note(kUnit, "Failed to read proxy settings from OS, disable proxy usage");
    settings->UseProxy = false;
    settings->ProxyHost.clear();
    settings->ProxyPort = 0;
  }
  if (settings->UseProxy) settings->PassiveFtp = true;
  if (ReportLog != nullptr) ReportLog->SetLevel(settings->ReportLevel);
  Send(kMessageStageEnd, 62);
  // Before anything reads the lists or the bases: a transaction a killed
  // run left is finished or undone, offline.
  if (r = RecoverInterrupted(product->BasesPath, kEventUpdateDone); r != kUpdaterOk) return r;
  if (settings->Retranslation) {
    if (r = RecoverInterrupted(settings->RetranslationPath, kEventUpdateDone); r != kUpdaterOk) return r;
  }
  // Read only now: the sites file in the bases may have been put back.
  RootDescriptionInfo* root = GetRootDescriptionInfo();
  r = GetUpdaterLists();
  if (r != 0) return facilityFailed(kJournalNoSettingsOrLists, r);
  UpdaterListsData* lists = UpdateLists->Get();
  JoinIdentity();

  UpdaterTransaction transaction(ProductConfig, Settings, ReportLog, Journal, Verifier, Callbacks);
  transaction.SetDiffUtilPath(settings->DiffUtilPath);
  TuneProductInfo tune;

  Send(kMessageStageStart, 29);
  if (Callbacks->OnRequest(kRequestStartUpdate) != 5) {
    Note(kUnit, "User cancelled update");
    Send(kMessageStageEnd, 62);
    PublishError(kJournalCancelled);
    PublishDone(false);
    return kUpdaterCancelled;
  }
  Send(kMessageStageEnd, 62);

  std::vector<STRING> sources;
  size_t current = 0;
  r = InitNetwork(&sources, &current);
  if (r != 0) return r;

  for (const UpdateInfo::FileInfo& applied : lists->AppliedEntries) {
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
  lists->AppliedEntries.clear();
  lists->FailedEntries.clear();
  lists->ExtraEntries.clear();

  if (patchMode) {
    if (settings->AllowPatches) return ApplyPatches(true);
    Note(kUnit, "Applying of patches is prohibited");
    return kUpdaterNotAllowed;
  }

  auto folderFailed = [this](const char* text, const STRING& dir) {
    Note(kUnit, text);
    Send(kMessageStageEnd, 45);
    PublishErrorNamed(kJournalFolderFailed, kKeyName, dir);
    PublishDone(false);
    return kUpdaterLocalFileFailed;
  };
  if (!LocalFile(settings->TempPath, nullptr).Exists() && !MakeDirs(settings->TempPath, ReportLog))
    return folderFailed("Failed to create updater temporary dir", settings->TempPath);
  const STRING workDir = settings->TempPath + ProductId + "/";
  if (!LocalFile(workDir, nullptr).Exists() && !MakeDirs(workDir, ReportLog))
    return folderFailed("Failed to create updater product temporary dir", workDir);
  lists->ChangedFiles.clear();
  lists->ChangedDescriptions.clear();
  int result = kUpdaterOk;
  // A mirror request builds the mirror first, then updates the product from
  // it; the three source settings come back at the end.
  const bool mirrorRun = settings->Retranslation;
  const bool savedUseSites = settings->UseSitesList;
  const STRING savedServerUrl = settings->UpdateServerUrl;
  if (mirrorRun) {
    result = RunRetranslation(&sources, &current);
    if (result == kUpdaterOk || result == kUpdaterNothingToUpdate) {
      settings->Retranslation = false;
      settings->UseSitesList = false;
      settings->UpdateServerUrl = "smb://localhost/" + settings->RetranslationPath;
    }
  }
  // Every file this run switches in the product's folders is journalled in
  // the bases folder; the reserve copies replace the previous update's
  // only once the run's changes count.
  TransactionJournal journal(product->BasesPath, TransactionKind::kUpdate, settings->BackUpPath,
                             settings->BackUpPath + StripLeadingSlash(product->BasesPath), ReportLog);
  transaction.SetJournal(&journal);
  runJournal_ = &journal;
  bool fallbackTaken = false;
  bool anyTransactionDone = false;
  bool crashed = false;
  std::vector<DifferenceInfo> badDifferences;
  auto takeDescription = [&] {
    const STRING rootPath = root->LocalPath + root->Filename;
    for (auto it = lists->ChangedDescriptions.begin(); it != lists->ChangedDescriptions.end();) {
      if (it->LocalPath + it->Filename == rootPath) {
        it = lists->ChangedDescriptions.erase(it);
        lists->DescriptionEntry = MakeDescriptionFileInfo(root->LocalPath, root->Filename);
      } else {
        ++it;
      }
    }
  };

  for (bool go = !mirrorRun || result == kUpdaterOk || result == kUpdaterNothingToUpdate; go;) {
    result = DownloadFiles(workDir, &sources, &current, &transaction, &tune, &badDifferences);
    if (EndsRunAtOnce(result)) break;
    if (IsSourceFailure(result)) {
      if (settings->UseSitesList || !settings->FallBackToSites) break;
      Note(kUnit, "Trying inet update");
      fallbackTaken = true;
      settings->UseSitesList = true;
      NetDeinit();
      result = InitNetwork(&sources, &current);
      if (result != kUpdaterOk) break;
      continue;
    }
    if (fallbackTaken) settings->UseSitesList = false;

    if (!LocalFile(settings->BackUpPath, nullptr).Exists() && !MakeDirs(settings->BackUpPath, ReportLog)) {
      Note(kUnit, "Failed to create reserve dir");
      Send(kMessageStageEnd, 45);
      PublishError(kJournalReserveFolderFailed);
      result = kUpdaterLocalFileFailed;
      break;
    }
    if (!tune.StopList.empty() && !StopComponent(tune.StopList)) {
      result = kUpdaterFacilityFailed;
      break;
    }
    // A run with nothing to switch says nothing of switching.
    const bool switching = !transaction.IsEmpty();
    if (switching) Send(kMessageStageStart, 21);
    bool cancelled = false;
    std::vector<AtomicFileOperation> failed;
    const int transactionResult = transaction.Run(&cancelled, &failed, &lists->ChangedFiles, &lists->ChangedDescriptions);
    takeDescription();
    if (cancelled) {
      Send(kMessageStageEnd, 46);
      Note(kUnit, "File transaction has been cancelled by user, giving up");
      result = kUpdaterCancelled;
      crashed = transactionResult == kTransactionCrashed;
      break;
    }
    if (transactionResult == kTransactionCrashed) {
      Send(kMessageStageEnd, 47);
      result = kUpdaterLocalFileFailed;
      crashed = true;
      break;
    }
    if (ExcludeFailedDifferences(kUnit, failed, badDifferences)) continue;
    if (transactionResult == 0) {
      anyTransactionDone = true;
      const STRING source = settings->UseSitesList && current < sources.size() ? sources[current]
                                                                                : settings->UpdateServerUrl;
      const int postponed = ManagePostponedLists(workDir, product->BasesPath, source, *lists,
                                                 lists->ChangedDescriptions, tune, badDifferences,
                                                 transaction.GetUpdateInfo());
      takeDescription();
      if (postponed == kTransactionCrashed) {
        Send(kMessageStageEnd, 47);
        result = kUpdaterLocalFileFailed;
        crashed = true;
        break;
      }
      if (switching) Send(kMessageStageEnd, 62);
      Note(kUnit, "Clearing temporary dir");
      if (!ClearDir(workDir, ReportLog)) {
        Note(kUnit, "Failed to clear temporary dir (%s)", workDir.c_str());
        PublishErrorNamed(kJournalFolderFailed, kKeyName, workDir);
        result = kUpdaterLocalFileFailed;
      }
    }
    NoteInt(kUnit, "Done update, internal result code %d", result);
    break;
  }

  if (mirrorRun) {
    settings->UseSitesList = savedUseSites;
    settings->Retranslation = true;
    settings->UpdateServerUrl = savedServerUrl;
  }
  // A crashed transaction is undone whole: nothing of it is kept.
  const bool keep = !crashed && (!lists->ChangedFiles.empty() || !lists->ChangedDescriptions.empty());
  if (!EndTransaction(journal, keep, UpdateLists, transaction.GetUpdateInfo(), &result, kUnit) || !keep)
    anyTransactionDone = false;
  runJournal_ = nullptr;
  PublishDone(result == kUpdaterOk || result == kUpdaterNothingToUpdate);
  if (anyTransactionDone && settings->AllowPatches) {
    bool applied = false;
    for (const ChangedFile& changed : lists->ChangedFiles) {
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
  if (result == kUpdaterOk && tune.RebootNeeded) {
    if (settings->AllowSystemRestart) {
      if (Callbacks->OnRequest(kRequestRestartSystem) == 7) {
        Send(kMessageStageStart, 23);
        Journal->PublishEvent(kEventRebootOS);
      } else {
        Send(kMessageStageStart, 24);
        Journal->PublishEvent(kEventRebootDelayed);
      }
    } else {
      Note(kUnit, "Reboot OS requesting is forbidden");
    }
  }
  return result;
}
