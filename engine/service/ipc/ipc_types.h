// The records of the IPC library: result codes, transport ids, endpoints
// and the operations table of a transport. The library is written in plain
// functions over these records; every operation returns an IpcResult.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

enum IpcResult : int {
  kIpcOk = 0,
  kIpcSetEmpty = 1,             // a client set holds no instance
  kIpcNotFound = 2,             // no pending request; a connection not in the instance
  kIpcBusy = 3,                 // already connected or bound; no free connection and the pool is full
  kIpcNotListening = 4,         // accept on an endpoint that is not listening
  kIpcBadTransport = 5,         // bind with transport 0 or an unregistered transport
  kIpcTransportExists = 6,      // a transport id registered twice
  kIpcTransportIncomplete = 7,  // a table lacks a required operation; the default transport's connection operations
  kIpcAlreadyRegistered = 8,    // an interface registered or served twice; an instance already in a client set
  kIpcAlreadyBound = 9,         // an instance already bound on that transport
  kIpcWrongInterface = 10,      // no transport for a connection; a message for another interface
  kIpcWrongMethod = 11,         // a message for another method
  kIpcLost = 12,                // an asynchronous request lost its connection before the reply
  kIpcBadKind = 13,             // a message whose kind word is not 1
  kIpcSystem = 14,              // a system call failed, timed out, or the peer closed
};

enum IpcTransportId : int { kIpcTransportDefault = 0, kIpcTransportPipe = 1, kIpcTransportUnix = 2 };

enum IpcEndpointState : int { kIpcStateNew = 0, kIpcStateConnected = 1, kIpcStateListening = 2, kIpcStateAccepted = 3 };

enum IpcServeMode : int {
  kIpcServeOneProcess = 0,         // a forked process handles every connection, one request at a time
  kIpcServeForkPerConnection = 1,  // a forked process forks one child per accepted connection
  kIpcServeInProcess = 2,          // served inside the caller, driven by ipc_run_once
};

struct IpcEndpoint {
  int transport = kIpcTransportDefault;
  int state = kIpcStateNew;
  int read_fd = -1;
  int write_fd = -1;
  void* priv = nullptr;  // the transport's own record
};

struct IpcTransportOps {
  int (*create_address)(const char* argument, void** out) = nullptr;
  void (*free_address)(void* address) = nullptr;
  int (*open)(const void* address, IpcEndpoint** out) = nullptr;
  int (*connect)(IpcEndpoint* endpoint) = nullptr;
  int (*bind_listen)(IpcEndpoint* endpoint) = nullptr;
  // Empty for transports that serve on the endpoint itself. A refused peer
  // gives kIpcOk with *out null: the listening endpoint stays in service.
  int (*accept)(IpcEndpoint* listening, IpcEndpoint** out) = nullptr;
  void (*close)(IpcEndpoint* endpoint) = nullptr;
  void (*free)(IpcEndpoint* endpoint) = nullptr;
  ssize_t (*read)(int fd, void* buffer, size_t size) = nullptr;
  ssize_t (*write)(int fd, const void* buffer, size_t size) = nullptr;
  int (*set_blocking)(IpcEndpoint* endpoint, bool blocking) = nullptr;
};
