// IpcLoop: the poll loop over endpoint and process watches.
#include "engine/service/ipc/ipc_loop.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "engine/service/ipc/ipc_registry.h"

namespace {

// Adds the process watches of a forked server; returns where they start.
size_t AddProcessWatches(std::vector<pollfd>& fds) {
  const size_t first = fds.size();
  if (!ipc_is_forked_server()) return first;
  for (size_t i = 0; i < ipc_process_watch_count(); ++i) fds.push_back({ipc_process_watch_fd(i), POLLIN, 0});
  return first;
}

void FireProcessWatches(const std::vector<pollfd>& fds, size_t first) {
  for (size_t i = first; i < fds.size(); ++i) {
    // Subtracting first turns a position in fds into a watch index: after 3 endpoint watches,
    // fds[4] is process watch 1.
    if (fds[i].revents != 0) ipc_fire_process_watch(i - first);
  }
}

// poll retried on EINTR with the time left.
int PollFor(std::vector<pollfd>& fds, int timeout_ms) {
  // The end is fixed once, so interruptions do not lengthen the wait: 100 ms interrupted after 40
  // goes on for 60.
  const int64_t deadline = timeout_ms < 0 ? 0 : ipc_now_ms() + timeout_ms;
  for (;;) {
    const int wait = timeout_ms < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, deadline - ipc_now_ms()));
    const int n = ::poll(fds.data(), fds.size(), wait);
    if (n >= 0 || (errno != EINTR && errno != EAGAIN)) return n;
  }
}

int WatchedFd(const IpcEndpoint* endpoint, int kind) {
  return kind == kIpcWatchRead ? endpoint->read_fd : endpoint->write_fd;
}

}  // namespace

int64_t ipc_now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // For example, 2 s and 345678901 ns give 2345.
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void ipc_loop_init(IpcLoop* loop) {
  loop->watches.clear();
  loop->spares.clear();
}

void ipc_loop_free(IpcLoop* loop) { ipc_loop_init(loop); }

void ipc_loop_watch(IpcLoop* loop, IpcEndpoint* endpoint, int kind, IpcWatchHandler handler, void* argument) {
  for (IpcWatch& watch : loop->watches) {
    // Compares the stored descriptor, since the watch's own endpoint may have been freed already.
    if (watch.kind != kind || watch.fd != WatchedFd(endpoint, kind)) continue;
    if (watch.fired) {
      watch.endpoint = endpoint;
      watch.handler = handler;
      watch.argument = argument;
      watch.fired = false;
    }
    return;
  }
  if (!loop->spares.empty()) {
    // Moves a spare node over without an allocation; the assignment below overwrites every field
    // of its former use.
    loop->watches.splice(loop->watches.end(), loop->spares, loop->spares.begin());
  } else {
    loop->watches.emplace_back();
  }
  loop->watches.back() = IpcWatch{kind, endpoint, WatchedFd(endpoint, kind), handler, argument, false};
}

int ipc_loop_run(IpcLoop* loop, int timeout_ms) {
  std::vector<pollfd> fds;
  // Runs parallel to the start of fds. List nodes keep their addresses while handlers append
  // watches, so the pointers stay good.
  std::vector<IpcWatch*> order;
  for (IpcWatch& watch : loop->watches) {
    fds.push_back({watch.fd, static_cast<short>(watch.kind == kIpcWatchRead ? POLLIN : POLLOUT), 0});
    order.push_back(&watch);
  }
  const size_t first_process = AddProcessWatches(fds);
  // With nothing to watch it returns at once, even when asked to wait without limit.
  if (fds.empty()) return kIpcOk;
  const int n = PollFor(fds, timeout_ms);
  if (n < 0) return kIpcSystem;
  if (n == 0) return kIpcOk;
  FireProcessWatches(fds, first_process);
  // Handlers may add watches (appended) or re-arm fired ones; a fired watch
  // that was not armed again leaves the list after the pass.
  for (size_t i = 0; i < order.size(); ++i) {
    if (fds[i].revents == 0) continue;
    // Set before the call: a handler that watches the endpoint again finds the watch fired and
    // clears the flag. Set afterwards, it would undo that and the watch would be removed.
    order[i]->fired = true;
    order[i]->handler(loop, order[i]->endpoint, order[i]->argument);
  }
  for (auto it = loop->watches.begin(); it != loop->watches.end();) {
    // Taken first, because the node may be moved to the spares or erased.
    auto next = std::next(it);
    if (it->fired) {
      if (loop->spares.size() < kIpcMaxSpareWatches) {
        loop->spares.splice(loop->spares.end(), loop->watches, it);
      } else {
        loop->watches.erase(it);
      }
    }
    it = next;
  }
  return kIpcOk;
}

bool ipc_wait_fd(int fd, short events, int timeout_ms) {
  // poll ignores a negative descriptor, so the call would only sit out the time-out.
  if (fd < 0) return false;
  std::vector<pollfd> fds{{fd, events, 0}};
  const size_t first_process = AddProcessWatches(fds);
  const int n = PollFor(fds, timeout_ms);
  if (n <= 0) return false;
  FireProcessWatches(fds, first_process);
  // An error or hang-up also counts as ready; the read or write that follows then meets it.
  return fds[0].revents != 0;
}
