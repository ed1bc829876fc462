// The remote scanning daemons of network mode and the sessions open to them.
// Sessions are reused; a failed one is closed and never handed out again.
// Lock order: the facade's mutex before the pool's; the reply callback is
// called without the pool's lock.
#pragma once

#include <sys/select.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/service/network/remote_scan_client.h"

namespace remote {

struct PoolOptions {
  ClientOptions client;
  // Sessions one daemon takes at once; the protocol does not tell it.
  int session_limit = 16;
  // The bound of a whole asynchronous check, from its queueing to its
  // verdict; each wait within it is bounded by the I/O time-out as well.
  int async_check_timeout_seconds = 300;
};

struct RemoteSession {
  std::unique_ptr<RemoteScanClient> client;
  size_t server = 0;
};

// The end of an asynchronous remote check.
struct AsyncDone {
  std::string path;
  int32_t file_id = 0;
  RemoteResult result;  // meaningful only when neither failed nor cancelled
  bool failed = false;
  bool cancelled = false;
};
using ReplyCallback = std::function<void(const AsyncDone&)>;

class RemoteServerPool {
 public:
  // Throws ZumEngineError 13 for an empty list.
  RemoteServerPool(std::vector<std::pair<std::string, int>> servers, PoolOptions options);
  ~RemoteServerPool();

  // Finds which daemons answer; at most once every 10 seconds unless forced.
  void Probe(bool force = false);
  // A connected session; ZumEngineError 15 when no daemon takes one.
  std::unique_ptr<RemoteSession> Take();
  // Back for reuse when it finished cleanly, else closed.
  void Return(std::unique_ptr<RemoteSession> session);
  void Drop(std::unique_ptr<RemoteSession> session);

  // Asynchronous checks. Queue takes a session and queues the scan; a scan
  // that cannot be queued drops the session (ZumEngineError 11).
  void SetReplyCallback(ReplyCallback callback);
  void Queue(const std::string& path, int32_t file_id, uint32_t flags);
  void Fds(int& highest, fd_set* read_set, fd_set* write_set);
  // Reports the check as cancelled and closes its session.
  bool Cancel(int32_t file_id);
  // Lets the ready sessions take a step (all of them without bitmaps) and
  // reports the finished checks; a session silent for longer than the I/O
  // time-out fails its check. Returns the checks still running, or 1 when
  // bitmaps were given and nothing was ready.
  int Process(const fd_set* read_ready, const fd_set* write_ready);

 private:
  struct Server {
    std::string address;
    int weight = 0;
    int in_use = 0;
    int limit = 0;
    bool busy = true;
    bool unavailable = true;
  };
  struct Pending {
    std::string path;
    int32_t file_id = 0;
    uint32_t flags = 0;
    std::unique_ptr<RemoteSession> session;
    std::chrono::steady_clock::time_point last_activity;
    std::chrono::steady_clock::time_point deadline;
  };
  long Choose() const;
  void Report(std::vector<AsyncDone>& done);

  std::recursive_mutex mutex_;
  std::vector<Server> servers_;
  std::vector<std::unique_ptr<RemoteSession>> idle_;
  std::vector<Pending> pending_;
  PoolOptions options_;
  time_t last_probe_ = 0;
  ReplyCallback reply_callback_;
};

}  // namespace remote
