// Held envelopes: stored for an owner envelope whose own change commits
// them, and what recovery does with those a crash left held.
#include <cerrno>
#include <cstdio>

#include "gateway/core/log.h"
#include "gateway/core/strings.h"
#include "gateway/queue/durable_file.h"
#include "gateway/queue/queue.h"

bool CQueue::StoreHeld(CEnvelope& envelope, char state, const std::string& owner_id) {
  const bool owner_named =
      IsQueueId(owner_id.substr(0, kQueueIdLength)) &&
      (owner_id.size() == kQueueIdLength ||
       (owner_id.size() == kQueueIdLength + 1 && (owner_id.back() == static_cast<char>(HeldMark::kDelayNotice) ||
                                                  owner_id.back() == static_cast<char>(HeldMark::kOwnerEnd))));
  if (envelope.IsStored() || envelope.GetState() != esNew || !IsWaitingState(state) || !owner_named) {
    errno = EINVAL;
    return false;
  }
  if (!Admit(envelope.GetId(), esNew, state)) return false;
  envelope.SetState(state);
  return StoreFirst(envelope, esNew, HeldFileName(owner_id, envelope.GetId()), owner_id);
}

// A bare rename: nothing needs a flush, since recovery commits what its
// owner's change says is committed. For the same reason a rename that fails
// is made again later rather than dropped: the owner's mark says the
// envelope was queued, and no analysis makes it again.
bool CQueue::CommitHeld(CEnvelope& envelope, const std::string& owner_id) {
  if (!envelope.IsStored() || !IsWaitingState(envelope.GetState())) return false;
  // Stored under no state's name, it enters its state only now.
  if (!Admit(envelope.GetId(), esNew, envelope.GetState())) return false;
  if (CommitHeldName(envelope, owner_id)) return true;
  const int error = errno;
  if (error == ENOENT) return false;
  KeepUncommittedHeld(envelope, owner_id, error);
  return true;
}

bool CQueue::CommitHeldName(const CEnvelope& envelope, const std::string& owner_id) {
  const std::string id = envelope.GetId();
  const std::string env_folder = EnvFolder();
  const std::string held = env_folder + "/" + HeldFileName(owner_id, id);
  const std::string named = env_folder + "/" + StateFileName(envelope.GetState(), id);
  bool committed;
  int error;
  {
    std::lock_guard guard(NameLock(id));
    committed = RenameNoReplace(held, named);
    error = errno;
  }
  if (!committed) {
    TraceMessage(5, "%s: failed change name from: %s to %s\n", id.c_str(), held.c_str(), named.c_str());
    errno = error;
    return false;
  }
  QueueStep("held-committed");
  TraceMessage(5, "%s:change name from: %s to %s\n", id.c_str(), held.c_str(), named.c_str());
  wakeups_.Notify(envelope.GetState());
  return true;
}

void CQueue::DropHeld(CEnvelope& envelope, const std::string& owner_id) {
  const char state = envelope.GetState();
  if (state == esFinished) return;
  if (!envelope.IsStored()) {
    ChangeEnvelopeState(envelope, esFinished);
    return;
  }
  if (!Admit(envelope.GetId(), esNew, esFinished)) return;
  envelope.SetState(esFinished);
  RemoveFinished(envelope, state, EnvFolder() + "/" + HeldFileName(owner_id, envelope.GetId()));
}

namespace {
enum class OwnerSays { kCommit, kDrop, kNotKnown };
// What the owner's file says of its held envelopes: dropped when it is
// there, can be read, and does not bear the mark; committed when it bears
// it or is gone (it will never be analysed again to make them anew). An
// owner file that cannot be read says nothing yet.
OwnerSays OwnerOfHeld(const CDir& env, const std::string& owner_id, HeldMark mark) {
  for (const char state : kWorkingStates) {
    std::string text;
    if (!ReadWholeFile(env.FilePath(StateFileName(state, owner_id)), text)) {
      if (errno == ENOENT) continue;
      return OwnerSays::kNotKnown;
    }
    CEnvelope owner;
    if (!owner.ParseFileText(text)) return OwnerSays::kCommit;
    switch (mark) {
      case HeldMark::kDelayNotice:
        return owner.IsDelayNoticeSent() ? OwnerSays::kCommit : OwnerSays::kDrop;
      case HeldMark::kOwnerEnd:
        return owner.GetRecipients().empty() ? OwnerSays::kCommit : OwnerSays::kDrop;
      default:
        return owner.NotificationsQueued() ? OwnerSays::kCommit : OwnerSays::kDrop;
    }
  }
  return OwnerSays::kCommit;
}
}  // namespace

// Runs after the interrupted changes are finished, so that an owner has one
// file, the one written last.
void CQueue::ResolveHeldEnvelopes(const std::set<std::string>* only, std::set<std::string>& left, bool give_up) {
  std::vector<std::string> names;
  env_.List(std::string(1, kHeldPrefix), 0, names, false);
  left.clear();
  bool changed = false;
  for (const std::string& name : names) {
    // A report's name has its mark's letter between the two ids.
    const bool report = name.size() == 2 + 2 * kQueueIdLength;
    if ((name.size() != 1 + 2 * kQueueIdLength && !report) || (only && !only->count(name))) continue;
    const std::string owner_id = name.substr(1, kQueueIdLength);
    const std::string id = name.substr(name.size() - kQueueIdLength);
    const HeldMark mark = report ? static_cast<HeldMark>(name[1 + kQueueIdLength]) : HeldMark::kNotifications;
    const OwnerSays owner = OwnerOfHeld(env_, owner_id, mark);
    // The held text gives the state it was stored for; a damaged one is
    // committed all the same, for the scan to set aside with its data.
    std::string text;
    const bool read = ReadWholeFile(env_.FilePath(name), text);
    if (!read && errno == ENOENT) continue;
    if (!give_up && owner != OwnerSays::kDrop && (owner == OwnerSays::kNotKnown || !read)) {
      // Not known yet: the owner waits with it, so that no analysis of the
      // owner makes its notifications anew meanwhile.
      MarkId(held_back_ids_, owner_id, true);
      left.insert(name);
      continue;
    }
    MarkId(held_back_ids_, owner_id, false);
    changed = true;
    if (owner == OwnerSays::kDrop) {
      env_.RemoveFile(name);
      QueueStep("held-dropped");
      continue;
    }
    CEnvelope held;
    const char state = read && held.ParseFileText(text) && IsWaitingState(held.GetState())
                           ? held.GetState()
                           : static_cast<char>(esReadyToSplit);
    if (!Admit(id, esNew, state)) continue;
    if (!RenameNoReplace(env_.FilePath(name), env_.FilePath(StateFileName(state, id)))) {
      LogMessage(kLogError, kLogChannelSystem, "Queue: cannot rename %s to %s: %s", env_.FilePath(name).c_str(),
                 env_.FilePath(StateFileName(state, id)).c_str(), ErrnoText(errno).c_str());
      continue;
    }
    QueueStep("held-committed");
    wakeups_.Notify(state);
  }
  // An owner with another held file still unknown stays kept.
  for (const std::string& name : left) MarkId(held_back_ids_, name.substr(1, kQueueIdLength), true);
  if (changed) SyncPath(env_.GetPath());
}
