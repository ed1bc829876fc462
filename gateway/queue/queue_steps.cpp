// The named steps through which code outside the queue changes states, and
// the changes of held envelopes that failed, which the queue makes again at
// the managers' passes: an envelope whose worker could not hand it on would
// otherwise stay held, in no scan, until the next start.
#include <cerrno>

#include "gateway/core/log.h"
#include "gateway/core/strings.h"
#include "gateway/queue/queue.h"

bool CQueue::Store(CEnvelope& envelope, char state) {
  if (envelope.GetState() != esNew || envelope.IsStored() || !IsWaitingState(state)) {
    errno = EINVAL;
    return false;
  }
  return ChangeEnvelopeState(envelope, state);
}

bool CQueue::Drop(CEnvelope& envelope) {
  if (envelope.GetState() == esFinished) return true;
  return ChangeEnvelopeState(envelope, esFinished);
}

bool CQueue::Claim(CEnvelope& envelope, char held_state) {
  if (!IsClaim(envelope.GetState(), held_state)) {
    errno = EINVAL;
    return false;
  }
  // A claim that counted before its last rename failed is held all the
  // same: the worker's next change finishes the rename first.
  return ChangeEnvelopeState(envelope, held_state) || envelope.GetState() == held_state;
}

std::vector<char> CQueue::Claim(const std::vector<CEnvelope*>& envelopes, char held_state) {
  std::vector<char> claimed = ChangeEnvelopeStates(envelopes, held_state);
  for (size_t i = 0; i < envelopes.size(); ++i) claimed[i] = claimed[i] || envelopes[i]->GetState() == held_state;
  return claimed;
}

std::vector<char> CQueue::SkipCheck(const std::vector<CEnvelope*>& envelopes) {
  // Only envelopes to check skip their check: any other goes nowhere.
  std::vector<CEnvelope*> waiting;
  for (CEnvelope* envelope : envelopes) {
    if (envelope->GetState() == esToCheck) waiting.push_back(envelope);
  }
  const std::vector<char> changed = ChangeEnvelopeStates(waiting, esReadyToSplit);
  const int error = errno;
  std::vector<char> moved(envelopes.size(), 0);
  for (size_t i = 0, next = 0; i < envelopes.size(); ++i) {
    if (next == waiting.size() || envelopes[i] != waiting[next]) continue;
    moved[i] = changed[next++];
    if (!moved[i] && OutOfScans(*envelopes[i])) KeepUnfinished(*envelopes[i], esToCheck, esReadyToSplit, error);
  }
  errno = waiting.size() < envelopes.size() ? EINVAL : error;
  return moved;
}

bool CQueue::HandBack(CEnvelope& envelope) {
  const char held = envelope.GetState();
  return StepFrom(envelope, IsHeldState(held) ? held : static_cast<char>(esNone), WaitingStateOf(held));
}

bool CQueue::Checked(CEnvelope& envelope) {
  return StepFrom(envelope, esChecking, envelope.GetRecipients().empty() ? esFinished : esReadyToSplit);
}

bool CQueue::SendOn(CEnvelope& envelope) { return StepFrom(envelope, esSpliting, esToSend); }

bool CQueue::Requeue(CEnvelope& envelope) { return StepFrom(envelope, esSending, esToSend); }

bool CQueue::Finish(CEnvelope& envelope) { return Step(envelope, esFinished); }

bool CQueue::StepFrom(CEnvelope& envelope, char old_state, char new_state) {
  if (envelope.GetState() != old_state || old_state == esNone) {
    errno = EINVAL;
    return false;
  }
  return Step(envelope, new_state);
}

bool CQueue::Step(CEnvelope& envelope, char new_state) {
  const char old_state = envelope.GetState();
  if (ChangeEnvelopeState(envelope, new_state)) return true;
  const int error = errno;
  // A pair the queue refuses is a fault of the caller, logged as such:
  // making it again would only fail again.
  if (IsAllowedChange(old_state, new_state) && OutOfScans(envelope)) {
    KeepUnfinished(envelope, old_state, new_state, error);
  }
  errno = error;
  return false;
}

bool CQueue::OutOfScans(const CEnvelope& envelope) {
  return envelope.IsStored() && (IsHeldState(envelope.GetState()) || HasPendingName(envelope.GetId()));
}

void CQueue::KeepUnfinished(const CEnvelope& envelope, char old_state, char new_state, int error) {
  LogMessage(kLogError, kLogChannelSystem,
             "Queue: %s cannot go from \"%s\" to \"%s\" (%s); the change is made again at the next passes.",
             envelope.GetId().c_str(), StateName(old_state), StateName(new_state), ErrnoText(error).c_str());
  std::lock_guard guard(unfinished_lock_);
  unfinished_.push_back({envelope, old_state, new_state, {}, 1});
}

void CQueue::KeepUncommittedHeld(const CEnvelope& envelope, const std::string& owner_id, int error) {
  LogMessage(kLogError, kLogChannelSystem,
             "Queue: %s of %s cannot enter the queue (%s); it is committed again at the next passes.",
             envelope.GetId().c_str(), owner_id.c_str(), ErrnoText(error).c_str());
  std::lock_guard guard(unfinished_lock_);
  unfinished_.push_back({envelope, esNone, envelope.GetState(), owner_id, 1});
}

size_t CQueue::UnfinishedChanges() {
  std::lock_guard guard(unfinished_lock_);
  return unfinished_.size();
}

// Each change is made by the one thread that took it out of the list, as a
// held envelope is changed only by its worker.
void CQueue::RetryUnfinished() {
  std::vector<Unfinished> due;
  {
    std::lock_guard guard(unfinished_lock_);
    due.swap(unfinished_);
  }
  std::vector<Unfinished> left;
  for (Unfinished& change : due) {
    ++change.attempts;
    CEnvelope& envelope = change.envelope;
    const std::string id = envelope.GetId();
    bool done;
    if (!change.held_owner.empty()) {
      done = CommitHeldName(envelope, change.held_owner);
    } else if (envelope.GetState() == change.new_state) {
      // Counted, under the pending name.
      std::string path;
      GetEnvelopePath(&envelope, path);
      done = FinishPending(change.new_state, id, path);
      if (done) wakeups_.Notify(change.new_state);
    } else {
      done = ChangeEnvelopeState(envelope, change.new_state) || !OutOfScans(envelope);
    }
    if (!done) {
      left.push_back(std::move(change));
      continue;
    }
    if (!change.held_owner.empty()) {
      LogMessage(kLogNotice, kLogChannelSystem, "Queue: %s of %s entered the queue after %d attempts.", id.c_str(),
                 change.held_owner.c_str(), change.attempts);
    } else {
      LogMessage(kLogNotice, kLogChannelSystem, "Queue: %s went from \"%s\" to \"%s\" after %d attempts.", id.c_str(),
                 StateName(change.old_state), StateName(change.new_state), change.attempts);
    }
  }
  if (left.empty()) return;
  std::lock_guard guard(unfinished_lock_);
  unfinished_.insert(unfinished_.end(), std::make_move_iterator(left.begin()), std::make_move_iterator(left.end()));
}
