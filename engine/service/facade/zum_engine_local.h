// The facade's connection to the local scan server: a synchronous and an
// asynchronous client of "server_local" on the server's socket.
#pragma once

#include <memory>
#include <string>

#include "engine/service/facade/zum_engine_conn.h"
#include "engine/service/rpc/server_local_stubs.h"

class ZumEngine_Local : public ZumEngine {
 public:
  // A second live local connection gives ZumEngineError 5.
  ZumEngine_Local(const std::string& socket_path, int pool_size);
  ~ZumEngine_Local() override;
  ZumEngine_Local(const ZumEngine_Local&) = delete;
  ZumEngine_Local& operator=(const ZumEngine_Local&) = delete;

  void Connect() override;
  void Check(const std::string& path, ZumCheckResult& result, ZumCheckFlags flags, int32_t timeout_seconds) override;
  void CheckAsync(const std::string& path, int32_t file_id, ZumCheckFlags flags) override;
  void GetAsyncFds(int& highest, fd_set* read_set, fd_set* write_set) override;
  bool CancelCheck(int32_t file_id) override;
  int ProcessAsyncReplies(const fd_set* read_ready, const fd_set* write_ready) override;

  // Checks counted as in progress (synchronous ones and pending ones).
  bool Busy() const;
  // No longer counts as the process's local connection, though checks
  // still running on it keep it alive.
  void Retire();

 private:
  std::string socket_path_;
  int pool_size_;
  int checks_in_progress_ = 0;
  bool counted_ = true;
  std::unique_ptr<ServerLocalClient> sync_;
  std::unique_ptr<ServerLocalAsyncClient> async_;
};

// Splits a received list at every blank; a single name shorter than two
// characters (or no text) gives the empty list.
std::vector<std::string> SplitNames(const std::string& text);
