// The rollback run: puts back the files and descriptions that the last update
// replaced, from the reserve folder, in one file transaction.
//
// Invariants:
// - nothing installed is touched before every reserved file that is to come
//   back has passed its size and signature check;
// - the reserve folder is emptied only after a rollback that fully succeeded;
//   after a failed, undone, cancelled or crashed one it stays as it was, and
//   the report log names it;
// - the rollback is one journalled transaction in the bases folder
//   (transaction_journal.h): its own reserve copies (of the files it
//   overwrites) are the journal's, and a rollback killed before it counts is
//   undone by the next run, one killed after it is finished by it.
#include <cstdlib>
#include <memory>
#include <set>

#include <unistd.h>

#include "updater/engine/updater.h"
#include "updater/model/local_file.h"
#include "updater/transaction/durable_install.h"
#include "updater/transaction/file_transaction.h"
#include "updater/transaction/journal_events.h"
#include "updater/transfer/request_answer.h"
#include "updater/transfer/updater_result.h"

namespace {
constexpr const char* kUnit = "updater";

bool KindAllowed(int type, bool codeAllowed, bool basesAllowed) {
  if (type == kUpdateTypeDesc || type == kUpdateTypePatch) return false;
  if (type == kUpdateTypeCode && !codeAllowed) return false;
  if (type == kUpdateTypeBase && !basesAllowed) return false;
  return true;
}
}  // namespace

bool ListReservedFiles(std::vector<STRING>& out, const STRING& dir, Log* log) {
  std::vector<STRING> listed;
  if (!ListDir(dir, listed, log, false)) return false;
  if (listed.empty()) {
    if (log != nullptr) log->Write("upd_supp", kLogDiagnostic, "Reserved file list is empty");
    return false;
  }
  for (const STRING& path : listed) out.push_back(path.size() < dir.size() ? path : STRING(path.substr(dir.size())));
  return true;
}

// What one rollback run carries from stage to stage.
struct Updater::RollbackRun {
  ProductConfigurationData* product = nullptr;
  UpdaterSettingsData* settings = nullptr;
  RootDescriptionInfo* root = nullptr;
  UpdaterListsData* lists = nullptr;
  STRING backUp;
  std::map<STRING, STRING> folders;
  bool basesAllowed = true;
  bool codeAllowed = true;
  // The reserve copies of the descriptions the last update replaced, the
  // primary one first.
  std::vector<std::unique_ptr<UpdateInfo>> reserve;
  // The reserved files, relative to the reserve folder.
  std::vector<STRING> reserved;
  bool restart = false;
};

int Updater::RunRollback() { return CountFinishedInterrupted(RollbackSteps(), kUnit); }

int Updater::RollbackSteps() {
  if (const int r = CreateFacilities(kUnit); r != kUpdaterOk) return r;
  Note(kUnit, "Rollback started");
  Journal->PublishEvent(kEventRollbackStart);
  RollbackRun run;
  if (const int r = LoadRollbackSettings(run); r != kUpdaterOk) return r;

  Send(kMessageStageStart, kMsgWaitUserAnswer);
  const int kinds = Callbacks->OnRequest(kRequestRollbackKinds);
  run.basesAllowed = kinds != kAnswerRollbackCode;
  run.codeAllowed = kinds != kAnswerRollbackBases;
  Send(kMessageStageEnd, kMsgDone);

  if (const int r = ReadReserveDescriptions(run); r != kUpdaterOk) return r;
  if (const int r = CheckReserveIsOlder(run); r != kUpdaterOk) return r;
  if (const int r = ListReserve(run); r != kUpdaterOk) return r;
  Note(kUnit, "Checking reserved files list");

  FileTransaction transaction(ReportLog, Journal, Verifier, Callbacks);
  TransactionJournal journal(run.product->BasesPath, TransactionKind::kRollback, run.backUp, STRING(), ReportLog);
  transaction.SetJournal(&journal);
  if (const int r = AddRestores(run, transaction); r != kUpdaterOk) return r;
  return RunRestores(run, transaction, journal);
}

int Updater::FailRollback(int result, int type, int code, int body) {
  if (code != 0) Send(type, code);
  PublishError(body);
  PublishDone(kEventRollbackDone, false);
  return result;
}

int Updater::LoadRollbackSettings(RollbackRun& run) {
  Note(kUnit, "Getting product configuration");
  Send(kMessageStageStart, kMsgGetProductConfiguration);
  if (GetProductConfiguration() != 0)
    return FailRollback(kUpdaterFacilityFailed, kMessageStageEnd, kMsgConfigurationRequestFailed,
                        kJournalRollbackNoProductConfiguration);
  Send(kMessageStageEnd, kMsgDone);
  run.product = ProductConfig->Get();
  if (ReportLog != nullptr) ReportLog->SetLevel(kLogDiagnostic);

  Note(kUnit, "Getting updater configuration");
  Send(kMessageStageStart, kMsgGetUpdaterConfiguration);
  if (GetUpdaterConfiguration() != 0)
    return FailRollback(kUpdaterFacilityFailed, kMessageStageEnd, kMsgConfigurationRequestFailed,
                        kJournalRollbackNoSettings);
  Send(kMessageStageEnd, kMsgDone);
  run.settings = Settings->Get();
  if (ReportLog != nullptr) ReportLog->SetLevel(run.settings->ReportLevel);
  if (const int r = RecoverInterrupted(run.product->BasesPath, kEventRollbackDone); r != kUpdaterOk) return r;
  // Read only now: the sites file in the bases may have been put back.
  run.root = GetRootDescriptionInfo();
  if (const int r = GetUpdaterLists(); r != 0) return FailRollback(r, 0, 0, kJournalNoSettingsOrLists);
  run.lists = UpdateLists->Get();
  run.backUp = run.settings->BackUpPath;
  run.folders = std::map<STRING, STRING>(run.product->Folders.begin(), run.product->Folders.end());
  return kUpdaterOk;
}

int Updater::ReadReserveDescriptions(RollbackRun& run) {
  const UpdaterListsData* lists = run.lists;
  const STRING lastPrimary = lists->DescriptionEntry.LocalPath + lists->DescriptionEntry.Filename;
  if (lastPrimary.empty()) {
    Note(kUnit, "Have no record on recent primary update description file in SS");
    // A rollback done, or no update since the reserve was last emptied.
    if (ReportLog != nullptr)
      ReportLog->Write(kUnit, kLogError,
                       "Nothing to roll back: no update since the last rollback has left its reserve copies in %s",
                       run.backUp.c_str());
    Send(kMessageStageEnd, kMsgCannotRollBack);
    PublishDone(kEventRollbackDone, false);
    return kUpdaterNotAllowed;
  }
  Note(kUnit, "Searching for reserve update description file");
  Send(kMessageStageStart, kMsgCheckReservedDescription);
  const STRING reservePrimary = run.backUp + StripLeadingSlash(lastPrimary);
  if (!LocalFile(reservePrimary, nullptr).Exists()) {
    Note(kUnit, "No reserved update description file found, giving up");
    if (ReportLog != nullptr)
      ReportLog->Write(kUnit, kLogError, "The reserve copy %s of the last update's description is missing",
                       reservePrimary.c_str());
    return FailRollback(kUpdaterNoReserveDescription, kMessageStageEnd, kMsgCannotRollBack,
                        kJournalReservedDescriptionMissing);
  }
  Note(kUnit, "Checking reserved update description file");
  if (Verifier->CheckFileSignature(reservePrimary.c_str()) != 0) {
    Note(kUnit, "Wrong signature of reserve update description file");
    return FailRollback(kUpdaterBadSignature, kMessageStageEnd, kMsgWrongSignature,
                        kJournalReservedDescriptionSignature);
  }
  Send(kMessageStageEnd, kMsgDone);
  Send(kMessageStageStart, kMsgReadReservedDescription);
  auto parse = [&](const STRING& path) {
    auto info = std::make_unique<UpdateInfo>(path, run.folders, ProductConfig, ReportLog);
    if (!info->ParseDescriptionFile(1)) return false;
    run.reserve.push_back(std::move(info));
    return true;
  };
  if (!parse(reservePrimary)) {
    Note(kUnit, "Failed to parse reserved update description file");
    return FailRollback(kUpdaterReserveDescriptionBad, kMessageStageStart, kMsgInvalidDescription,
                        kJournalReservedDescriptionBad);
  }
  for (const UpdateInfo::FileInfo& s : lists->ChangedDescriptions) {
    const STRING q = run.backUp + StripLeadingSlash(s.LocalPath + s.Filename);
    if (!LocalFile(q, nullptr).Exists()) {
      Note(kUnit, "Failed to find secondary update description file '%s' in reserve dir", q.c_str());
      if (ReportLog != nullptr)
        ReportLog->Write(kUnit, kLogError, "The reserve copy %s of a description the last update changed is missing",
                         q.c_str());
      return FailRollback(kUpdaterNoReserveDescription, kMessageStageEnd, kMsgCannotRollBack,
                          kJournalReservedDescriptionMissing);
    }
    if (q == reservePrimary) continue;
    if (Verifier->CheckFileSignature(q.c_str()) != 0) {
      Note(kUnit, "Wrong signature of reserve update description secondary file");
      return FailRollback(kUpdaterBadSignature, kMessageStageEnd, kMsgWrongSignature,
                          kJournalReservedDescriptionSignature);
    }
    if (!parse(q)) {
      Note(kUnit, "Failed to parse reserved secondary update description file");
      return FailRollback(kUpdaterReserveDescriptionBad, kMessageStageStart, kMsgInvalidDescription,
                          kJournalReservedDescriptionBad);
    }
  }
  Send(kMessageStageEnd, kMsgDone);
  return kUpdaterOk;
}

// Only a reserve older than what is installed may come back.
int Updater::CheckReserveIsOlder(RollbackRun& run) {
  UpdateInfo installed(run.root->LocalPath + run.root->Filename, run.folders, ProductConfig, ReportLog);
  if (!LocalFile(installed.GetPath(), nullptr).Exists()) return kUpdaterOk;
  Send(kMessageStageStart, kMsgParseDescription);
  if (!installed.ParseDescriptionFile(1)) {
    Send(kMessageStageEnd, kMsgInvalidDescription);
    PublishError(kJournalCurrentDescriptionBad);
    Note(kUnit, "Failed to parse current description file, going on with rollback");
    return kUpdaterOk;
  }
  Send(kMessageStageStart, kMsgCompareDescriptions);
  Note(kUnit, "Comparing reserve and current update description files");
  if (!(installed.GetUpdateTime() > run.reserve.front()->GetUpdateTime())) {
    Note(kUnit, "Reserved update description file is newer or the same as current, exiting");
    return FailRollback(kUpdaterReserveNotOlder, kMessageStageStart, kMsgCannotRollBackToNewer,
                        kJournalDescriptionNotNewer);
  }
  Send(kMessageStageEnd, kMsgDone);
  return kUpdaterOk;
}

int Updater::ListReserve(RollbackRun& run) {
  Send(kMessageStageStart, kMsgCheckReservedFiles);
  Note(kUnit, "Reading reserved files list");
  if (!ListReservedFiles(run.reserved, run.backUp, ReportLog)) {
    Note(kUnit, "Failed to get reserved files list");
    return FailRollback(kUpdaterReservedFilesBad, kMessageStageEnd, kMsgReservedFilesInconsistent,
                        kJournalReservedFilesUnlisted);
  }
  Send(kMessageStageEnd, kMsgDone);
  return kUpdaterOk;
}

namespace {
// The entry of the reserve descriptions that names the file at path.
const UpdateInfo::FileInfo* ReserveEntry(const std::vector<std::unique_ptr<UpdateInfo>>& reserve, const STRING& path) {
  for (const std::unique_ptr<UpdateInfo>& u : reserve) {
    for (unsigned i = 0; i < u->GetFileCount(); ++i) {
      const UpdateInfo::FileInfo& e = u->GetFileInfo(i);
      if (e.UpdateType != kUpdateTypeDesc && e.LocalPath + e.Filename == path) return &e;
    }
  }
  return nullptr;
}
}  // namespace

int Updater::AddRestores(RollbackRun& run, FileTransaction& transaction) {
  const STRING& backUp = run.backUp;
  const RootDescriptionInfo* root = run.root;
  // The journal keeps the copies of what the rollback overwrites.
  const STRING rollbackDir = JournalFolder(run.product->BasesPath) + "reserve/";
  std::set<STRING> planned;  // installed paths the transaction changes
  // A restore the transaction refuses (a name or folder it takes for unsafe)
  // must not let the run report success and then empty the reserve.
  auto addOperation = [&](int type, const STRING& name, const STRING& target, const STRING& source) {
    if (type != kOperationRemove) type = LocalFile(target + name, nullptr).Exists() ? kOperationReplace : kOperationAdd;
    if (transaction.AddOperation(type, name, target, source, rollbackDir + StripLeadingSlash(target), nullptr, 0)) {
      planned.insert(target + name);
      return true;
    }
    Note(kUnit, "Reserved file '%s' cannot be restored", (target + name).c_str());
    return false;
  };
  auto refused = [&] { return FailRollback(kUpdaterReservedFilesBad, 0, 0, kJournalReservedFilesMismatch); };
  // Every file is checked before anything changes: a rollback that could
  // put back only some of the files would leave a set no description names.
  auto restore = [&](const UpdateInfo::FileInfo& e) {
    const STRING relative = StripLeadingSlash(e.LocalPath) + e.Filename;
    if (!CheckReservedFile(*this, relative, e)) {
      if (ReportLog != nullptr)
        ReportLog->Write(kUnit, kLogError,
                         "The reserve copy of '%s' in %s is missing or is not the file the reserved description "
                         "names; the rollback is refused and nothing is changed",
                         (e.LocalPath + e.Filename).c_str(), backUp.c_str());
      return false;
    }
    if (e.RestartSystem) run.restart = true;
    return addOperation(kOperationReplace, e.Filename, e.LocalPath, backUp + StripLeadingSlash(e.LocalPath));
  };
  auto kindAllowed = [&](const UpdateInfo::FileInfo& e) {
    return KindAllowed(e.UpdateType, run.codeAllowed, run.basesAllowed);
  };

  // What the last update replaced or removed of the set the reserve
  // descriptions name comes back from its kept copy.
  for (const ChangedFile& changed : run.lists->RecordedChanges) {
    if (changed.ChangeStatus == kChangeAdded) continue;
    const UpdateInfo::FileInfo* e = ReserveEntry(run.reserve, changed.Entry.LocalPath + changed.Entry.Filename);
    if (e == nullptr || !kindAllowed(*e) || planned.count(e->LocalPath + e->Filename) != 0) continue;
    if (!restore(*e)) return refused();
  }
  // Reserved files the lists do not name (lists of an older run) that the
  // reserve descriptions name.
  for (const STRING& n : run.reserved) {
    if (NamePart(n) == root->Filename) continue;
    const UpdateInfo::FileInfo* e = ReserveEntry(run.reserve, PrefixWithSlash(n));
    if (e == nullptr || !kindAllowed(*e) || planned.count(e->LocalPath + e->Filename) != 0) continue;
    if (!restore(*e)) return refused();
  }

  // The reserved descriptions come back whole: they name the set restored.
  std::set<STRING> descriptions;
  for (const std::unique_ptr<UpdateInfo>& u : run.reserve) descriptions.insert(u->GetPath());
  for (const STRING& a : descriptions) {
    const STRING target = PrefixWithSlash(STRING(a.substr(std::min(a.size(), backUp.size()))));
    if (!addOperation(kOperationReplace, NamePart(target), FolderPart(target), FolderPart(a))) return refused();
  }

  // What the last update added goes: the old set did not have it.
  for (const ChangedFile& changed : run.lists->RecordedChanges) {
    const UpdateInfo::FileInfo& e = changed.Entry;
    const STRING path = e.LocalPath + e.Filename;
    if (changed.ChangeStatus != kChangeAdded || planned.count(path) != 0 || !LocalFile(path, nullptr).Exists())
      continue;
    if (e.UpdateType != kUpdateTypeDesc && !kindAllowed(e)) continue;
    if (!addOperation(kOperationRemove, e.Filename, e.LocalPath, e.LocalPath)) return refused();
  }
  return kUpdaterOk;
}

int Updater::RunRestores(RollbackRun& run, FileTransaction& transaction, TransactionJournal& journal) {
  Note(kUnit, "Running file transaction");
  bool cancelled = false;
  const int r = transaction.Run(&cancelled, nullptr);
  int result = kUpdaterOk;
  if (r == kTransactionDone) {
    Send(kMessageStageEnd, kMsgDone);
  } else if (r == kTransactionRolledBack) {
    result = kUpdaterRollbackFailed;
    Send(kMessageStageEnd, kMsgLocalFileSystemFailed);
  } else {
    result = kUpdaterRollbackCrashed;
    Send(kMessageStageEnd, kMsgIntegrityBroken);
  }
  const bool committed = r == kTransactionDone && !cancelled && journal.Commit();
  // Every file may be in place, but a rollback whose commit cannot be
  // written does not count: it is undone below, and it failed.
  if (r == kTransactionDone && !cancelled && !committed) result = kUpdaterRollbackCrashed;
  if (committed) {
    // The reserve goes only once the rollback counts; a finish that fails
    // is done by the next run.
    if (!journal.Finish()) {
      Note(kUnit, "Failed to clear reserve dir");
      PublishError(kJournalReserveFolderFailed);
    }
  } else {
    // The reserve is all there is to try again from.
    if (r == kTransactionCrashed) Note(kUnit, "File transaction crashed");
    if (!journal.Abort()) {
      result = kUpdaterRollbackCrashed;
      if (ReportLog != nullptr)
        ReportLog->Write(kUnit, kLogError, "The rollback could not be undone; the next run finishes or undoes it");
    }
    Note(kUnit, "Rollback did not complete, reserve copies are kept in '%s'", run.backUp.c_str());
  }
  NoteInt(kUnit, "Rollback done, return code %d", result);
  PublishDone(kEventRollbackDone, result == kUpdaterOk);
  if (run.restart && result != kUpdaterRollbackCrashed) {
    if (Callbacks->OnRequest(kRequestRestartSystem) == kAnswerRestartNow) {
      Send(kMessageStageStart, kMsgRestartSystemNow);
      Journal->PublishEvent(kEventRebootOS);
    } else {
      Send(kMessageStageStart, kMsgDelaySystemRestart);
      Journal->PublishEvent(kEventRebootDelayed);
    }
  }
  if (cancelled) {
    PublishError(kJournalCancelled);
    result = kUpdaterCancelled;
  }
  return result;
}
