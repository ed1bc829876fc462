// The split journal's text, its file in the queue (committed, read, marked
// and removed), and which of its envelopes are stored.
#include "gateway/queue/split_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "common/fd_io.h"
#include "common/file_writer.h"
#include "common/unique_fd.h"
#include "gateway/queue/durable_file.h"
#include "gateway/queue/envelope.h"
#include "gateway/queue/queue.h"

namespace {
// Turns a split journal into text and back, and takes its file through commit, marking and
// removal. The parser also records where each part's mark lies, and MarkSplitPartsStored relies on
// these offsets to change single bytes in place. At start-up MarkStoredSplitParts goes through the
// journals, asks SplitPartStored about each unmarked part and marks those it finds stored.
constexpr char kNotStored = '-';
constexpr char kStored = '+';

// Cuts one line off the front of text. A last line without its newline is refused and text stays
// as it was, so a journal cut off inside a line does not parse.
bool ReadLine(std::string_view& text, std::string_view& line) {
  const size_t end = text.find('\n');
  if (end == std::string_view::npos) return false;
  line = text.substr(0, end);
  text.remove_prefix(end + 1);
  return true;
}

std::string JournalPath(const std::string& env_folder, const std::string& source_id) {
  return env_folder + "/" + SplitJournalName(source_id);
}
}  // namespace

std::string SplitJournalName(const std::string& source_id) { return std::string(1, kSplitJournalPrefix) + source_id; }

std::string FormatSplitJournal(const SplitJournal& journal) {
  std::string text = journal.source_id + "\n" + journal.source_data_file + "\n";
  for (size_t i = 0; i < journal.envelope_texts.size(); ++i) {
    // The stored list may be shorter than the list of texts, even empty for a new split; parts
    // past its end count as not stored.
    const bool stored = i < journal.stored.size() && journal.stored[i];
    text += stored ? kStored : kNotStored;
    // The length is in bytes, so a part's text may hold newlines itself: 120 bytes not stored yet
    // become "-120", a newline and then the 120 bytes.
    text += std::to_string(journal.envelope_texts[i].size()) + "\n";
    text += journal.envelope_texts[i];
  }
  return text;
}

// Clears the journal first and fills it while reading, so after false it may hold some of the
// parts and must not be used.
bool ParseSplitJournal(std::string_view text, SplitJournal& journal) {
  journal = SplitJournal();
  const size_t size = text.size();
  std::string_view line;
  if (!ReadLine(text, line) || line.empty()) return false;
  journal.source_id = line;
  if (!ReadLine(text, line)) return false;
  journal.source_data_file = line;
  while (!text.empty()) {
    // The whole size less the unread rest is the place of this line in the file: with 500 bytes in
    // all and 460 unread, the mark is at offset 40.
    const size_t line_offset = size - text.size();
    if (!ReadLine(text, line)) return false;
    const bool marked = !line.empty() && (line[0] == kStored || line[0] == kNotStored);
    journal.stored.push_back(marked && line[0] == kStored);
    journal.mark_offsets.push_back(marked ? line_offset : std::string_view::npos);
    if (marked) line.remove_prefix(1);
    size_t length = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), length);
    // The line must be digits to its end, and the text must still hold as many bytes as it says; a
    // journal cut short inside a part fails here.
    if (error != std::errc() || end != line.data() + line.size() || line.empty() || length > text.size()) return false;
    journal.envelope_texts.emplace_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return !journal.envelope_texts.empty();
}

JournalCommit CommitSplitJournal(const std::string& env_folder, SplitJournal& journal) {
  const std::string name = SplitJournalName(journal.source_id);
  const std::string work = env_folder + "/~" + name;
  const std::string text = FormatSplitJournal(journal);
  if (!WriteFileDurably(work, text)) return JournalCommit::kFailed;
  QueueStep("split-journal-written");
  // A journal of this source counts already: a second one in its place would
  // split the source again, and its first parts would go out twice.
  if (!RenameNoReplace(work, env_folder + "/" + name)) {
    // The unlink may change errno, which both the caller and the choice below need from the
    // rename.
    const int error = errno;
    unlink(work.c_str());
    errno = error;
    return error == EEXIST ? JournalCommit::kExists : JournalCommit::kFailed;
  }
  QueueStep("split-committed");
  SyncPath(env_folder);
  QueueStep("split-committed-synced");
  // Parsing the text just written gives the journal its mark offsets, so parts can be marked
  // without reading the file again.
  ParseSplitJournal(text, journal);
  return JournalCommit::kCommitted;
}

bool ReadSplitJournal(const std::string& env_folder, const std::string& source_id, SplitJournal& journal) {
  std::string text;
  // The id inside the file must also match the one in its name, so a journal under another
  // source's name is refused.
  return ReadWholeFile(JournalPath(env_folder, source_id), text) && ParseSplitJournal(text, journal) &&
         journal.source_id == source_id;
}

// A mark is one byte written over another: it takes no room, so it can be
// written on a full disk too.
bool MarkSplitPartsStored(const std::string& env_folder, SplitJournal& journal, const std::vector<size_t>& parts) {
  FileWriter file;
  if (!file.Open(JournalPath(env_folder, journal.source_id), O_WRONLY)) return false;
  for (const size_t part : parts) {
    const size_t offset = journal.mark_offsets[part];
    if (offset == std::string_view::npos) file.Fail(EINVAL);
    file.WriteAt(offset, &kStored, 1);
  }
  QueueStep("split-parts-marked");
  file.SyncData();
  if (!file.Close()) return false;
  // The flags follow only once the file was flushed and closed. After a failed call they are
  // unchanged, though some marks may already be in the file.
  for (const size_t part : parts) journal.stored[part] = true;
  return true;
}

bool RemoveSplitJournal(const std::string& env_folder, const std::string& source_id) {
  // A signal that interrupts the removal says nothing about the journal.
  const std::string path = JournalPath(env_folder, source_id);
  // A journal that is already gone counts as removed, so the call can be repeated.
  const bool removed = RetryInterrupted([&] { return unlink(path.c_str()); }) == 0 || errno == ENOENT;
  const int error = errno;
  QueueStep("split-journal-removed");
  if (removed) SyncPath(env_folder);
  errno = removed ? 0 : error;
  return removed;
}

std::vector<std::string> SplitJournalSources(const std::string& env_folder) {
  std::vector<std::string> sources;
  std::error_code error;
  for (std::filesystem::directory_iterator it(env_folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Work names begin with "~" and are passed over here, so a journal that was never committed is
    // not listed.
    if (name.size() > 1 && name[0] == kSplitJournalPrefix) sources.push_back(name.substr(1));
  }
  return sources;
}

bool SplitJournalDataFiles(const SplitJournal& journal, std::vector<std::string>& files) {
  files.push_back(journal.source_data_file);
  for (const std::string& text : journal.envelope_texts) {
    CEnvelope part;
    // On false, the names found before this part have already been appended.
    if (!part.ParseFileText(text)) return false;
    files.push_back(part.GetDataFile());
  }
  return true;
}

bool SplitPartStored(const std::string& env_folder, const std::string& data_folder, const CEnvelope& part) {
  for (const char state : kWorkingStates) {
    const std::string name = StateFileName(state, part.GetId());
    // An envelope may stand under its pending name while a state change is unfinished, so both
    // names are tried for each state.
    for (const std::string& candidate : {name, std::string(1, kPendingPrefix) + name}) {
      std::string text;
      CEnvelope found;
      // A file of the part's id that cannot be read now is there: storing
      // the part again beside it would send it twice.
      if (!ReadWholeFile(env_folder + "/" + candidate, text)) {
        if (errno != ENOENT) return true;
        continue;
      }
      // The id alone is not enough: an envelope with the same id but another data file is not this
      // part.
      if (found.ParseFileText(text) && found.GetDataFile() == part.GetDataFile()) return true;
    }
  }
  // Reached when no envelope file matched. Only a data file that is certainly missing shows a
  // finished part; any other error from access leaves the part as not stored.
  return access((data_folder + "/" + part.GetDataFile()).c_str(), F_OK) != 0 && errno == ENOENT;
}

void MarkStoredSplitParts(const std::string& env_folder, const std::string& data_folder) {
  for (const std::string& source_id : SplitJournalSources(env_folder)) {
    SplitJournal journal;
    if (!ReadSplitJournal(env_folder, source_id, journal)) continue;
    std::vector<size_t> stored;
    for (size_t i = 0; i < journal.envelope_texts.size(); ++i) {
      CEnvelope part;
      // With an empty data file name, SplitPartStored would test the data folder itself, which
      // says nothing about the part, so such a part stays unmarked.
      if (!journal.stored[i] && part.ParseFileText(journal.envelope_texts[i]) && !part.GetDataFile().empty() &&
          SplitPartStored(env_folder, data_folder, part))
        stored.push_back(i);
    }
    if (!stored.empty()) MarkSplitPartsStored(env_folder, journal, stored);
  }
}
