// The check in progress in a scanning child, shared with its signal
// handler (single bytes written by the handler, read in normal code).
#pragma once

#include <csignal>
#include <memory>
#include <string>

#include "engine/service/process/checked_objects_cache.h"
#include "engine/service/rpc/server_local_stubs.h"

struct CheckState {
  CheckFileReply* reply = nullptr;
  std::string path;
  volatile sig_atomic_t interrupted = 0;
  volatile sig_atomic_t scanning = 0;
  volatile sig_atomic_t timed_out = 0;
  std::unique_ptr<CheckedObjectsCache> cache;
};

CheckState& TheCheckState();
