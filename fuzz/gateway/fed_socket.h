// Shared by the session targets: one end of a socket pair that already holds
// the whole input of the other side (then closed for writing), while a thread
// reads and drops whatever the code under test sends back, so that it never
// blocks on a full socket. A scratch queue in a private folder, and the
// process-wide log and statistics queues, which no manager thread empties.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "gateway/core/log_queue.h"
#include "gateway/core/stats_queue.h"
#include "gateway/queue/queue.h"

class FedSocket {
 public:
  // At most what one write to a socket pair holds without a reader.
  static constexpr size_t kMaxInput = 64 * 1024;

  FedSocket(const uint8_t* data, size_t size) {
    if (size > kMaxInput || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) std::abort();
    int buffer = 256 * 1024;
    setsockopt(fds_[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    if (size != 0 && write(fds_[1], data, size) != static_cast<ssize_t>(size)) std::abort();
    shutdown(fds_[1], SHUT_WR);
    drain_ = std::thread([fd = fds_[1]] {
      char sink[4096];
      while (read(fd, sink, sizeof sink) > 0) {
      }
    });
  }
  ~FedSocket() {
    shutdown(fds_[0], SHUT_RDWR);
    drain_.join();
    close(fds_[0]);
    close(fds_[1]);
  }
  FedSocket(const FedSocket&) = delete;
  FedSocket& operator=(const FedSocket&) = delete;

  // The end the code under test reads from and writes to.
  int fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
  std::thread drain_;
};

// A mail queue in a fresh folder (in memory where /dev/shm exists), removed
// with the object.
struct ScratchQueue {
  explicit ScratchQueue(const char* name) {
    const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/" + name + ".XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    folder = pattern;
    if (!queue.Open(folder)) std::abort();
  }
  ~ScratchQueue() { std::filesystem::remove_all(folder); }
  ScratchQueue(const ScratchQueue&) = delete;
  ScratchQueue& operator=(const ScratchQueue&) = delete;

  std::string folder;
  CQueue queue;
};

// The session catches whatever a handler throws and only logs it: a throw
// that input can provoke (an out_of_range from a bad index, say) would look
// like a normal end. Such a line is a finding. The line is told by its shape,
// since the client's own words (a HELO name) may hold its text.
inline bool UnknownErrorLine(const std::string& text) {
  const std::string_view line(text);
  const size_t start = line.find("RECEIVE: client ");
  return (start == 0 || (start != std::string_view::npos && line.substr(0, start).ends_with(": ") &&
                         line.substr(0, start - 2).find(' ') == std::string_view::npos)) &&
         line.ends_with("] error: Unknown error while receiving.");
}

inline void DropLogLines() {
  std::lock_guard guard(LogLock());
  for (const LogRecord& record : LogQueue()) {
    if (UnknownErrorLine(record.text)) std::abort();
  }
  LogQueue().clear();
}
