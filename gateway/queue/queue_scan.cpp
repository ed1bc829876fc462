// The scans of the stages: the envelopes of a state a pass takes, and the
// files it cannot take as envelopes, which go to the corrupt folder, as do
// envelopes whose data a worker found damaged.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include "common/file_open.h"
#include "common/path.h"
#include "gateway/core/clock.h"
#include "gateway/core/log.h"
#include "gateway/core/stats.h"
#include "gateway/core/strings.h"
#include "gateway/queue/durable_file.h"
#include "gateway/queue/queue.h"

namespace {
// The numbered names a file set aside may take when its own is taken.
constexpr int kSetAsideNames = 99;

std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A damaged text may hold any bytes: a report goes only where every address
// stays on one line.
bool PrintableAddresses(const CEnvelope& envelope) {
  const auto printable = [](const std::string& address) {
    return std::all_of(address.begin(), address.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= ' ' && c != '\x7f'; });
  };
  return printable(envelope.GetSender()) &&
         std::all_of(envelope.GetRecipients().begin(), envelope.GetRecipients().end(),
                     [&](const CRecipient& recipient) { return printable(recipient.address); });
}

}  // namespace

// A free name in the corrupt folder: the file's own, or with a number when
// an earlier file of that name was set aside already.
bool CQueue::MoveInto(const std::string& from, const std::string& folder, std::string& target) {
  const std::string name = NameOf(from);
  target = folder + "/" + name;
  for (int n = 1; !RenameNoReplace(from, target); ++n) {
    if (errno != EEXIST || n > kSetAsideNames) return false;
    target = folder + "/" + name + "." + std::to_string(n);
  }
  return true;
}

bool CQueue::Scan(char state, size_t maximum, std::vector<CEnvelope>& list,
                  const std::function<bool(const std::string& id)>& skip,
                  const std::function<bool(const CEnvelope& envelope)>& take) {
  try {
    const bool due_only = state == esToSend;
    if (due_only) next_not_due_ = 0;
    const time_t now = NowSteadyTime();
    CDir env(EnvFolder());
    std::unordered_set<std::string> met;
    size_t taken = 0;
    // Only envelopes taken count: files passed by (skipped, not due, not
    // taken, unreadable) never use up a pass.
    const bool whole = env.Visit(std::string(1, state), [&](const std::string& name) {
      if (skip && skip(name.substr(1))) return true;
      if (IsUnconfirmed(name.substr(1)) || IsHeldBack(name.substr(1))) return true;
      const std::string path = env.FilePath(name);
      std::string text;
      if (!ReadWholeFile(path, text)) {
        PassUnreadable(path, errno, {}, met);
        return true;
      }
      CEnvelope envelope;
      if (!envelope.ReadText(path, text)) {
        PassUnreadable(path, 0, text, met);
        return true;
      }
      if (due_only) {
        time_t first, last, next;
        std::string diagnostic;
        envelope.GetRetryInfo(first, last, next, diagnostic);
        // A last attempt later than now says the clock was set back while
        // the daemon was not running: the wait is over already, or would
        // last the jump longer.
        if (next > now && last <= now) {
          if (next_not_due_ == 0 || next < next_not_due_) next_not_due_ = next;
          return true;
        }
      }
      if (take && !take(envelope)) return true;
      list.push_back(std::move(envelope));
      return maximum == 0 || ++taken < maximum;
    });
    // A file of the state that a pass through the whole folder did not meet
    // unreadable was read after all, or went.
    if (whole) {
      std::erase_if(unreadable_, [&](const auto& entry) { return entry.first[0] == state && !met.count(entry.first); });
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// A file whose text is no stored envelope goes at once: nothing the queue
// writes looks like that, and passing it by would leave it there for good.
// One that cannot be read is said once; it goes only when it stays so for
// kUnreadablePasses passes and kUnreadableMs (a file of another owner, a
// failing disk block): a passing shortage, or a file that went meanwhile,
// never sets a sound envelope aside.
void CQueue::PassUnreadable(const std::string& path, int error, const std::string& text,
                            std::unordered_set<std::string>& met) {
  if (error == ENOENT || IsPassingShortage(error)) return;
  const std::string name = NameOf(path);
  met.insert(name);
  const int64_t now_ms = NowMonotonicMs();
  UnreadableFile& seen = unreadable_.try_emplace(name, UnreadableFile{0, now_ms, false}).first->second;
  const int passes = ++seen.passes;
  if (error != 0) {
    if (passes == 1) {
      LogMessage(kLogError, kLogChannelSystem, "Queue: %s cannot be read: %s.", path.c_str(),
                 OpenErrorText(error).c_str());
    }
    // Passes alone come fast under load: a file a moment out of reach (its
    // owner being changed back, a disk that recovers) must stay so a while.
    if (passes < kUnreadablePasses || now_ms - seen.first_ms < kUnreadableMs) return;
  }
  CEnvelope damaged;
  damaged.ParseFileText(text);
  if (passes == 1 && !damaged.Damage().empty()) {
    LogMessage(kLogError, kLogChannelSystem, "Queue: %s holds %s.", path.c_str(), damaged.Damage().c_str());
  }
  const std::string why = error != 0 ? ErrnoText(error) : std::string();
  if (SetAside(path, error != 0 ? std::string() : damaged.GetDataFile(), why)) unreadable_.erase(name);
}

// The envelope file goes first, then its data file: a crash in between
// leaves a set-aside envelope naming a data file still in the queue, which
// recovery moves after it. No sound envelope loses its data: the file is
// read again under its id's name lock before it moves.
bool CQueue::SetAside(const std::string& path, const std::string& data_file, const std::string& why) {
  const std::string name = NameOf(path);
  const std::string corrupt = CorruptFolderBeside(FolderOf(path));
  // It leaves its state for good, as a finished envelope does.
  if (!Admit(name.substr(1), name[0], esFinished)) return false;
  std::string target;
  std::string text;
  bool read;
  const auto still_damaged = [&] {
    std::string now;
    const bool now_read = ReadWholeFile(path, now);
    if ((!now_read && errno == ENOENT) || (now_read && CEnvelope().ReadText(path, now))) return false;
    // The report below was made from the text read first.
    if (now_read && read && now != text) return false;
    read = now_read;
    text = std::move(now);
    return true;
  };
  {
    std::lock_guard guard(NameLock(name.substr(1)));
    read = false;
    if (!still_damaged()) return false;
  }
  const bool first_read = read;
  if (read) {
    CEnvelope readable;
    readable.ParseFileText(text);
    if (!ReportBeforeSetAside(name, readable, "its envelope file is damaged")) return false;
  }
  {
    std::lock_guard guard(NameLock(name.substr(1)));
    // One that became readable meanwhile owes a report not made yet.
    if (!still_damaged() || read != first_read) return false;
    if (!MoveIntoCorrupt(path, target)) {
      // Said once for the file: the next passes try again quietly.
      if (!std::exchange(unreadable_[name].move_failure_said, true)) {
        LogMessage(kLogError, kLogChannelSystem, "Queue: %s cannot be read and cannot be moved to %s: %s", path.c_str(),
                   corrupt.c_str(), ErrnoText(errno).c_str());
      }
      return false;
    }
  }
  const std::string data_note = !why.empty() ? std::string(" (its data file cannot be told while it cannot be read)")
                                             : MoveDataAside(path, data_file);
  const std::string reason = why.empty() ? std::string() : " (" + why + ")";
  LogMessage(kLogError, kLogChannelSystem, "Queue: %s cannot be read%s; moved to %s%s.", path.c_str(), reason.c_str(),
             target.c_str(), data_note.c_str());
  std::lock_guard guard(set_aside_lock_);
  set_aside_reported_.erase(name);
  return true;
}

void CQueue::SetSetAsideReporter(SetAsideReporter reporter) {
  std::lock_guard guard(set_aside_lock_);
  set_aside_reporter_ = std::move(reporter);
}

bool CQueue::ReportBeforeSetAside(const std::string& name, const CEnvelope& envelope, const std::string& why) {
  if (envelope.GetSender().empty() || (envelope.GetRecipients().empty() && envelope.OwedReports().empty())) return true;
  if (!PrintableAddresses(envelope)) return true;
  SetAsideReporter reporter;
  {
    std::lock_guard guard(set_aside_lock_);
    if (set_aside_reported_.count(name) != 0) return true;
    reporter = set_aside_reporter_;
  }
  if (!reporter) return true;
  if (!reporter(envelope, why)) {
    bool first;
    {
      std::lock_guard guard(set_aside_lock_);
      first = set_aside_waiting_.insert(name).second;
    }
    // Said once: the passes that try again meanwhile are quiet.
    if (first) {
      LogMessage(kLogError, kLogChannelSystem,
                 "Queue: %s: its DSN cannot be made now; the message stays in the queue and is set aside later.",
                 name.c_str());
    }
    return false;
  }
  std::lock_guard guard(set_aside_lock_);
  set_aside_waiting_.erase(name);
  set_aside_reported_.insert(name);
  return true;
}

std::string CQueue::CorruptFolderBeside(const std::string& env_folder) {
  return FolderOf(env_folder) + "/" + kCorruptFolder;
}

bool CQueue::MoveIntoCorrupt(const std::string& path, std::string& target) {
  const std::string env_folder = FolderOf(path);
  const std::string corrupt = CorruptFolderBeside(env_folder);
  if ((mkdir(corrupt.c_str(), 0777) != 0 && errno != EEXIST) || !MoveInto(path, corrupt, target)) return false;
  QueueStep("set-aside");
  SyncPath(corrupt);
  SyncEnvFolder(env_folder);
  QueueStep("set-aside-synced");
  PostStatEvent(StatId::kStoredMessages, -1);
  return true;
}

std::string CQueue::MoveDataAside(const std::string& path, const std::string& data_file) {
  if (!IsQueueId(data_file)) return " (it names no data file)";
  const std::string env_folder = FolderOf(path);
  const std::string corrupt = CorruptFolderBeside(env_folder);
  const std::string msgd = FolderOf(env_folder) + "/msgd";
  std::string data_target;
  if (!MoveInto(msgd + "/" + data_file, corrupt, data_target)) {
    return " (its data file " + data_file + " cannot be moved: " + ErrnoText(errno) + ")";
  }
  QueueStep("data-set-aside");
  SyncPath(corrupt);
  SyncFolder(msgd);
  QueueStep("data-set-aside-synced");
  return ", its data file beside it as " + data_target;
}

// The worker that holds the envelope found its data damaged: the envelope
// is sound, so nothing reads it again; it goes with whatever its data file
// name still holds, so that the administrator finds both side by side.
bool CQueue::SetAsideDamaged(CEnvelope& envelope, const std::string& why) {
  const char state = envelope.GetState();
  if (!envelope.IsStored() || !IsWorkingState(state) || !Admit(envelope.GetId(), state, esFinished)) return false;
  const std::string id = envelope.GetId();
  std::string path;
  GetEnvelopePath(&envelope, path);
  if (HasPendingName(id) && !FinishPending(state, id, path)) return false;
  const std::string data_path = FolderOf(FolderOf(path)) + "/msgd/" + envelope.GetDataFile();
  const std::string name = NameOf(path);
  if (!ReportBeforeSetAside(name, envelope, "its data file " + why)) return false;
  std::string target;
  bool moved;
  {
    std::lock_guard guard(NameLock(id));
    moved = MoveIntoCorrupt(path, target);
  }
  if (!moved) {
    LogMessage(kLogError, kLogChannelSystem,
               "Queue: %s: its data file %s %s, and the envelope cannot be moved to %s: %s", path.c_str(),
               data_path.c_str(), why.c_str(), CorruptFolderBeside(FolderOf(path)).c_str(), ErrnoText(errno).c_str());
    return false;
  }
  ReleaseId(id);
  envelope.SetState(esFinished);
  std::string data_note;
  if (struct stat st; lstat(data_path.c_str(), &st) == 0 || errno != ENOENT) {
    data_note = MoveDataAside(path, envelope.GetDataFile());
  }
  LogMessage(kLogError, kLogChannelSystem, "Queue: %s: its data file %s %s; moved to %s%s.", path.c_str(),
             data_path.c_str(), why.c_str(), target.c_str(), data_note.c_str());
  std::lock_guard guard(set_aside_lock_);
  set_aside_reported_.erase(name);
  return true;
}
