// ControlArrivals: the inotify watch on the control folder and the order of
// the files it reports.
#include "gateway/daemon/control_arrivals.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
// A file dropped in place or moved into the folder; IN_Q_OVERFLOW comes
// without asking.
constexpr uint32_t kArrivalEvents = IN_CREATE | IN_MOVED_TO;
constexpr size_t kEventBuffer = 16 * 1024;
}  // namespace

ControlArrivals::ControlArrivals(std::function<bool(const std::string&)> tracked)
    : tracked_(std::move(tracked)), inotify_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

void ControlArrivals::Watch(const std::string& folder) {
  if (!inotify_.ok()) return;
  // The same folder gives the same watch back; a folder replaced under
  // the same path gets a new one, and the old one ends by itself.
  const int watch = inotify_add_watch(inotify_.get(), folder.c_str(), kArrivalEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
  if (watch_ >= 0 && watch != watch_ && folder != folder_) inotify_rm_watch(inotify_.get(), watch_);
  if (watch != watch_) arrivals_.clear();
  watch_ = watch;
  folder_ = folder;
}

void ControlArrivals::Take() {
  if (!inotify_.ok()) return;
  alignas(inotify_event) char buffer[kEventBuffer];
  for (;;) {
    const ssize_t got = read(inotify_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    for (ssize_t at = 0; at < got;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      if (event.mask & IN_Q_OVERFLOW) {
        // Some arrivals are lost: none of the numbers says the whole order.
        arrivals_.clear();
        continue;
      }
      if (event.wd != watch_ || event.len == 0 || !(event.mask & kArrivalEvents)) continue;
      const std::string entry(name, strnlen(name, event.len));
      if (tracked_(entry)) arrivals_[entry] = next_++;
    }
  }
}

std::optional<uint64_t> ControlArrivals::Arrival(const std::string& name) const {
  const auto found = arrivals_.find(name);
  if (found == arrivals_.end()) return std::nullopt;
  return found->second;
}
