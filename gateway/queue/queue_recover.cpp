// Start-up recovery of the queue.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "gateway/core/log.h"
#include "gateway/core/stats.h"
#include "gateway/core/strings.h"
#include "gateway/queue/durable_file.h"
#include "gateway/queue/queue.h"
#include "gateway/queue/split_journal.h"
#include "common/path.h"

namespace {
constexpr size_t kIdLength = kQueueIdLength;

// How late in its way through the stages an envelope file of this state
// is: an envelope only ever goes back within its stage (a worker gives it
// back to the waiting state), so of two files of one id the later stage's
// is the newer, and within a stage the waiting state's.
int Lateness(char state) {
  switch (state) {
    case esChecking:
      return 0;
    case esToCheck:
      return 1;
    case esSpliting:
      return 2;
    case esReadyToSplit:
      return 3;
    case esSending:
      return 4;
    case esToSend:
      return 5;
    default:
      return -1;
  }
}

// A name the queue gives data files: an id's length and letters.
bool IsDataFileName(const std::string& name) {
  return name.size() == kIdLength && name.find_first_not_of(kQueueIdAlphabet) == std::string::npos;
}

// Every file name in a folder (false when it cannot be read to the end).
bool AllNames(const std::string& folder, std::vector<std::string>& names) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  return !error;
}
}  // namespace

// A crash during reception, or between the removal of an envelope file and
// that of its data file, leaves a data file nothing points at. Any envelope
// file at all, readable or not and whatever its state, protects the data
// file it names, and a split journal the data files of its source and of
// every new envelope it holds (stored yet or not); if one cannot be read,
// nothing is removed.
void CQueue::RemoveOrphanDataFiles() {
  std::vector<std::string> envelopes, data_files;
  if (!AllNames(env_.GetPath(), envelopes) || !AllNames(msgd_.GetPath(), data_files)) return;
  // Envelope files set aside as unreadable keep the data files they still
  // name.
  const std::string corrupt = FolderOf(env_.GetPath()) + "/" + kCorruptFolder;
  std::vector<std::string> set_aside;
  if (env_.Access(corrupt) && !AllNames(corrupt, set_aside)) return;
  for (auto& name : envelopes) name = env_.FilePath(name);
  for (const auto& name : set_aside) envelopes.push_back(corrupt + "/" + name);
  std::set<std::string> named;
  for (const auto& path : envelopes) {
    const std::string name = path.substr(path.rfind('/') + 1);
    std::string text;
    if (!ReadWholeFile(path, text)) return;
    if (name[0] == kSplitJournalPrefix) {
      SplitJournal journal;
      std::vector<std::string> files;
      if (!ParseSplitJournal(text, journal) || !SplitJournalDataFiles(journal, files)) return;
      named.insert(files.begin(), files.end());
      continue;
    }
    CEnvelope envelope;
    envelope.ParseFileText(text);
    named.insert(envelope.GetDataFile());
  }
  bool removed = false;
  for (const auto& name : data_files) {
    if (!IsDataFileName(name) || named.count(name)) continue;
    removed = msgd_.RemoveFile(name) || removed;
    QueueStep("orphan-removed");
  }
  if (removed) SyncPath(msgd_.GetPath());
}

// A crash can leave work files (never committed: they go) and pending files
// (committed: they replace whatever other state file their id still has).
void CQueue::FinishInterruptedChanges() {
  std::vector<std::string> names;
  env_.List(std::string(1, kWorkPrefix), 0, names, false);
  for (const auto& name : names) {
    env_.RemoveFile(name);
    QueueStep("work-dropped");
  }
  names.clear();

  env_.List(std::string(1, kPendingPrefix), 0, names, false);
  for (const auto& name : names) {
    if (StateOfFileName(name.substr(1), kIdLength) == esNone) continue;
    const std::string id = name.substr(2);
    for (const char state : kWorkingStates) {
      if (env_.FileExists(StateFileName(state, id))) {
        env_.RemoveFile(StateFileName(state, id));
        QueueStep("superseded-removed");
      }
    }
    SyncPath(env_.GetPath());
    // A pending file left where it is stays out of every scan until the
    // next start tries again: say so.
    if (rename(env_.FilePath(name).c_str(), env_.FilePath(name.substr(1)).c_str()) != 0)
      LogMessage(kLogError, kLogChannelSystem, "Queue: cannot rename %s to %s: %s", env_.FilePath(name).c_str(),
                 env_.FilePath(name.substr(1)).c_str(), ErrnoText(errno).c_str());
    QueueStep("pending-renamed");
  }

  // A worker's change into a waiting state does not flush the folder
  // between removing its old name and giving the new one, and claims and
  // unchanged hand-ons are bare renames, so a power cut can leave an older
  // file of the id beside the newer one (any later claim included): only
  // the newest stays.
  names.clear();
  env_.List("*", 0, names, false);
  std::map<std::string, char> newest;
  // Only names of a working state: a split's journal ("=" and the id)
  // shares the folder and must stay for the split's own recovery.
  const auto is_state_name = [](const std::string& name) { return StateOfFileName(name, kIdLength) != esNone; };
  for (const auto& name : names) {
    if (!is_state_name(name)) continue;
    auto [it, added] = newest.emplace(name.substr(1), name[0]);
    if (!added && Lateness(name[0]) > Lateness(it->second)) it->second = name[0];
  }
  for (const auto& name : names) {
    if (!is_state_name(name) || newest[name.substr(1)] == name[0]) continue;
    env_.RemoveFile(name);
    QueueStep("superseded-removed");
  }
  SyncPath(env_.GetPath());
}

// Spare data files a crash left behind hold nothing worth keeping.
void CQueue::RemoveSpareDataFiles() {
  std::vector<std::string> names;
  msgd_.List(std::string(1, kWorkPrefix), 0, names, false);
  for (const auto& name : names) msgd_.RemoveFile(name);
}

void CQueue::Recover() {
  try {
    // Envelopes put in the folder since it was opened (the parts of an
    // interrupted split) have ids that new envelopes must not take.
    TakeFolderIds();
    FinishInterruptedChanges();
    MarkStoredSplitParts(env_.GetPath(), msgd_.GetPath());
    RemoveOrphanDataFiles();
    RemoveSpareDataFiles();
    // Counted before the scans below, which take the unreadable files they
    // set aside out of the count.
    std::vector<std::string> names;
    env_.List("*", 0, names, false);
    const auto stored = std::count_if(
        names.begin(), names.end(), [](const std::string& name) { return StateOfFileName(name, kIdLength) != esNone; });
    PostStatEvent(StatId::kStoredMessages, static_cast<int>(stored));
    for (const char held : {esChecking, esSpliting, esSending}) {
      std::vector<CEnvelope> envelopes;
      Scan(held, 0, envelopes);
      for (auto& envelope : envelopes) {
        // A split that counted is finished, never made again: its source
        // stays held until the split manager has stored every new envelope.
        if (held == esSpliting && env_.FileExists(SplitJournalName(envelope.GetId()))) continue;
        ChangeEnvelopeState(envelope, WaitingStateOf(held));
      }
    }
  } catch (...) {
    // Recovery never stops the start; what cannot be changed keeps its file.
  }
}
