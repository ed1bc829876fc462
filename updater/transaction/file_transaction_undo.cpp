// FileTransaction's rollback: the operations done are undone newest first
// from their reserve copies, then the folders the transaction made go.
#include <unistd.h>

#include "updater/model/local_file.h"
#include "updater/model/no_follow.h"
#include "updater/transaction/durable_install.h"
#include "updater/transaction/file_transaction.h"
#include "updater/transaction/journal_events.h"

int FileTransaction::Rollback(size_t last) {
  for (size_t i = last + 1; i-- > 0;) {
    const AtomicFileOperation& op = operations[i];
    int result;
    switch (op.type) {
      case kOperationRemove:
        result = UndoRemove(i);
        break;
      case kOperationReplace:
        result = UndoReplace(i);
        break;
      case kOperationAdd:
        result = states_[i].replacedExisting ? UndoReplace(i) : UndoAdd(i);
        break;
      case kOperationTransform:
        result = UndoTransform(i);
        break;
      default:
        Note("Trying to rollback unhandled file operation, giving up");
        result = 2;
    }
    TransactionStep("operation-undone");
    if (result != 1) {
      Note("Transaction error, giving up");
      return kTransactionCrashed;
    }
    journal->PublishString(kEventFileRolledBack, kKeyFilename, op.targetDir + op.name);
  }
  RemoveCreatedDirs();
  return kTransactionRolledBack;
}

void FileTransaction::RemoveCreatedDirs() {
  if (createdDirs.empty()) return;
  Note("Restoring dirs structure");
  for (auto it = createdDirs.rbegin(); it != createdDirs.rend(); ++it) {
    // A folder that still holds something (a reserve copy kept on purpose,
    // a file of someone else) stays.
    if (!RemoveFolderNoFollow(*it)) Note("Failed to remove directory (%s)", it->c_str());
  }
  createdDirs.clear();
}

// Puts the reserve copy back in place of the installed file. An undo step
// that fails is not tried again either: the transaction is then left to
// the journal's own undo (TransactionJournal::Abort, or the next run).
int FileTransaction::RestoreReserveCopy(size_t index) {
  const AtomicFileOperation& op = operations[index];
  if (!MoveOver(ReservePath(index), op.targetDir, op.name)) {
    Note("%s", ("Failed to restore removed file while rolling back (" + op.targetDir + op.name + ")").c_str());
    ProductWriteFailed();
    return 2;
  }
  return 1;
}

int FileTransaction::UndoRemove(size_t index) {
  if (EnsureDir(operations[index].targetDir) != 0) {
    ProductWriteFailed();
    return 2;
  }
  return RestoreReserveCopy(index);
}

int FileTransaction::UndoReplace(size_t index) { return RestoreReserveCopy(index); }

int FileTransaction::UndoAdd(size_t index) {
  const AtomicFileOperation& op = operations[index];
  const STRING installed = op.targetDir + op.name;
  // Gone already is undone.
  if (PathExists(installed) && !LocalFile(installed, log).Unlink()) {
    Note("%s", ("Failed to unlink file (" + installed + ")").c_str());
    ProductWriteFailed();
    return 2;
  }
  SyncFolder(op.targetDir);
  return 1;
}

int FileTransaction::UndoTransform(size_t index) {
  // The transform only wrote its result beside the downloads; the operation
  // after it installed that result and has been undone already.
  const AtomicFileOperation& op = operations[index];
  UnlinkNoFollow(op.sourceDir + op.name);
  return 1;
}
