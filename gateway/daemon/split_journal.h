#pragma once
// The split journal: how a split into several envelopes happens all at once.
//
// The split makes each domain's envelope and data-file copy first (nothing
// names the copies yet, so a crash leaves orphans that the queue's recovery
// removes). Then it writes the journal "=<source id>" in the "env" folder
// under a work name, flushes it and renames it into place: that rename is
// the moment the split counts. The journal holds the source's data file name
// and the full text of every new envelope. Afterwards the new envelopes are
// stored in "5", the source goes to "9", and the journal is removed.
//
// At the first start, before the queue's own recovery, every journal left by
// a crash is finished: each new envelope whose data file no envelope file
// names yet is written in "5", the source's files are removed, and the
// journal goes. So each recipient ends in exactly one envelope.
#include <string>
#include <string_view>
#include <vector>

#include "gateway/queue/envelope.h"

inline constexpr char kSplitJournalPrefix = '=';

struct SplitJournal {
  std::string source_id;
  std::string source_data_file;
  std::vector<std::string> envelope_texts;  // CEnvelope::FileText of each new envelope
};

// "<source id>\n<source data file>\n" then per envelope "<length>\n<text>".
std::string FormatSplitJournal(const SplitJournal& journal);
// False when the text is not a complete journal.
bool ParseSplitJournal(std::string_view text, SplitJournal& journal);

// Writes the journal durably and renames it into place; false when it does
// not count (nothing of it is left then).
bool CommitSplitJournal(const std::string& env_folder, const SplitJournal& journal);
bool RemoveSplitJournal(const std::string& env_folder, const std::string& source_id);

// Finishes every journal in the queue folder (first start only, before
// CQueue::Recover).
void RecoverSplits(const std::string& queue_path);
