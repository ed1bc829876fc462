// FileTransaction's operations on the product folders: remove, replace, add.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updater/model/local_file.h"
#include "updater/model/no_follow.h"
#include "updater/transaction/durable_install.h"
#include "updater/transaction/file_transaction.h"

bool FileTransaction::SignatureMatches(const AtomicFileOperation& op) {
  if (op.expectedSign.empty()) return true;
  const STRING source = op.sourceDir + op.name;
  char* text = nullptr;
  const bool read = verifier != nullptr && verifier->GetFileSignature(source.c_str(), &text) == 0 && text != nullptr;
  const bool same = read && op.expectedSign == text;
  ::free(text);
  if (!same) Note("%s", ("Wrong signature for file (" + source + ")").c_str());
  return same;
}

bool FileTransaction::InstallNewVersion(const AtomicFileOperation& op) {
  const STRING source = op.sourceDir + op.name;
  return InstallCopy(source, op.targetDir, op.name, InstallAttributes(op.targetDir, op.name, source));
}

void FileTransaction::NewVersionFailed(const AtomicFileOperation& op) {
  NoteRefused(op.sourceDir + op.name);
  Note("%s", ("Failed to copy a new version of file (" + op.targetDir + op.name + "), giving up").c_str());
  ProductWriteFailed();
}

// With a journal, the place of the reserve copy is the journal's, recorded
// before the copy is made; false when it cannot be recorded.
bool FileTransaction::JournalReserveCopy(size_t index) {
  OperationState& state = states_[index];
  if (state.journaled) return true;
  const AtomicFileOperation& op = operations[index];
  STRING reserve;
  if (!journal_->WillReplace(op.targetDir + op.name, &reserve)) {
    Note("Failed to record a reserve copy of a file (%s)", (op.targetDir + op.name).c_str());
    return false;
  }
  state.reserveFolder = FolderPart(reserve);
  state.reserveName = NamePart(reserve);
  state.journaled = true;
  return true;
}

// Ensures the reserve folder and writes the reserve copy, asking the front
// end after each failure; false when it declined.
bool FileTransaction::KeepReserveCopy(size_t index, bool waitingLine) {
  const AtomicFileOperation& op = operations[index];
  if (journal_ != nullptr) {
    if (!JournalReserveCopy(index)) return false;
  } else {
    while (EnsureDir(states_[index].reserveFolder) != 0) {
      if (AskReserveRetry() == Asked::kFail) return false;
    }
  }
  const STRING& folder = states_[index].reserveFolder;
  const STRING installed = op.targetDir + op.name;
  struct stat st {};
  while (!StatNoFollow(installed, &st) ||
         !InstallCopy(installed, folder, states_[index].reserveName, AttributesOf(st))) {
    NoteRefused(installed);
    if (waitingLine) {
      Note("%s",
           ("Failed to create a reserve copy of a file (" + installed + " to " + folder + ") , waiting user reaction")
               .c_str());
    } else {
      Note("Failed to create a reserve copy of a file (%s) to %s", installed.c_str(), folder.c_str());
    }
    if (AskReserveRetry() == Asked::kFail) return false;
  }
  TransactionStep("reserve-copy-made");
  return true;
}

int FileTransaction::RemoveFile(size_t index) {
  const AtomicFileOperation& op = operations[index];
  if (!KeepReserveCopy(index, false)) return 1;
  const STRING installed = op.targetDir + op.name;
  if (!LocalFile(installed, log).Unlink()) {
    Note("%s", ("Failed to unlink file (" + installed + "), giving up").c_str());
    ProductWriteFailed();
    return 1;
  }
  TransactionStep("remove-unlinked");
  SyncFolder(op.targetDir);
  return 0;
}

int FileTransaction::ReplaceFile(size_t index) {
  const AtomicFileOperation& op = operations[index];
  if (!SignatureMatches(op)) return 1;
  if (!KeepReserveCopy(index, true)) return 1;
  if (!InstallNewVersion(op)) {
    NewVersionFailed(op);
    // The installed file was never touched: a failed install leaves it
    // whole, so only the reserve copy has to go.
    UnlinkNoFollow(ReservePath(index));
    Note("Restored");
    return 1;
  }
  return 0;
}

int FileTransaction::AddFile(size_t index) {
  const AtomicFileOperation& op = operations[index];
  if (!SignatureMatches(op)) return 1;
  if (EnsureDir(op.targetDir) != 0) {
    ProductWriteFailed();
    return 1;
  }
  // A file already there is replaced, never overwritten without a copy.
  if (PathExists(op.targetDir + op.name)) {
    if (!KeepReserveCopy(index, true)) return 1;
    states_[index].replacedExisting = true;
  } else if (journal_ != nullptr && !journal_->WillAdd(op.targetDir + op.name)) {
    return 1;
  }
  if (!InstallNewVersion(op)) {
    NewVersionFailed(op);
    if (states_[index].replacedExisting) UnlinkNoFollow(ReservePath(index));
    return 1;
  }
  return 0;
}
