/*
 * Writes, reads and removes the record that makes a split into several envelopes count as one
 * step, and finishes at startup the splits that a crash interrupted. CommitSplitJournal formats a
 * journal, flushes it under a work name and renames it into place. RecoverSplits later lists the
 * journals still present, and each is parsed and replayed: missing envelope files are stored, then
 * the source's files go, then the journal. The folder is synced between these stages, so a crash
 * at one of them leaves a journal that can be replayed again.
 */
#include "gateway/daemon/split_journal.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <set>

#include "gateway/core/log.h"
#include "gateway/queue/durable_file.h"

namespace {
constexpr char kEnvFolder[] = "/env";
constexpr char kDataFolder[] = "/msgd";

std::string JournalName(const std::string& source_id) { return std::string(1, kSplitJournalPrefix) + source_id; }

// Takes one line off the front of text, without its newline: "12\nabc" gives "12" and leaves
// "abc". A last line without a newline counts as missing, and then both arguments stay as they
// were.
bool ReadLine(std::string_view& text, std::string_view& line) {
  const size_t end = text.find('\n');
  if (end == std::string_view::npos) return false;
  line = text.substr(0, end);
  text.remove_prefix(end + 1);
  return true;
}

// The data file names that the envelope files of the folder name.
std::set<std::string> NamedDataFiles(const std::string& env_folder) {
  std::set<std::string> named;
  std::error_code error;
  for (std::filesystem::directory_iterator it(env_folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Only names that start with a state digit are envelope files; this passes by work files (~),
    // journals (=) and the + names.
    if (name.empty() || name[0] < '1' || name[0] > '6') continue;
    std::string text;
    CEnvelope envelope;
    if (ReadWholeFile(it->path().string(), text) && envelope.ParseFileText(text)) named.insert(envelope.GetDataFile());
  }
  return named;
}

// Writes an envelope file under a work name and renames it into place.
bool StoreEnvelopeText(const std::string& env_folder, const CEnvelope& envelope) {
  const std::string name = std::string(1, envelope.GetState()) + envelope.GetId();
  const std::string work = env_folder + "/~" + name;
  if (!WriteFileDurably(work, envelope.FileText())) return false;
  if (rename(work.c_str(), (env_folder + "/" + name).c_str()) != 0) {
    unlink(work.c_str());
    return false;
  }
  return true;
}

void FinishJournal(const std::string& queue_path, const std::string& journal_path) {
  const std::string env_folder = queue_path + kEnvFolder;
  std::string text;
  SplitJournal journal;
  if (!ReadWholeFile(journal_path, text) || !ParseSplitJournal(text, journal)) {
    LogMessage(kLogError, kLogChannelSession, "SPLIT: Unreadable split journal %s left in place.",
               journal_path.c_str());
    return;
  }
  const std::set<std::string> named = NamedDataFiles(env_folder);
  bool complete = true;
  for (const std::string& envelope_text : journal.envelope_texts) {
    CEnvelope envelope;
    if (!envelope.ParseFileText(envelope_text)) continue;
    // An envelope file already names this data file, so the part was stored before the
    // interruption; storing it again would deliver it twice.
    if (named.count(envelope.GetDataFile())) continue;
    if (access((queue_path + kDataFolder + "/" + envelope.GetDataFile()).c_str(), F_OK) != 0) continue;
    // The store comes first in the expression, so the remaining envelopes are still tried after
    // one has failed.
    complete = StoreEnvelopeText(env_folder, envelope) && complete;
  }
  // The new names must be on disk before the source goes, or a crash could leave neither.
  SyncPath(env_folder);
  if (!complete) return;  // tried again at the next start
  // The journal does not say which state the source was in, so every state is tried and a missing
  // file is ignored.
  for (char state = '1'; state <= '6'; ++state) {
    unlink((env_folder + "/" + state + journal.source_id).c_str());
    unlink((env_folder + "/+" + state + journal.source_id).c_str());
  }
  SyncPath(env_folder);
  if (!journal.source_data_file.empty() && !named.count(journal.source_data_file))
    unlink((queue_path + kDataFolder + "/" + journal.source_data_file).c_str());
  // The journal goes last: until then an interrupted replay can start over from it.
  unlink(journal_path.c_str());
  SyncPath(env_folder);
  LogMessage(kLogMessage, kLogChannelSession, "%s: SPLIT: Interrupted split finished.", journal.source_id.c_str());
}
}  // namespace

// The length counts bytes and no newline follows the text, so an envelope may itself hold
// newlines. Source "A", data file "d" and the text "x\ny" give "A\nd\n3\nx\ny".
std::string FormatSplitJournal(const SplitJournal& journal) {
  std::string text = journal.source_id + "\n" + journal.source_data_file + "\n";
  for (const std::string& envelope : journal.envelope_texts) {
    text += std::to_string(envelope.size()) + "\n";
    text += envelope;
  }
  return text;
}

// An empty source id is refused, an empty data file name is not, and at least one envelope is
// required. On false, journal may be partly filled.
bool ParseSplitJournal(std::string_view text, SplitJournal& journal) {
  journal = SplitJournal();
  std::string_view line;
  if (!ReadLine(text, line) || line.empty()) return false;
  journal.source_id = line;
  if (!ReadLine(text, line)) return false;
  journal.source_data_file = line;
  while (!text.empty()) {
    if (!ReadLine(text, line)) return false;
    size_t length = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), length);
    // The whole line must be a number that fits the bytes left, so a cut-off journal is refused:
    // "5\nabc" asks for 5 bytes where 3 remain.
    if (error != std::errc() || end != line.data() + line.size() || line.empty() || length > text.size()) return false;
    journal.envelope_texts.emplace_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return !journal.envelope_texts.empty();
}

bool CommitSplitJournal(const std::string& env_folder, const SplitJournal& journal) {
  const std::string name = JournalName(journal.source_id);
  // For source "A1" the work name is "~=A1"; RecoverSplits looks for a leading "=", so a journal
  // that was never renamed is not replayed.
  const std::string work = env_folder + "/~" + name;
  if (!WriteFileDurably(work, FormatSplitJournal(journal))) return false;
  QueueStep("split-journal-written");
  if (rename(work.c_str(), (env_folder + "/" + name).c_str()) != 0) {
    unlink(work.c_str());
    return false;
  }
  QueueStep("split-committed");
  SyncPath(env_folder);
  QueueStep("split-committed-synced");
  return true;
}

bool RemoveSplitJournal(const std::string& env_folder, const std::string& source_id) {
  // A journal that is already gone counts as removed, so a repeated call succeeds.
  const bool removed = unlink((env_folder + "/" + JournalName(source_id)).c_str()) == 0 || errno == ENOENT;
  QueueStep("split-journal-removed");
  SyncPath(env_folder);
  return removed;
}

void RecoverSplits(const std::string& queue_path) {
  const std::string env_folder = queue_path + kEnvFolder;
  std::vector<std::string> journals;
  std::error_code error;
  for (std::filesystem::directory_iterator it(env_folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 1 && name[0] == kSplitJournalPrefix) journals.push_back(it->path().string());
  }
  // Replayed only after the listing is complete, because finishing a journal adds and removes
  // files in the folder being listed.
  for (const std::string& path : journals) FinishJournal(queue_path, path);
}
