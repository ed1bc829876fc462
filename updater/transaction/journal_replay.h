// The replay of a transaction journal, shared by the run that wrote it and by
// the next run's recovery: undoing what was recorded before the commit, and
// finishing a committed transaction. Every step can be repeated, so a replay
// that is itself killed is simply replayed again.
#pragma once

#include <optional>
#include <vector>

#include "updater/model/log.h"
#include "updater/transaction/journal_file.h"
#include "updater/transaction/transaction_journal.h"

// What the header and the records of a journal say.
struct JournalState {
  TransactionKind kind = TransactionKind::kUpdate;
  STRING kept;
  STRING clear;
  STRING home;    // a mirror's: the bases folder whose runs own it
  STRING linked;  // a link's: the folder whose journal it names
  bool committed = false;
  std::vector<JournalRecord> records;
};

// nullopt when the records do not start with a known kind.
std::optional<JournalState> ReadJournalState(std::vector<JournalRecord> records);

// Undoes the file steps, newest first, and removes the temporary files a
// killed copy may have left beside the files; false at the first step that
// fails (logged).
bool UndoJournal(const JournalState& state, Log* log);

// Finishes a committed transaction: an update's kept reserve copies replace
// the reserve folder's, a rollback's reserve folder is emptied (and the
// emptying flushed before anything says it is done); then an update or a
// rollback leaves the post-update mark in its reserve folder
// (post_update_mark.h), so that the journal may go. Appends its progress to
// file. False at the first step that fails (logged).
bool FinishJournal(JournalState& state, JournalFile& file, Log* log);
