// The event loop of the IPC library: watches of endpoints for readability
// or writability, run one pass at a time over poll.
#pragma once

#include <cstdint>
#include <list>

#include "engine/service/ipc/ipc_types.h"

struct IpcLoop;
using IpcWatchHandler = void (*)(IpcLoop* loop, IpcEndpoint* endpoint, void* argument);

enum IpcWatchKind : int { kIpcWatchRead = 0, kIpcWatchWrite = 1 };

struct IpcWatch {
  int kind = kIpcWatchRead;
  IpcEndpoint* endpoint = nullptr;
  int fd = -1;  // kept, so that a fired watch never touches a freed endpoint
  IpcWatchHandler handler = nullptr;
  void* argument = nullptr;
  bool fired = false;
};

struct IpcLoop {
  std::list<IpcWatch> watches;
  std::list<IpcWatch> spares;  // at most kIpcMaxSpareWatches
};

constexpr size_t kIpcMaxSpareWatches = 100;

void ipc_loop_init(IpcLoop* loop);
void ipc_loop_free(IpcLoop* loop);
// A watch of the same endpoint and kind is reused: an unfired one stays as
// it is; a fired one takes the new handler and is armed again.
void ipc_loop_watch(IpcLoop* loop, IpcEndpoint* endpoint, int kind, IpcWatchHandler handler, void* argument);
// One pass; timeout_ms < 0 waits without limit. In a forked server the
// process watches are polled too and run their handlers.
int ipc_loop_run(IpcLoop* loop, int timeout_ms);

// Milliseconds of CLOCK_MONOTONIC: the clock of every wait of the library.
int64_t ipc_now_ms();

// Waits until the descriptor is ready (events of poll) or the time-out
// passes (timeout_ms < 0: none); true when ready. A forked server's process
// watches are polled alongside and run their handlers when they fire.
bool ipc_wait_fd(int fd, short events, int timeout_ms);
