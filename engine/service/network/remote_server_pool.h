// The remote scanning daemons of network mode and the sessions open to them.
// Sessions are reused; a failed one is closed and never handed out again.
#pragma once

#include <ctime>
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
};

struct RemoteSession {
  std::unique_ptr<RemoteScanClient> client;
  size_t server = 0;
};

class RemoteServerPool {
 public:
  // Throws ZumEngineError 13 for an empty list.
  RemoteServerPool(std::vector<std::pair<std::string, int>> servers, PoolOptions options);
  ~RemoteServerPool();

  // Finds which daemons answer; at most once every 10 seconds unless forced.
  void Probe(bool force = false);
  // A connected session; ZumEngineError 15 when no daemon takes one.
  std::unique_ptr<RemoteSession> Take();
  void Return(std::unique_ptr<RemoteSession> session);
  void Drop(std::unique_ptr<RemoteSession> session);

 private:
  struct Server {
    std::string address;
    int weight = 0;
    int in_use = 0;
    int limit = 0;
    bool busy = true;
    bool unavailable = true;
  };
  long Choose() const;

  std::recursive_mutex mutex_;
  std::vector<Server> servers_;
  std::vector<std::unique_ptr<RemoteSession>> idle_;
  PoolOptions options_;
  time_t last_probe_ = 0;
};

}  // namespace remote
