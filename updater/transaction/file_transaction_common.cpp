// FileTransaction: construction, adding operations, the run and its shared
// steps (folders, a failed write, the reserve question).
#include <sys/stat.h>

#include <string>

#include "updater/model/local_file.h"
#include "updater/model/no_follow.h"
#include "updater/model/value_checks.h"
#include "updater/transaction/durable_install.h"
#include "updater/transaction/file_transaction.h"
#include "updater/transaction/file_transaction_log.h"
#include "updater/transaction/journal_events.h"

namespace {

// Paths here are built by plain concatenation such as targetDir + name, so the closing "/" is
// required, and ChooseReserveFolder drops the first character of a folder on the strength of the
// leading one.
bool IsSafeFolder(const STRING& folder) {
  return !folder.empty() && folder.front() == '/' && folder.back() == '/' && IsSafeRelativePath(folder);
}

// The default branch stands for transforms only: Run returns on an unknown type before it asks for
// the event.
const char* DoneEvent(int type) {
  switch (type) {
    case kOperationRemove:
      return kEventFileRemoved;
    case kOperationReplace:
      return kEventFileReplaced;
    case kOperationAdd:
      return kEventFileAdded;
    default:
      return kEventFileTransformed;
  }
}

int FailureCode(int type) {
  switch (type) {
    case kOperationRemove:
      return kJournalRemoveFailed;
    case kOperationReplace:
      return kJournalReplaceFailed;
    case kOperationAdd:
      return kJournalAddFailed;
    default:
      return kJournalTransformFailed;
  }
}

}  // namespace

FileTransaction::FileTransaction(Log* log, JournalInterface* journal, SignatureVerifier* verifier,
                                 CallbackInterface* callbacks)
    : log(log), journal(journal), verifier(verifier), callbacks(callbacks) {}

FileTransaction::~FileTransaction() = default;

void FileTransaction::SetDiffUtilPath(const STRING& path) { diffUtilPath = path; }

// The two lists are cleared together because states_[i] always describes operations[i]; every push
// and pop must keep them the same length.
void FileTransaction::Clear() {
  operations.clear();
  states_.clear();
}

void FileTransaction::Note(const char* format, const char* a, const char* b) const {
  if (log != nullptr) log->Write(kTransactionUnit, kLogDiagnostic, format, a, b);
}

// Reads errno as the failed copy left it, so call it before anything else that may change errno.
void FileTransaction::NoteRefused(const STRING& path) const {
  const char* kind = RefusalText(path, errno);
  if (kind != nullptr && log != nullptr)
    log->Write(kTransactionUnit, kLogError, "'%s' is %s, not a regular file: it is not copied", path.c_str(), kind);
}

// The member flag outlasts the question that set it: AskReserveRetry then fails at once for the
// rest of the run instead of asking again.
void FileTransaction::Cancel() {
  cancelled = true;
  if (cancelledOut != nullptr) *cancelledOut = true;
}

STRING FileTransaction::ChooseReserveFolder(const STRING& reserveDir, const STRING& targetDir,
                                            const STRING& name) const {
  // Two operations must never share a reserve copy: the second would
  // overwrite the first's, and undoing both would restore the wrong bytes.
  // The caller's folder is kept when it is free, so that the reserve folder
  // keeps the layout the rollback run reads.
  auto taken = [&](const STRING& folder) {
    for (size_t i = 0; i < operations.size(); ++i) {
      // A transform's state is empty, since it makes no reserve copy; the replace or add that
      // follows it holds the place.
      if (operations[i].type != kOperationTransform && states_[i].reserveFolder == folder && operations[i].name == name)
        return true;
    }
    return false;
  };
  if (!taken(reserveDir)) return reserveDir;
  // With reserveDir "/r/" and targetDir "/opt/b/" this gives "/r/opt/b/"; substr(1) drops the
  // slash that would otherwise be doubled.
  STRING mirrored = reserveDir + STRING(targetDir.substr(1));
  if (!taken(mirrored)) return mirrored;
  // The number is the index the new operation is about to get, so it differs from that of every
  // operation already listed: with five of them the folder is "/r/opt/b/.dup5/".
  return mirrored + ".dup" + std::to_string(operations.size()) + "/";
}

bool FileTransaction::AddOperation(int type, const STRING& name, const STRING& targetDir, const STRING& sourceDir,
                                   const STRING& reserveDir, UpdateInfo::FileInfo* info, int diffIndex) {
  // Names and folders come from downloaded descriptions: they must not lead
  // a file operation out of the folders they name.
  if (!IsPlainFileName(name)) {
    if (log != nullptr)
      log->Write(kTransactionUnit, kLogError, "Refused file operation on '%s' in '%s'", Printable(name).c_str(),
                 Printable(targetDir).c_str());
    return false;
  }
  // A transform's reserveDir is passed over here because the nested AddOperation for its install
  // step checks it.
  for (const STRING* folder : {&targetDir, &sourceDir, type != kOperationTransform ? &reserveDir : nullptr}) {
    if (folder == nullptr || IsSafeFolder(*folder)) continue;
    if (log != nullptr)
      log->Write(kTransactionUnit, kLogError,
                 "Refused file operation on '%s': the folder '%s' is not absolute or holds \"..\"",
                 Printable(name).c_str(), Printable(*folder).c_str());
    return false;
  }
  AtomicFileOperation op;
  op.type = type;
  op.name = name;
  op.targetDir = targetDir;
  op.sourceDir = sourceDir;
  op.reserveDir = reserveDir;
  if (type != kOperationTransform) {
    if (info != nullptr) op.expectedSign = info->FileSign;
    // Chosen before the push: taken() reads states_[i] for every operation, and the new one must
    // not find its own place occupied.
    OperationState state{ChooseReserveFolder(reserveDir, targetDir, name), name};
    operations.push_back(std::move(op));
    states_.push_back(std::move(state));
    return true;
  }
  if (info == nullptr) {
    Note("Lack of diff parameter in atomic 'Transform' file operation");
    return false;
  }
  // With two Difference entries only 0 and 1 pass; a negative index is turned away before the cast
  // to an unsigned type.
  if (diffIndex < 0 || static_cast<size_t>(diffIndex) >= info->Difference.size()) {
    Note("Difference index out of range in atomic 'Transform' file operation");
    return false;
  }
  const DifferenceInfo& difference = info->Difference[static_cast<size_t>(diffIndex)];
  const STRING& from = difference.FromFile.Filename;
  // An empty FromFile name is accepted and later means the same name as the new file, but the
  // difference file must always be named.
  if ((!from.empty() && !IsPlainFileName(from)) || !IsPlainFileName(difference.DiffFile.Filename)) {
    Note("Refused difference file names for '%s'", Printable(name).c_str());
    return false;
  }
  // The record keeps its own copy of the entry, while from still refers to the caller's info and
  // so stays valid after op is moved.
  op.fileInfo = *info;
  op.diffIndex = diffIndex;
  operations.push_back(std::move(op));
  states_.push_back(OperationState{});
  // For the new file "b", an old name of "b" or none gives a replace, while "a" gives an add,
  // which leaves "a" alone.
  const int install = (from.empty() || from == name) ? kOperationReplace : kOperationAdd;
  // No info is passed, so expectedSign stays empty and SignatureMatches lets the built file
  // through; its check against the entry belongs to the transform.
  if (AddOperation(install, name, targetDir, sourceDir, reserveDir, nullptr, 0)) return true;
  // The transform alone would build a result that nothing installs.
  operations.pop_back();
  states_.pop_back();
  return false;
}

// Returns 0 when the folder is there or was made, 1 on failure. For "/a/b/c/" with only "/a"
// present it records "/a/b" and then "/a/b/c/", parents before children.
int FileTransaction::EnsureDir(const STRING& path) {
  if (PathExists(path)) return 0;
  // Every level is ensured on its own, so that each folder made here is
  // recorded and goes again on rollback.
  STRING parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const size_t slash = parent.rfind('/');
  // A slash at position 0 means the parent is the root, where the recursion ends.
  if (slash != std::string::npos && slash > 0) {
    parent.resize(slash);
    if (EnsureDir(parent) != 0) return 1;
  }
  // Recorded before the folder is made, so that a process killed in between leaves no folder the
  // journal does not know of.
  if (journal_ != nullptr && !journal_->WillCreateDir(path)) return 1;
  if (!MakeDirs(path, log)) {
    Note("Failed to create directory (%s), giving up", path.c_str());
    return 1;
  }
  createdDirs.push_back(path);
  return 0;
}

void FileTransaction::ProductWriteFailed() { journal->PublishInt(kEventError, kKeyBody, kJournalProductWriteFailed); }

// Every failure is published, even after a cancel. Without callbacks, or with any answer but
// kAnswerRetry, the question counts as declined.
FileTransaction::Asked FileTransaction::AskReserveRetry() {
  journal->PublishInt(kEventError, kKeyBody, kJournalReserveWriteFailed);
  if (cancelled) return Asked::kFail;
  if (callbacks != nullptr && callbacks->OnRequest(kRequestRetryReserveWrite) == kAnswerRetry) return Asked::kRetry;
  Cancel();
  return Asked::kFail;
}

int FileTransaction::Run(bool* cancelledFlag, AtomicFileOperation* failedOut) {
  Note("Running file transaction");
  // The pointer is kept after Run returns, so the caller's flag must live as long as Cancel may
  // still be called.
  cancelledOut = cancelledFlag;
  for (size_t i = 0; i < operations.size(); ++i) {
    const AtomicFileOperation& op = operations[i];
    int result;
    switch (op.type) {
      case kOperationRemove:
        result = RemoveFile(i);
        break;
      case kOperationReplace:
        result = ReplaceFile(i);
        break;
      case kOperationAdd:
        result = AddFile(i);
        break;
      case kOperationTransform:
        result = states_[i].built ? 0 : TransformFile(*this, op);
        break;
      default:
        Note("Unknown atomic file operation, giving up");
        // Returns without undoing earlier operations and without publishing an event.
        return kTransactionCrashed;
    }
    TransactionStep("operation-ended");
    const STRING path = op.targetDir + op.name;
    if (result == 0) {
      journal->PublishString(DoneEvent(op.type), kKeyFilename, path);
      continue;
    }
    journal->PublishIntString(kEventError, kKeyBody, FailureCode(op.type), kKeyFilename, path);
    if (failedOut != nullptr) *failedOut = op;
    // A result of 1 means the operation failed and may be rolled back; any other nonzero value
    // stops the run with the files as they are.
    if (result != 1) {
      Note("Transaction error (crashed), giving up");
      return kTransactionCrashed;
    }
    Note("Transaction error, trying to roll back");
    // Handled apart because i - 1 would wrap around to the largest size_t.
    if (i == 0) {
      // Nothing to undo; the folders this operation made are empty again.
      RemoveCreatedDirs();
      Note("File transaction rolled back");
      return kTransactionRolledBack;
    }
    // The failed operation itself is not undone: if operation 3 fails, the undo starts at 2.
    return Rollback(i - 1);
  }
  return kTransactionDone;
}

bool FileTransaction::BuildTransforms(AtomicFileOperation* failedOut) {
  for (size_t i = 0; i < operations.size(); ++i) {
    const AtomicFileOperation& op = operations[i];
    // Results already built are skipped, so a further call after a failure resumes at the
    // transform that failed.
    if (op.type != kOperationTransform || states_[i].built) continue;
    if (TransformFile(*this, op) != 0) {
      journal->PublishIntString(kEventError, kKeyBody, FailureCode(op.type), kKeyFilename, op.targetDir + op.name);
      if (failedOut != nullptr) *failedOut = op;
      return false;
    }
    // Run then skips the build but still publishes the transform's done event in its turn.
    states_[i].built = true;
  }
  return true;
}
