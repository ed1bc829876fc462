// Start-up recovery of the queue.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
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

// Every file name in a folder (false when it cannot be read to the end).
bool AllNames(const std::string& folder, std::vector<std::string>& names) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  return !error;
}

// The modification time of a file; false when it cannot be had.
bool ModifiedAt(const std::string& path, timespec& at) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  at = info.st_mtim;
  return true;
}

bool NotLater(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

// The latest modification time among envelope files whose data file cannot
// be told: a data file written no later than one of them may be its data.
class UnknownData {
 public:
  void Add(const std::string& path) {
    timespec at{};
    // No time at all: every data file may be its data.
    if (!ModifiedAt(path, at)) at = {std::numeric_limits<time_t>::max(), 0};
    if (!any_ || NotLater(latest_, at)) latest_ = at;
    any_ = true;
  }
  bool MayBeTheirs(const std::string& data_path) const {
    timespec at{};
    return any_ && (!ModifiedAt(data_path, at) || NotLater(at, latest_));
  }

 private:
  bool any_ = false;
  timespec latest_{};
};

// A data file set aside beside its envelope keeps its name, or takes a
// numbered one (".1") when that was taken.
bool IsSetAsideDataName(const std::string& name) { return IsQueueId(name.substr(0, name.find('.'))); }
}  // namespace

// A crash during reception, or between the removal of an envelope file and
// that of its data file, leaves a data file nothing points at: it goes.
// Any envelope file at all, readable or not and whatever its state, protects
// the data file it names, and a split journal the data files of its source
// and of every new envelope it holds (stored yet or not). A data file that
// an envelope set aside in the corrupt folder names follows it there (its
// move was cut short, or it was set aside before data files went along). An
// envelope file or journal whose data files cannot be told (it cannot be
// read, or names none) may be the only thing that pointed at a data file the
// queue accepted: the data files nothing names that were written no later
// than it go to the corrupt folder too, instead of being removed; the pass
// goes on past it. Out of descriptors or memory it stops, removing nothing.
// Nothing accepted is ever removed here.
void CQueue::RemoveOrphanDataFiles() {
  std::vector<std::string> envelopes, data_files;
  if (!AllNames(env_.GetPath(), envelopes) || !AllNames(msgd_.GetPath(), data_files)) return;
  const std::string corrupt = FolderOf(env_.GetPath()) + "/" + kCorruptFolder;
  std::vector<std::string> set_aside;
  if (env_.Access(corrupt) && !AllNames(corrupt, set_aside)) return;
  std::set<std::string> named, follow;
  UnknownData unknown;
  for (const auto& name : envelopes) {
    const std::string path = env_.FilePath(name);
    std::string text;
    if (!ReadWholeFile(path, text)) {
      if (IsPassingShortage(errno)) return;
      if (errno != ENOENT) unknown.Add(path);
      continue;
    }
    if (name[0] == kSplitJournalPrefix) {
      SplitJournal journal;
      std::vector<std::string> files;
      if (ParseSplitJournal(text, journal) && SplitJournalDataFiles(journal, files)) {
        named.insert(files.begin(), files.end());
      } else {
        unknown.Add(path);
      }
      continue;
    }
    CEnvelope envelope;
    envelope.ParseFileText(text);
    if (IsQueueId(envelope.GetDataFile()))
      named.insert(envelope.GetDataFile());
    else
      unknown.Add(path);
  }
  for (const auto& name : set_aside) {
    if (IsSetAsideDataName(name)) continue;
    const std::string path = corrupt + "/" + name;
    std::string text;
    CEnvelope envelope;
    if (ReadWholeFile(path, text)) envelope.ParseFileText(text);
    if (IsQueueId(envelope.GetDataFile()))
      follow.insert(envelope.GetDataFile());
    else
      unknown.Add(path);
  }
  bool removed = false, moved = false;
  for (const auto& name : data_files) {
    if (!IsQueueId(name) || named.count(name)) continue;
    const std::string path = msgd_.FilePath(name);
    if (follow.count(name) || unknown.MayBeTheirs(path)) {
      std::string target;
      if (mkdir(corrupt.c_str(), 0777) != 0 && errno != EEXIST) continue;
      if (!MoveInto(path, corrupt, target)) {
        LogMessage(kLogError, kLogChannelSystem, "Queue: cannot move data file %s to %s: %s", path.c_str(),
                   corrupt.c_str(), ErrnoText(errno).c_str());
        continue;
      }
      LogMessage(kLogError, kLogChannelSystem, "Queue: data file %s %s; moved to %s.", path.c_str(),
                 follow.count(name) ? "belongs to an envelope set aside" : "is named by no envelope that can be read",
                 target.c_str());
      moved = true;
      QueueStep("orphan-set-aside");
      continue;
    }
    removed = msgd_.RemoveFile(name) || removed;
    QueueStep("orphan-removed");
  }
  if (moved) SyncPath(corrupt);
  if (removed || moved) SyncPath(msgd_.GetPath());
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
    ResolveHeldEnvelopes();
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
