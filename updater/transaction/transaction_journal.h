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
//   the finish of an update or a rollback leaves the post-update mark
//   before the journal goes (post_update_mark.h), so that the change stays
//   owed to whoever loads the bases until the front end has announced it;
// - so the folder holds wholly the old set of files or wholly the new one
//   once the journal is gone, and a run starts no new transaction while one
//   is left: it finishes or undoes it first (RecoverTransaction);
// - the run itself undoes its transaction only while the file says what it
//   knows: a record that failed is cut off the file before anything is
//   undone, and when it cannot be, nothing is undone in this process and the
//   next run follows the file;
// - a journal outside the bases folder that names a file of the bases
//   folder's runs (a mirror run's, with the lists file) has a home, the bases
//   folder: a "link" journal there names it from before it is made until
//   after it is gone, so that every run of the bases folder, whatever its
//   options, recovers it first; only runs of its home recover it.
// The lock of the folder (front end) keeps two runs from sharing a journal;
// the folder a link names is locked with the bases folder.
#pragma once

#include <memory>
#include <vector>

#include "updater/model/log.h"
#include "updater/model/string.h"
#include "updater/transaction/journal_file.h"

enum class TransactionKind {
  kUpdate,
  kRollback,
  kMirror,
  kLink,  // written for a journal with a home, in the home folder
};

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

  // Before the first record: home is the bases folder whose runs own this
  // journal (see above).
  void SetHome(const STRING& home) { home_ = home; }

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
  // Before Commit, or after a Commit that failed: undoes every recorded
  // step, then the journal goes. False leaves the journal for the next
  // run's recovery; so does a journal whose file is no longer Intact, with
  // nothing undone.
  bool Abort();

 private:
  bool Record(JournalVerb verb, const STRING& first, const STRING& second = STRING());
  bool RecordNew(JournalVerb verb, const STRING& target);
  bool Start();
  bool ReserveFor(JournalVerb verb, const STRING& target, STRING* reserve);
  bool Remove();
  void Failed(const JournalFile& file, const char* what) const;

  STRING folder_;
  TransactionKind kind_;
  STRING kept_;
  STRING clear_;
  STRING home_;
  Log* log_;
  std::unique_ptr<JournalFile> link_;
  std::unique_ptr<JournalFile> file_;
  std::vector<JournalRecord> records_;
};

enum class RecoveryResult {
  kClean,     // no transaction was left in the folder
  kUndone,    // one was left before its commit and has been undone
  kFinished,  // one was left after its commit and has been finished
  kFailed,    // one was left and could not be undone or finished (logged)
  kForeign,   // one was left that another bases folder's runs own (logged);
              // nothing was touched
};

// Finishes or undoes the transaction a killed run left in folder, the
// journal a link there names first. home is the bases folder of the run
// (empty: folder itself); a journal with another home is left alone. Uses
// no network: the journal names every path, and each must lie where its
// transaction may change files (below folder, home or reserveRoot, the
// run's reserve folder; journal_trust.h). A journal, folder or reserve copy
// that cannot be trusted is refused (kFailed, logged) and nothing is done.
RecoveryResult RecoverTransaction(const STRING& folder, Log* log, const STRING& home, const STRING& reserveRoot);

// The folder the link journal of folder names, or empty: the front end
// locks it with folder.
STRING LinkedTransactionFolder(const STRING& folder);
