// The facade's connection to remote scanning daemons (network mode).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/service/facade/zum_engine_conn.h"
#include "engine/service/network/remote_server_pool.h"

// Remote scanning daemons with their weights: a Unix socket path (it begins
// with "/") or a host with an optional ":port".
using RemoteServerList = std::vector<std::pair<std::string, int>>;

class ZumEngine_Network : public ZumEngine {
 public:
  // At most one per process (a second: ZumEngineError 9); an empty server
  // list: ZumEngineError 13.
  explicit ZumEngine_Network(RemoteServerList servers, remote::PoolOptions options = {});
  ~ZumEngine_Network() override;
  ZumEngine_Network(const ZumEngine_Network&) = delete;
  ZumEngine_Network& operator=(const ZumEngine_Network&) = delete;

  void Connect() override;
  // Failures of the daemon or the session: ZumEngineError 11. A time-out
  // above 0 bounds the whole exchange with the daemon (a daemon that keeps
  // sending continuation lines holds the check no longer); each wait is
  // bounded by the I/O time-out as well.
  void Check(const std::string& path, ZumCheckResult& result, ZumCheckFlags flags, int32_t timeout_seconds) override;
  // Results reach the facade's check-done callback; a check whose session
  // failed is reported failed, a cancelled one not at all.
  void CheckAsync(const std::string& path, int32_t file_id, ZumCheckFlags flags) override;
  void GetAsyncFds(int& highest, fd_set* read_set, fd_set* write_set) override;
  bool CancelCheck(int32_t file_id) override;
  int ProcessAsyncReplies(const fd_set* read_ready, const fd_set* write_ready) override;

 private:
  std::unique_ptr<remote::RemoteServerPool> pool_;
};
