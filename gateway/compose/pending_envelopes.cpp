// PendingEnvelopes: an analysis's new envelopes held, then stored together
// or discarded.
#include "gateway/compose/pending_envelopes.h"

#include <cerrno>

#include "gateway/core/log.h"
#include "gateway/queue/queue.h"

void PendingEnvelopes::Add(std::unique_ptr<CEnvelope> envelope, bool serves_recipients) {
  held_.push_back({std::move(envelope), serves_recipients});
}

bool PendingEnvelopes::StoreNotifications(const std::string& owner_id) {
  owner_id_ = owner_id;
  for (Held& held : held_) {
    if (held.serves_recipients) continue;
    if (!queue_->StoreHeld(*held.envelope, esReadyToSplit, owner_id)) {
      if (error_ == 0) error_ = errno;
      Discard();
      return false;
    }
  }
  return true;
}

bool PendingEnvelopes::Commit(std::vector<std::string>& unserved, bool& notification_lost) {
  bool ok = true;
  notification_lost = false;
  for (Held& held : held_) {
    // A notification stored held enters the queue now, or at a later pass
    // of the queue: its owner's mark says it was queued.
    if (StoredHeld(held) ? queue_->CommitHeld(*held.envelope, owner_id_)
                         : queue_->Store(*held.envelope, esReadyToSplit)) {
      continue;
    }
    if (error_ == 0) error_ = errno;
    ok = false;
    if (held.serves_recipients) {
      for (const std::string& address : held.envelope->GetRecipientAddresses()) unserved.push_back(address);
    } else {
      notification_lost = true;
    }
    // A never-stored envelope dropped takes its data file with it.
    if (StoredHeld(held)) {
      queue_->DropHeld(*held.envelope, owner_id_);
    } else {
      DropUnstored(held);
    }
  }
  held_.clear();
  owner_id_.clear();
  return ok;
}

void PendingEnvelopes::DropUnstored(Held& held) {
  if (!queue_->Drop(*held.envelope)) {
    TraceMessage(5, "%s: taken before it could be dropped\n", held.envelope->GetId().c_str());
  }
}

void PendingEnvelopes::Discard() {
  for (Held& held : held_) {
    if (StoredHeld(held)) {
      queue_->DropHeld(*held.envelope, owner_id_);
    } else if (!held.envelope->IsStored()) {
      DropUnstored(held);
    }
  }
  held_.clear();
  owner_id_.clear();
}

bool PendingEnvelopes::HoldsNotifications() const {
  for (const Held& held : held_) {
    if (!held.serves_recipients) return true;
  }
  return false;
}
