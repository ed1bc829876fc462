// A connection of the engine facade to the processes that scan: the local
// scan server (ZumEngine_Local) or remote scanning daemons.
#pragma once

#include <sys/select.h>

#include <cstdint>
#include <string>

#include "engine/service/zum_check_flags.h"
#include "engine/service/zum_check_result.h"

class ZumEngine {
 public:
  virtual ~ZumEngine() = default;
  virtual void Connect() = 0;
  virtual void Check(const std::string& path, ZumCheckResult& result, ZumCheckFlags flags, int32_t timeout_seconds) = 0;
  virtual void CheckAsync(const std::string& path, int32_t file_id, ZumCheckFlags flags) = 0;
  virtual void GetAsyncFds(int& highest, fd_set* read_set, fd_set* write_set) = 0;
  virtual bool CancelCheck(int32_t file_id) = 0;
  virtual int ProcessAsyncReplies(const fd_set* read_ready, const fd_set* write_ready) = 0;
};
