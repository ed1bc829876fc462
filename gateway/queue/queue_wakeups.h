#pragma once
// Wake-ups between queue stages: the manager that serves a queue state
// subscribes an event for it, and whoever makes work for that state (a change
// that puts an envelope in it, a worker of that stage going idle) sets the
// event, so the next pass comes at once instead of at the next paced poll.
// The paced poll stays as the fallback for work only found on disk.
//
// Thread safe; Notify never blocks on anything but the registry's own lock,
// so it may be called with the queue lock held. After Unsubscribe returns,
// the event is never touched again.
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

class CEvent;

class QueueWakeups {
 public:
  void Subscribe(char state, CEvent* event);
  void Unsubscribe(char state, CEvent* event);
  // Sets every event subscribed to the state: an envelope entered it.
  void Notify(char state);
  // The same for a worker of the state's stage gone idle: no new work.
  void NotifyIdle(char state);
  // How many times Notify was called for the state.
  uint64_t Arrivals(char state);

 private:
  void Set(char state);

  std::mutex lock_;
  std::map<char, uint64_t> arrivals_;
  std::vector<std::pair<char, CEvent*>> subscribers_;
};
