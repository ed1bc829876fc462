// The process-wide registry of the IPC library: transports, interface
// registrations, the forked-server flag, descriptors every wait of a forked
// server watches, and the blocking of the two stop and cancel signals.
#pragma once

#include <csignal>
#include <sys/types.h>

#include <cstdint>
#include <mutex>

#include "engine/service/ipc/ipc_types.h"
#include "engine/service/ipc/rpc_buffer.h"

// Called in a server with the connection, the method id and the request.
using IpcDispatcher = void (*)(IpcEndpoint* connection, uint32_t method, RpcBuffer* request);
// Called in a client with the connection, the method id, the kept request
// and the reply (null when none could be read).
using IpcReplyHandler = void (*)(IpcEndpoint* connection, uint32_t method, RpcBuffer* request, RpcBuffer* reply);
// A watched descriptor of the process became readable or hung up.
using IpcProcessWatchHandler = void (*)(int fd);

inline int IpcStopSignal() { return SIGRTMIN + 3; }
inline int IpcCancelSignal() { return SIGRTMIN + 4; }

int ipc_init();
int ipc_register_transport(int id, const IpcTransportOps& ops);
int ipc_register_server(const char* name, IpcDispatcher dispatcher);
int ipc_register_client(const char* name, IpcReplyHandler handler);
int ipc_unregister(const char* name);
// 0 blocks the stop and cancel signals in the calling thread, 1 unblocks.
int ipc_block_signals(int flag);

const IpcTransportOps* ipc_transport(int id);
IpcDispatcher ipc_server_dispatcher(uint32_t interface_id);
IpcReplyHandler ipc_client_handler(uint32_t interface_id);

// Set in a forked server process: from then on the library is
// single-threaded there and takes none of its locks.
bool ipc_is_forked_server();
void ipc_set_forked_server();

// Descriptors that every wait of this process also watches (the death of a
// parent, a self-pipe of a signal handler); their handler runs in normal code.
void ipc_add_process_watch(int fd, IpcProcessWatchHandler handler);
void ipc_clear_process_watches();
size_t ipc_process_watch_count();
int ipc_process_watch_fd(size_t index);
void ipc_fire_process_watch(size_t index);

// Hooks of a fork-per-connection server: run in each connection child right
// after its fork, and in the accepting process for each child it reaped.
using IpcConnectionChildHook = void (*)();
using IpcChildReapedHook = void (*)(pid_t pid);
void ipc_set_connection_hooks(IpcConnectionChildHook child, IpcChildReapedHook reaped);
IpcConnectionChildHook ipc_connection_child_hook();
IpcChildReapedHook ipc_child_reaped_hook();
// Runs in a connection child whose connection ended, before it exits: what
// the child keeps open (the checked-objects database) is saved there.
void ipc_set_connection_end_hook(IpcConnectionChildHook end);
IpcConnectionChildHook ipc_connection_end_hook();

// Time-out of every read and write on a connection once a message started,
// in milliseconds (a stuck peer gives kIpcSystem, never a hang).
int ipc_io_timeout_ms();
void ipc_set_io_timeout_ms(int milliseconds);

// The registry lock; a no-op in a forked server.
class IpcRegistryLock {
 public:
  IpcRegistryLock();
  ~IpcRegistryLock();
  IpcRegistryLock(const IpcRegistryLock&) = delete;
  IpcRegistryLock& operator=(const IpcRegistryLock&) = delete;

 private:
  bool locked_;
};

// A recursive mutex of an instance or a client set, held for a scope; a
// no-op in a forked server.
class IpcScopedLock {
 public:
  explicit IpcScopedLock(std::recursive_mutex& mutex);
  ~IpcScopedLock();
  IpcScopedLock(const IpcScopedLock&) = delete;
  IpcScopedLock& operator=(const IpcScopedLock&) = delete;

 private:
  std::recursive_mutex* mutex_;
};

// The stop and cancel signals blocked for a scope, so that a handler that
// ends the process never runs inside a change of a list.
class IpcSignalBlock {
 public:
  IpcSignalBlock();
  ~IpcSignalBlock();
  IpcSignalBlock(const IpcSignalBlock&) = delete;
  IpcSignalBlock& operator=(const IpcSignalBlock&) = delete;

 private:
  sigset_t old_;
};
