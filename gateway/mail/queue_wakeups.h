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
#include <mutex>
#include <utility>
#include <vector>

class CEvent;

class QueueWakeups {
 public:
  void Subscribe(char state, CEvent* event);
  void Unsubscribe(char state, CEvent* event);
  // Sets every event subscribed to the state.
  void Notify(char state);

 private:
  std::mutex lock_;
  std::vector<std::pair<char, CEvent*>> subscribers_;
};
