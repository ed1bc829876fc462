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
#include "updater/transfer/durable_install.h"
#include "updater/transfer/file_transaction.h"
#include "updater/transfer/journal_events.h"
#include "updater/transfer/request_answer.h"
#include "updater/transfer/updater_result.h"

namespace {
constexpr const char* kUnit = "updater";

using Descriptions = std::vector<std::unique_ptr<UpdateInfo>>;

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

int Updater::RunRollback() {
  if (const int r = CreateFacilities(kUnit); r != kUpdaterOk) return r;
  Note(kUnit, "Rollback started");
  Journal->PublishEvent(kEventRollbackStart);

  // Fails the run: the message (when given), the error and the done event.
  auto fail = [this](int result, int type, int code, int body) {
    if (code != 0) Send(type, code);
    PublishError(body);
    PublishDone(kEventRollbackDone, false);
    return result;
  };

  Note(kUnit, "Getting product configuration");
  Send(kMessageStageStart, 15);
  if (GetProductConfiguration() != 0)
    return fail(kUpdaterFacilityFailed, kMessageStageEnd, 52, kJournalRollbackNoProductConfiguration);
  Send(kMessageStageEnd, 62);
  ProductConfigurationData* product = ProductConfig->Get();
  if (ReportLog != nullptr) ReportLog->SetLevel(kLogDiagnostic);

  Note(kUnit, "Getting updater configuration");
  Send(kMessageStageStart, 16);
  if (GetUpdaterConfiguration() != 0)
    return fail(kUpdaterFacilityFailed, kMessageStageEnd, 52, kJournalRollbackNoSettings);
  Send(kMessageStageEnd, 62);
  UpdaterSettingsData* settings = Settings->Get();
  if (ReportLog != nullptr) ReportLog->SetLevel(settings->ReportLevel);
  if (const int r = RecoverInterrupted(product->BasesPath, kEventRollbackDone); r != kUpdaterOk) return r;
  // Read only now: the sites file in the bases may have been put back.
  RootDescriptionInfo* root = GetRootDescriptionInfo();
  if (const int r = GetUpdaterLists(); r != 0) return fail(r, 0, 0, kJournalNoSettingsOrLists);
  UpdaterListsData* lists = UpdateLists->Get();
  const STRING& backUp = settings->BackUpPath;
  const std::map<STRING, STRING> folders(product->Folders.begin(), product->Folders.end());

  Send(kMessageStageStart, 29);
  const int kinds = Callbacks->OnRequest(kRequestRollbackKinds);
  const bool basesAllowed = kinds != kAnswerRollbackCode;
  const bool codeAllowed = kinds != kAnswerRollbackBases;
  Send(kMessageStageEnd, 62);

  // The reserve copies of the descriptions the last update replaced.
  const STRING lastPrimary = lists->DescriptionEntry.LocalPath + lists->DescriptionEntry.Filename;
  if (lastPrimary.empty()) {
    Note(kUnit, "Have no record on recent primary update description file in SS");
    return kUpdaterNotAllowed;
  }
  Note(kUnit, "Searching for reserve update description file");
  Send(kMessageStageStart, 7);
  const STRING reservePrimary = backUp + StripLeadingSlash(lastPrimary);
  if (!LocalFile(reservePrimary, nullptr).Exists()) {
    Note(kUnit, "No reserved update description file found, giving up");
    return fail(kUpdaterNoReserveDescription, kMessageStageEnd, 49, kJournalReservedDescriptionMissing);
  }
  Note(kUnit, "Checking reserved update description file");
  if (Verifier->CheckFileSignature(reservePrimary.c_str()) != 0) {
    Note(kUnit, "Wrong signature of reserve update description file");
    return fail(kUpdaterBadSignature, kMessageStageEnd, 58, kJournalReservedDescriptionSignature);
  }
  Send(kMessageStageEnd, 62);
  Send(kMessageStageStart, 19);
  Descriptions reserve;
  auto parse = [&](const STRING& path) {
    auto info = std::make_unique<UpdateInfo>(path, folders, ProductConfig, ReportLog);
    if (!info->ParseDescriptionFile(1)) return false;
    reserve.push_back(std::move(info));
    return true;
  };
  if (!parse(reservePrimary)) {
    Note(kUnit, "Failed to parse reserved update description file");
    return fail(kUpdaterReserveDescriptionBad, kMessageStageStart, 59, kJournalReservedDescriptionBad);
  }
  for (const UpdateInfo::FileInfo& s : lists->ChangedDescriptions) {
    const STRING q = backUp + StripLeadingSlash(s.LocalPath + s.Filename);
    if (!LocalFile(q, nullptr).Exists()) {
      Note(kUnit, "Failed to find secondary update description file '%s' in reserve dir", q.c_str());
      return kUpdaterBadDescription;
    }
    if (q == reservePrimary) continue;
    if (Verifier->CheckFileSignature(q.c_str()) != 0) {
      Note(kUnit, "Wrong signature of reserve update description secondary file");
      return fail(kUpdaterBadSignature, kMessageStageEnd, 58, kJournalReservedDescriptionSignature);
    }
    if (!parse(q)) {
      Note(kUnit, "Failed to parse reserved secondary update description file");
      return fail(kUpdaterReserveDescriptionBad, kMessageStageStart, 59, kJournalReservedDescriptionBad);
    }
  }
  Send(kMessageStageEnd, 62);

  // Only a reserve older than what is installed may come back.
  UpdateInfo installed(root->LocalPath + root->Filename, folders, ProductConfig, ReportLog);
  if (LocalFile(installed.GetPath(), nullptr).Exists()) {
    Send(kMessageStageStart, 18);
    if (!installed.ParseDescriptionFile(1)) {
      Send(kMessageStageEnd, 59);
      PublishError(kJournalCurrentDescriptionBad);
      Note(kUnit, "Failed to parse current description file, going on with rollback");
    } else {
      Send(kMessageStageStart, 10);
      Note(kUnit, "Comparing reserve and current update description files");
      if (!(installed.GetUpdateTime() > reserve.front()->GetUpdateTime())) {
        Note(kUnit, "Reserved update description file is newer or the same as current, exiting");
        return fail(kUpdaterReserveNotOlder, kMessageStageStart, 50, kJournalDescriptionNotNewer);
      }
      Send(kMessageStageEnd, 62);
    }
  }

  Send(kMessageStageStart, 6);
  Note(kUnit, "Reading reserved files list");
  std::vector<STRING> reserved;
  if (!ListReservedFiles(reserved, backUp, ReportLog)) {
    Note(kUnit, "Failed to get reserved files list");
    return fail(kUpdaterReservedFilesBad, kMessageStageEnd, 51, kJournalReservedFilesUnlisted);
  }
  Send(kMessageStageEnd, 62);
  Note(kUnit, "Checking reserved files list");

  FileTransaction transaction(ReportLog, Journal, Verifier, Callbacks);
  transaction.SetClock([this] { return Now(); }, [this] { Pause(); });
  TransactionJournal journal(product->BasesPath, TransactionKind::kRollback, backUp, STRING(), ReportLog);
  transaction.SetJournal(&journal);
  // The journal keeps the copies of what the rollback overwrites.
  const STRING rollbackDir = JournalFolder(product->BasesPath) + "reserve/";
  std::set<STRING> affected;
  bool restart = false;
  // A restore the transaction refuses (a name or folder it takes for unsafe)
  // must not let the run report success and then empty the reserve.
  auto addOperation = [&](const STRING& name, const STRING& target, const STRING& source) {
    const int type = LocalFile(target + name, nullptr).Exists() ? kOperationReplace : kOperationAdd;
    if (transaction.AddOperation(type, name, target, source, rollbackDir + StripLeadingSlash(target), nullptr, 0))
      return true;
    Note(kUnit, "Reserved file '%s' cannot be restored", (target + name).c_str());
    return false;
  };
  auto refused = [&] { return fail(kUpdaterReservedFilesBad, 0, 0, kJournalReservedFilesMismatch); };
  for (const STRING& n : reserved) {
    const STRING d = FolderPart(n);
    const STRING f = NamePart(n);
    const STRING da = PrefixWithSlash(d);
    if (f == root->Filename) continue;
    for (const std::unique_ptr<UpdateInfo>& u : reserve) {
      for (unsigned i = 0; i < u->GetFileCount(); ++i) {
        const UpdateInfo::FileInfo& e = u->GetFileInfo(i);
        if (e.Filename != f || e.LocalPath != da || !KindAllowed(e.UpdateType, codeAllowed, basesAllowed)) continue;
        affected.insert(u->GetPath());
        if (!CheckReservedFile(*this, n, e)) {
          Note(kUnit, ("File '" + e.Filename + "' is not consistent with update description").c_str());
          Note(kUnit, "Reserved files are not consistent with reserved update description file");
          return fail(kUpdaterReservedFilesBad, 0, 0, kJournalReservedFilesMismatch);
        }
        if (e.RestartSystem) restart = true;
        if (!addOperation(e.Filename, e.LocalPath, backUp + d)) return refused();
      }
    }
  }

  // A restored description brings back the descriptions that list it.
  Note(kUnit, "Building affected description files subtree");
  auto installedPath = [&](const STRING& a) { return PrefixWithSlash(STRING(a.substr(std::min(a.size(), backUp.size())))); };
  for (bool grown = true; grown;) {
    std::set<STRING> added;
    for (const STRING& a : affected) {
      const STRING target = installedPath(a);
      for (const std::unique_ptr<UpdateInfo>& u : reserve) {
        for (unsigned i = 0; i < u->GetFileCount(); ++i) {
          const UpdateInfo::FileInfo& e = u->GetFileInfo(i);
          if (e.UpdateType == kUpdateTypeDesc && e.LocalPath + e.Filename == target && !affected.count(u->GetPath()))
            added.insert(u->GetPath());
        }
      }
    }
    grown = !added.empty();
    affected.insert(added.begin(), added.end());
  }
  for (const STRING& a : affected) {
    const STRING target = installedPath(a);
    const STRING f = NamePart(a);
    if (!addOperation(f, STRING(target.substr(0, target.size() - f.size())), FolderPart(a))) return refused();
  }

  Note(kUnit, "Running file transaction");
  bool cancelled = false;
  const int r = transaction.Run(&cancelled, nullptr);
  int result = kUpdaterOk;
  if (r == kTransactionDone) {
    Send(kMessageStageEnd, 62);
  } else if (r == kTransactionRolledBack) {
    result = kUpdaterRollbackFailed;
    Send(kMessageStageEnd, 46);
  } else {
    result = kUpdaterRollbackCrashed;
    Send(kMessageStageEnd, 47);
  }
  if (r == kTransactionDone && !cancelled && journal.Commit()) {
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
        ReportLog->Write(kUnit, kLogError, "The rollback could not be undone; the next run tries again");
    }
    Note(kUnit, "Rollback did not complete, reserve copies are kept in '%s'", backUp.c_str());
  }
  NoteInt(kUnit, "Rollback done, return code %d", result);
  PublishDone(kEventRollbackDone, result == kUpdaterOk);
  if (restart && r != kTransactionCrashed) {
    if (Callbacks->OnRequest(kRequestRestartSystem) == kAnswerRestartNow) {
      Send(kMessageStageStart, 23);
      Journal->PublishEvent(kEventRebootOS);
    } else {
      Send(kMessageStageStart, 24);
      Journal->PublishEvent(kEventRebootDelayed);
    }
  }
  if (cancelled) {
    PublishError(kJournalCancelled);
    result = kUpdaterCancelled;
  }
  return result;
}
