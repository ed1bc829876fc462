// TransactionJournal: the journal a run writes while it switches a folder's
// files (an update of the bases, a rollback, a mirror run), and the recovery
// every run starts with. The file's format is in journal_file.h.
//
// Invariants, whatever moment the process is killed at:
// - a step that changes a file or makes a folder is recorded, and the record
//   flushed, before the step begins; a reserve copy is complete (written as
//   durable_install.h says) before the file it keeps is touched, and each
//   record has a reserve copy of its own, so none is ever overwritten;
// - until "commit" is recorded the transaction can be undone from the
//   journal alone, without any source: reserve copies go back newest first,
//   added files and made folders go; every undo step can be repeated;
// - after "commit" it can be finished from the journal alone: the kept
//   reserve copies of an update replace the previous update's in the reserve
//   folder only then, so a failed or killed update never loses the rollback
//   of the one before; a rollback empties the reserve folder only then;
// - so the folder holds wholly the old set of files or wholly the new one
//   once the journal is gone, and a run starts no new transaction while one
//   is left: it finishes or undoes it first (RecoverTransaction).
// The lock of the folder (front end) keeps two runs from sharing a journal.
#pragma once

#include <memory>
#include <vector>

#include "updater/model/log.h"
#include "updater/model/string.h"
#include "updater/transfer/journal_file.h"

enum class TransactionKind { kUpdate, kRollback, kMirror };

class TransactionJournal {
 public:
  // folder: the folder whose transaction this is (the bases or the mirror
  // folder, ending with "/"). kept and clear as the records of the same name
  // (journal_file.h); empty when not used.
  TransactionJournal(const STRING& folder, TransactionKind kind, const STRING& kept = STRING(),
                     const STRING& clear = STRING(), Log* log = nullptr);
  TransactionJournal(const TransactionJournal&) = delete;
  TransactionJournal& operator=(const TransactionJournal&) = delete;
  // Touches no file: a journal left open is recovered by the next run.
  ~TransactionJournal();

  // Each records a step before the caller takes it, making the journal at
  // the first one; false when the record cannot be written, and then the
  // caller must not take the step. WillReplace and WillRewrite give the
  // path the reserve copy of target must be written to before target is
  // overwritten or removed: a product file's copy is kept by a committed
  // update, a record file's (the lists file) is dropped.
  bool WillReplace(const STRING& target, STRING* reserve);
  bool WillRewrite(const STRING& target, STRING* reserve);
  bool WillAdd(const STRING& target);
  bool WillCreateDir(const STRING& dir);

  // True once anything was recorded.
  bool Recorded() const { return file_ != nullptr; }
  // The moment the transaction counts. True at once when nothing was
  // recorded.
  bool Commit();
  // After Commit: the finishing steps, then the journal goes.
  bool Finish();
  // Before Commit: undoes every recorded step, then the journal goes. False
  // leaves the journal for the next run's recovery.
  bool Abort();

 private:
  bool Record(JournalVerb verb, const STRING& first, const STRING& second = STRING());
  bool ReserveFor(JournalVerb verb, const STRING& target, STRING* reserve);

  STRING folder_;
  TransactionKind kind_;
  STRING kept_;
  STRING clear_;
  Log* log_;
  std::unique_ptr<JournalFile> file_;
  std::vector<JournalRecord> records_;
};

enum class RecoveryResult {
  kClean,     // no transaction was left in the folder
  kUndone,    // one was left before its commit and has been undone
  kFinished,  // one was left after its commit and has been finished
  kFailed,    // one was left and could not be undone or finished (logged)
};

// Finishes or undoes the transaction a killed run left in folder. Uses no
// network and no setting: the journal names every path.
RecoveryResult RecoverTransaction(const STRING& folder, Log* log);
