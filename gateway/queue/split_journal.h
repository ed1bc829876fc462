#pragma once
// The split journal: how a split into several envelopes happens all at once.
//
// The split makes each domain's envelope and data-file copy first (nothing
// names the copies yet, so a crash leaves orphans that the queue's recovery
// removes), and flushes the data folder. Then it writes the journal
// "=<source id>" in the "env" folder under a work name, flushes it and gives
// it its name without ever replacing another journal: that is the moment the
// split counts. The journal holds the source's data file name and the full
// text of every new envelope ("part"), each behind a mark that says whether
// the part was stored. Afterwards the parts are stored in esToSend, the source
// goes to esFinished, and the journal is removed.
//
// While the journal is there, the queue's recovery keeps every data file it
// names and leaves the source in its splitting state; the split manager
// finishes it (split_finish.h). A part is marked stored, in place, before a
// split is left unfinished, and at start-up, before any worker runs, the
// recovery marks every part that a crash let be stored unmarked: so a part
// is never stored twice, even after it was delivered. A part's data file is
// flushed before the journal counts and only the end of the part's own
// envelope removes it: a part whose data file is gone was stored and is
// done.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

inline constexpr char kSplitJournalPrefix = '=';

struct SplitJournal {
  std::string source_id;
  std::string source_data_file;
  std::vector<std::string> envelope_texts;  // CEnvelope::FileText of each part
  // Per part: marked as stored, and where its mark is in the file (npos for
  // a part written without one).
  std::vector<bool> stored;
  std::vector<size_t> mark_offsets;
};

// "<source id>\n<source data file>\n" then per part "<mark><length>\n<text>",
// the mark "-" (not stored yet) or "+" (stored). A length without a mark
// reads as a part not stored.
std::string FormatSplitJournal(const SplitJournal& journal);
// False when the text is not a complete journal.
bool ParseSplitJournal(std::string_view text, SplitJournal& journal);

std::string SplitJournalName(const std::string& source_id);

enum class JournalCommit {
  kCommitted,  // the split counts
  kExists,     // a journal of the same source is there: nothing was written
  kFailed,     // nothing of it is left (errno says why)
};
// Writes the journal durably and gives it its name, never over another one.
// Once committed, the journal's marks and their places are those of the file.
JournalCommit CommitSplitJournal(const std::string& env_folder, SplitJournal& journal);
// Reads the journal of the source; false when it is missing or cannot be
// read or parsed.
bool ReadSplitJournal(const std::string& env_folder, const std::string& source_id, SplitJournal& journal);
// Marks the parts (indexes into the journal) stored, in place and flushed.
bool MarkSplitPartsStored(const std::string& env_folder, SplitJournal& journal, const std::vector<size_t>& parts);
// Removes the journal of a finished split; false, with errno, when it stays.
bool RemoveSplitJournal(const std::string& env_folder, const std::string& source_id);

class CEnvelope;
// The part was stored: an envelope file of its id (a state's name or a
// pending one) names its data file or cannot be read now, or the data file
// is gone (the part was finished). Reliable only while no worker finishes envelopes, or for a
// part never stored since its journal was read.
bool SplitPartStored(const std::string& env_folder, const std::string& data_folder, const CEnvelope& part);
// Start-up recovery, before any worker runs: marks in each journal of the
// folder the parts stored but not marked yet. Journals that cannot be read
// are left to the split manager.
void MarkStoredSplitParts(const std::string& env_folder, const std::string& data_folder);

// The source ids of the journals in the folder.
std::vector<std::string> SplitJournalSources(const std::string& env_folder);
// Appends every data file the journal names: the source's and each part's;
// false when a part cannot be read.
bool SplitJournalDataFiles(const SplitJournal& journal, std::vector<std::string>& files);
