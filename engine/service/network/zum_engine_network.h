// The facade's connection to remote scanning daemons (network mode).
// Checks are synchronous; asynchronous remote checks are not offered.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/service/facade/zum_engine_conn.h"
#include "engine/service/network/remote_server_pool.h"

class ZumEngine_Network : public ZumEngine {
 public:
  // At most one per process (a second: ZumEngineError 9); an empty server
  // list: ZumEngineError 13.
  ZumEngine_Network(std::vector<std::pair<std::string, int>> servers, remote::PoolOptions options = {});
  ~ZumEngine_Network() override;

  void Connect() override;
  // Failures of the daemon or the session: ZumEngineError 11.
  void Check(const std::string& path, ZumCheckResult& result, ZumCheckFlags flags, int32_t timeout_seconds) override;
  void CheckAsync(const std::string& path, int32_t file_id, ZumCheckFlags flags) override;
  void GetAsyncFds(int& highest, fd_set* read_set, fd_set* write_set) override;
  bool CancelCheck(int32_t file_id) override;
  int ProcessAsyncReplies(const fd_set* read_ready, const fd_set* write_ready) override;

 private:
  std::unique_ptr<remote::RemoteServerPool> pool_;
};
