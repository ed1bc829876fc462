// The synchronous call of every engine method: a connection from the
// client set, the request, its acknowledgement and the reply.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "engine/service/ipc/ipc_instance.h"
#include "engine/service/ipc/rpc_buffer.h"

// The wait for a reply while the server works on it.
constexpr int kRpcManagerReplyWaitMs = 10 * 60 * 1000;  // a bases load may take minutes
constexpr int kRpcNoTimeoutCheckWaitMs = 30 * 60 * 1000;

// On success the reply body is in `reply` (its read position at 0) and the
// connection is released; on failure the connection is dropped.
int rpc_sync_call(IpcClientSet& set, uint32_t interface_id, uint32_t method_id, const RpcBuffer& request,
                  RpcBuffer& reply, int reply_wait_ms);

// The serving process that acknowledged this thread's last call.
pid_t rpc_last_server_pid();

// Sends a reply and tells whether it went out.
int rpc_send_reply(IpcEndpoint* connection, uint32_t interface_id, uint32_t method_id, const RpcBuffer& reply);
