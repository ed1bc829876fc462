#pragma once
// Envelopes an analysis makes (processed copies, notifications), held with
// their data files written until the analysis of the received envelope has
// finished. They enter the queue together, or not at all, so that a retried
// analysis never sends anything twice. A data file that is never committed is
// removed; after a crash the queue's recovery removes it as an orphan.
//
// The notifications are stored held before the received envelope is marked
// (its mark says they were queued, so that an analysis made again after a
// crash makes none): the mark commits them, at once or, after a crash, at
// the queue's recovery. A crash before the mark drops them, and the analysis
// made again makes them again: a notification is never lost, and goes twice
// only when one of them could not be committed (Commit).
#include <memory>
#include <string>
#include <vector>

#include "gateway/queue/envelope.h"

class CQueue;

class PendingEnvelopes {
 public:
  explicit PendingEnvelopes(CQueue* queue) : queue_(queue) {}
  ~PendingEnvelopes() { Discard(); }
  PendingEnvelopes(const PendingEnvelopes&) = delete;
  PendingEnvelopes& operator=(const PendingEnvelopes&) = delete;

  // Takes an envelope whose data file is complete and that was never stored.
  // A processed copy serves its recipients in place of the received message;
  // a notification serves nobody.
  void Add(std::unique_ptr<CEnvelope> envelope, bool serves_recipients);
  // Stores each notification held for the received envelope `owner_id`
  // (CQueue::StoreHeld); false, with those stored dropped again, when one
  // could not be.
  bool StoreNotifications(const std::string& owner_id);
  // Stores each held envelope in esReadyToSplit, in the order added (commits
  // the notifications stored held: one whose rename fails the queue renames
  // later, so it counts as stored); false when one could not be stored (its
  // data file is removed). The recipients of processed copies that could not
  // be stored are appended to unserved; notification_lost tells whether a
  // notification could not be stored.
  bool Commit(std::vector<std::string>& unserved, bool& notification_lost);
  // Removes every held envelope with its data file.
  void Discard();
  bool Empty() const { return held_.empty(); }
  // errno of the first store that failed, 0 while none did.
  int Error() const { return error_; }
  // Some held envelope is a notification.
  bool HoldsNotifications() const;

 private:
  struct Held {
    std::unique_ptr<CEnvelope> envelope;
    bool serves_recipients;
  };
  // Stored under a held name: a notification after StoreNotifications.
  bool StoredHeld(const Held& held) const { return !owner_id_.empty() && !held.serves_recipients; }
  // Drops an envelope that was never stored, with its data file.
  void DropUnstored(Held& held);

  CQueue* queue_;  // not owned
  std::vector<Held> held_;
  // The received envelope the notifications are stored held for; empty
  // before StoreNotifications.
  std::string owner_id_;
  int error_ = 0;
};
