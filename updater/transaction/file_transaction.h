// FileTransaction: the file operations of one update component, applied as
// one unit. Every file it removes or overwrites is first copied to a reserve
// copy; when an operation fails, the ones done before it are undone from
// those copies, newest first.
//
// Invariants, whatever fails and whenever the process stops:
// - an installed file is never unlinked to make room: a new version is
//   written beside it under a temporary name and renamed over it
//   (durable_install.h), and an undo renames the reserve copy back;
// - a reserve copy is complete (written the same way) before the file it
//   keeps is touched;
// - a new version is installed only when its signature text is the one its
//   description entry gives (when it gives one), and a transform's result
//   only when it has the size and signature of its entry.
// A failed step of the product folders is not tried again: a full disk, a
// folder that may not be written or a file in the way stays so, and a wait
// would only keep the folders half switched longer. The operation fails at
// once and what was done before it is undone; an undo step that fails
// leaves the rest to the journal's undo. A failed write into the reserve
// folder asks the front end.
// With a TransactionJournal, every step is recorded there before it is
// taken and the reserve copies are the journal's own, so that the next run
// can undo the transaction when this process dies in it.
#pragma once

#include <vector>

#include "updater/model/log.h"
#include "updater/model/signature_verifier.h"
#include "updater/model/string.h"
#include "updater/model/update_info.h"
#include "updater/transaction/atomic_file_operation.h"
#include "updater/transfer/callback_interface.h"
#include "updater/transaction/journal_interface.h"
#include "updater/transfer/request_answer.h"
#include "updater/transaction/transaction_journal.h"

// Results of FileTransaction::Run.
enum FileTransactionResult : int {
  kTransactionDone = 0,        // every operation done
  kTransactionRolledBack = 1,  // an operation failed; what was done before it is undone
  kTransactionCrashed = 2,     // an operation or an undo failed halfway; files left as the step left them
};

class FileTransaction {
 public:
  // log and callbacks may be null; journal must not.
  FileTransaction(Log* log, JournalInterface* journal, SignatureVerifier* verifier, CallbackInterface* callbacks);
  FileTransaction(const FileTransaction&) = delete;
  FileTransaction& operator=(const FileTransaction&) = delete;
  virtual ~FileTransaction();

  virtual void SetDiffUtilPath(const STRING& path);
  // kTransactionDone, kTransactionRolledBack or kTransactionCrashed.
  // cancelledOut must not be null; it is set whenever a question is declined.
  // failedOut, when given, receives the failed operation.
  virtual int Run(bool* cancelledOut, AtomicFileOperation* failedOut);
  // Builds the new version of every transform now, beside the downloads,
  // touching no product folder; Run then takes the results as built. False,
  // with the failed transform in failedOut, at the first that fails.
  bool BuildTransforms(AtomicFileOperation* failedOut);
  // False, adding nothing, for a name that is not a plain file name, a folder
  // that is not absolute or holds a ".." component, or a transform without a
  // usable Difference entry. A transform is followed by the replace (same
  // old and new name) or add that installs its result. For a replace or add,
  // info (when given) names the signature the new version must carry.
  virtual bool AddOperation(int type, const STRING& name, const STRING& targetDir, const STRING& sourceDir,
                            const STRING& reserveDir, UpdateInfo::FileInfo* info, int diffIndex);
  // Drops the operations; the created folders and both flags stay.
  virtual void Clear();

  // Seconds the diff utility may run before it is killed (600 by default).
  void SetDiffTimeLimit(unsigned seconds) { diffSeconds_ = seconds; }
  // Records every step in journal (not owned) before taking it; the reserve
  // copies then go where the journal says instead of reserveDir.
  void SetJournal(TransactionJournal* journal) { journal_ = journal; }

  const std::vector<AtomicFileOperation>& Operations() const { return operations; }
  // Where the reserve copy of operation index lives (when it makes one).
  STRING ReservePath(size_t index) const { return states_[index].reserveFolder + states_[index].reserveName; }

 private:
  friend int TransformFile(FileTransaction& transaction, const AtomicFileOperation& operation);

  // What the run learns about an operation, beside the caller's record.
  struct OperationState {
    STRING reserveFolder;           // reserveDir, or a folder below it when two files would share a copy
    STRING reserveName;             // the copy's name in reserveFolder: the file's own, or the journal's
    bool replacedExisting = false;  // an add that found the file and kept a reserve copy
    bool journaled = false;         // the journal gave the reserve copy's place
    bool built = false;             // a transform whose result BuildTransforms made
  };

  enum class Asked { kRetry, kFail };

  void Note(const char* format, const char* a = nullptr, const char* b = nullptr) const;
  // After a failed copy of path: when errno says it was refused for what
  // it is (a link, a FIFO), names it at the error level.
  void NoteRefused(const STRING& path) const;
  void Cancel();
  int EnsureDir(const STRING& path);
  // Publishes the failed write of a step in the product's folders.
  void ProductWriteFailed();
  void NewVersionFailed(const AtomicFileOperation& op);
  Asked AskReserveRetry();
  bool KeepReserveCopy(size_t index, bool waitingLine);
  bool JournalReserveCopy(size_t index);
  bool SignatureMatches(const AtomicFileOperation& op);
  bool InstallNewVersion(const AtomicFileOperation& op);
  STRING ChooseReserveFolder(const STRING& reserveDir, const STRING& targetDir, const STRING& name) const;

  int RemoveFile(size_t index);
  int ReplaceFile(size_t index);
  int AddFile(size_t index);
  int Rollback(size_t last);
  void RemoveCreatedDirs();
  int UndoRemove(size_t index);
  int UndoReplace(size_t index);
  int UndoAdd(size_t index);
  int UndoTransform(size_t index);
  int RestoreReserveCopy(size_t index);

  std::vector<STRING> createdDirs;
  std::vector<AtomicFileOperation> operations;
  Log* log;
  JournalInterface* journal;
  SignatureVerifier* verifier;
  CallbackInterface* callbacks;
  bool cancelled = false;
  bool* cancelledOut = nullptr;
  STRING diffUtilPath;

  std::vector<OperationState> states_;
  TransactionJournal* journal_ = nullptr;
  unsigned diffSeconds_ = 600;
};

// Builds a transform's new version in sourceDir with the diff utility and
// checks it: 0 done, 1 failed.
int TransformFile(FileTransaction& transaction, const AtomicFileOperation& operation);
