// Held envelopes: stored for an owner envelope whose own change commits
// them, and what recovery does with those a crash left held.
#include <cerrno>
#include <cstdio>

#include "gateway/core/log.h"
#include "gateway/core/strings.h"
#include "gateway/queue/durable_file.h"
#include "gateway/queue/queue.h"

bool CQueue::StoreHeld(CEnvelope& envelope, char state, const std::string& owner_id) {
  if (envelope.IsStored() || envelope.GetState() != esNew || !IsWaitingState(state) || !IsQueueId(owner_id)) {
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
// Whether the owner's file says its held envelopes must be dropped: it is
// there, can be read, and does not bear the mark. An owner that is gone or
// cannot be read will never be analysed again to make them anew.
bool OwnerDropsHeld(const CDir& env, const std::string& owner_id) {
  for (const char state : kWorkingStates) {
    std::string text;
    if (!ReadWholeFile(env.FilePath(StateFileName(state, owner_id)), text)) {
      if (errno == ENOENT) continue;
      return false;
    }
    CEnvelope owner;
    return owner.ParseFileText(text) && !owner.NotificationsQueued();
  }
  return false;
}
}  // namespace

// Runs after the interrupted changes are finished, so that an owner has one
// file, the one written last.
void CQueue::ResolveHeldEnvelopes() {
  std::vector<std::string> names;
  env_.List(std::string(1, kHeldPrefix), 0, names, false);
  for (const std::string& name : names) {
    if (name.size() != 1 + 2 * kQueueIdLength) continue;
    const std::string owner_id = name.substr(1, kQueueIdLength);
    const std::string id = name.substr(1 + kQueueIdLength);
    if (OwnerDropsHeld(env_, owner_id)) {
      env_.RemoveFile(name);
      QueueStep("held-dropped");
      continue;
    }
    // The held text gives the state it was stored for; a damaged one is
    // committed all the same, for the scan to set aside with its data.
    std::string text;
    CEnvelope held;
    const char state =
        ReadWholeFile(env_.FilePath(name), text) && held.ParseFileText(text) && IsWaitingState(held.GetState())
            ? held.GetState()
            : static_cast<char>(esReadyToSplit);
    if (!Admit(id, esNew, state)) continue;
    if (!RenameNoReplace(env_.FilePath(name), env_.FilePath(StateFileName(state, id)))) {
      LogMessage(kLogError, kLogChannelSystem, "Queue: cannot rename %s to %s: %s", env_.FilePath(name).c_str(),
                 env_.FilePath(StateFileName(state, id)).c_str(), ErrnoText(errno).c_str());
      continue;
    }
    QueueStep("held-committed");
  }
  if (!names.empty()) SyncPath(env_.GetPath());
}
