// Start-up recovery of the queue.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <set>

#include "gateway/core/clock.h"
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
// Any envelope file at all, whatever its state, protects the data file it
// names, and a split journal the data files of its source and of every new
// envelope it holds (stored yet or not). A data file is an orphan only when
// every envelope file and journal was read and none names it: one that
// cannot be read now (an I/O error, an interrupted call, a shortage) may be
// the only thing that names a data file, so the pass stops there, moving
// nothing, and is made again later. A data file that an envelope set aside
// in the corrupt folder names follows it there (its move was cut short, or
// it was set aside before data files went along). An envelope file, journal
// or set-aside file that was read but whose data files cannot be told
// (damaged, or naming none), and a set-aside file that cannot be read, may
// be the only thing that pointed at a data file the queue accepted: the
// data files nothing names that were written no later than it go to the
// corrupt folder too, instead of being removed. Nothing accepted is ever
// removed here.
bool CQueue::RemoveOrphanDataFiles(const std::set<std::string>* only, std::set<std::string>* listed) {
  const CDir env(EnvFolder()), msgd(MsgdFolder());
  std::vector<std::string> envelopes, data_files;
  if (!AllNames(env.GetPath(), envelopes) || !AllNames(msgd.GetPath(), data_files)) return false;
  if (listed) listed->insert(data_files.begin(), data_files.end());
  const std::string corrupt = CorruptFolderBeside(env.GetPath());
  std::vector<std::string> set_aside;
  if ((access(corrupt.c_str(), F_OK) == 0 || errno != ENOENT) && !AllNames(corrupt, set_aside)) return false;
  std::set<std::string> named, follow;
  UnknownData unknown;
  for (const auto& name : envelopes) {
    // A work file's data is a new file, or is named by its id's file too.
    if (name[0] == kWorkPrefix) continue;
    const std::string path = env.FilePath(name);
    std::string text;
    if (!ReadWholeFile(path, text)) {
      // Gone at the start: nothing runs that could have renamed it.
      if (errno == ENOENT && !only) continue;
      const int error = errno;
      if (!only) {
        LogMessage(kLogError, kLogChannelSystem,
                   "Queue: %s cannot be read now (%s); no data file is taken for an orphan until it can be.",
                   path.c_str(), ErrnoText(error).c_str());
      }
      QueueStep("orphan-pass-stopped");
      return false;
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
    if (ReadWholeFile(path, text)) {
      envelope.ParseFileText(text);
    } else if (IsPassingShortage(errno)) {
      return false;
    }
    if (IsQueueId(envelope.GetDataFile()))
      follow.insert(envelope.GetDataFile());
    else
      unknown.Add(path);
  }
  bool removed = false, moved = false;
  for (const auto& name : data_files) {
    if (!IsQueueId(name) || named.count(name) || (only && !only->count(name))) continue;
    const std::string path = msgd.FilePath(name);
    if (follow.count(name) || unknown.MayBeTheirs(path)) {
      std::string target;
      if (mkdir(corrupt.c_str(), 0777) != 0 && errno != EEXIST) continue;
      if (!MoveInto(path, corrupt, target)) {
        if (errno == ENOENT) continue;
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
    removed = CDir(msgd).RemoveFile(name) || removed;
    QueueStep("orphan-removed");
  }
  if (moved) SyncPath(corrupt);
  if (removed || moved) SyncPath(msgd.GetPath());
  return true;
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

void CQueue::PutBackHeldStates(const std::set<std::string>* only, std::set<std::string>& left) {
  for (const char held : {esChecking, esSpliting, esSending}) {
    std::vector<CEnvelope> envelopes;
    Scan(held, 0, envelopes, [&](const std::string& id) { return only && !only->count(StateFileName(held, id)); });
    for (auto& envelope : envelopes) {
      // A split that counted is finished, never made again: its source
      // stays held until the split manager has stored every new envelope.
      if (held == esSpliting && env_.FileExists(SplitJournalName(envelope.GetId()))) continue;
      ChangeEnvelopeState(envelope, WaitingStateOf(held));
    }
  }
  // What is still in a held state was not read, or is kept from the scans
  // (a split's source waits for its journal, not for this).
  std::vector<std::string> names;
  for (const char held : {esChecking, esSpliting, esSending}) env_.List(std::string(1, held), 0, names, false);
  left.clear();
  for (const std::string& name : names) {
    if (only && !only->count(name)) continue;
    if (name[0] == esSpliting && env_.FileExists(SplitJournalName(name.substr(1)))) continue;
    left.insert(name);
  }
}

void CQueue::Recover() {
  try {
    // Envelopes put in the folder since it was opened (the parts of an
    // interrupted split) have ids that new envelopes must not take.
    TakeFolderIds();
    FinishInterruptedChanges();
    RecoveryLeft left;
    left.env_folder = env_.GetPath();
    ResolveHeldEnvelopes(nullptr, left.held_files, false);
    MarkStoredSplitParts(env_.GetPath(), msgd_.GetPath());
    left.orphans = !RemoveOrphanDataFiles(nullptr, &left.data_files);
    if (!left.orphans) left.data_files.clear();
    RemoveSpareDataFiles();
    // Counted before the scans below, which take the unreadable files they
    // set aside out of the count.
    std::vector<std::string> names;
    env_.List("*", 0, names, false);
    const auto stored = std::count_if(
        names.begin(), names.end(), [](const std::string& name) { return StateOfFileName(name, kIdLength) != esNone; });
    PostStatEvent(StatId::kStoredMessages, static_cast<int>(stored));
    PutBackHeldStates(nullptr, left.held_states);
    left.first_ms = NowMonotonicMs();
    left.next_ms = left.first_ms + kRecoveryRetryMs;
    std::lock_guard guard(recovery_left_lock_);
    recovery_left_ = std::move(left);
  } catch (...) {
    // Recovery never stops the start; what cannot be changed keeps its file.
  }
}

// Made under the queue lock, as the scans: the held files and envelopes of
// a held state it takes are those the start left, which no worker holds.
void CQueue::RetryRecovery() {
  std::unique_lock scans(lock_, std::try_to_lock);
  std::unique_lock guard(recovery_left_lock_, std::try_to_lock);
  if (!scans.owns_lock() || !guard.owns_lock()) return;
  RecoveryLeft& left = recovery_left_;
  if (!left.orphans && left.held_states.empty() && left.held_files.empty()) return;
  const int64_t now_ms = NowMonotonicMs();
  if (now_ms < left.next_ms) return;
  left.next_ms = now_ms + kRecoveryRetryMs;
  // A reload moved the queue: the next start of that folder recovers it.
  if (EnvFolder() != left.env_folder) {
    for (const std::string& name : left.held_files) MarkId(held_back_ids_, name.substr(1, kIdLength), false);
    left = RecoveryLeft();
    return;
  }
  try {
    ++left.attempts;
    // A file that stays out of reach a while is taken as one that cannot be
    // read, as the scans take theirs.
    const bool give_up = left.attempts >= kUnreadablePasses && now_ms - left.first_ms >= kUnreadableMs;
    if (!left.held_files.empty()) {
      const std::set<std::string> only = left.held_files;
      ResolveHeldEnvelopes(&only, left.held_files, give_up);
    }
    if (!left.held_states.empty()) {
      const std::set<std::string> only = left.held_states;
      PutBackHeldStates(&only, left.held_states);
    }
    if (left.orphans && RemoveOrphanDataFiles(&left.data_files, nullptr)) {
      left.orphans = false;
      left.data_files.clear();
      QueueStep("orphan-pass-made");
    }
  } catch (...) {
    // Made again at a later pass.
  }
}
