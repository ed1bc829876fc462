#pragma once
// The lock that keeps one daemon per queue: "vestra.lock" in the queue's
// own folder, taken before anything in the queue is read or changed.
//
// A second daemon on a live queue would recover envelopes the first one is
// sending (putting them back, removing their data), so the start that finds
// the lock held stops at once. The lock lives in the queue folder itself,
// whatever pid file the start names and also without one (-n): renaming a
// pid file's folder cannot free it. The daemon holds (flock) the queue
// folder's own descriptor while it runs: a name in the folder can be
// removed and made again by the owner user, the folder the daemon holds
// open cannot be, so no file put in place of another frees the queue. It
// holds the lock file too (the owner user's, mode 0600, opened without
// following a link), which says to the administrator what holds the queue.
// The kernel drops both however the daemon ends.
#include <sys/types.h>

#include <string>
#include <vector>

#include "common/unique_fd.h"

inline constexpr char kQueueLockName[] = "vestra.lock";

enum class QueueLockState {
  kHeld,         // this process holds the queue's lock
  kBusy,         // another process holds it: a daemon runs on the queue
  kUnreachable,  // the queue folder cannot be opened (errno)
  kFailed,       // the lock file cannot be made, opened or locked (`why`)
};

// The queue locks this process holds: one per folder it used, kept until it
// ends, since envelopes in flight still finish in a folder a reload left.
class QueueLocks {
 public:
  // Takes the lock of the queue folder, or finds it held by this process
  // already.
  QueueLockState Take(const std::string& queue_path, std::string& why);

 private:
  struct Held {
    dev_t device;
    ino_t inode;
    UniqueFd folder;
    UniqueFd file;
  };
  std::vector<Held> held_;
};
