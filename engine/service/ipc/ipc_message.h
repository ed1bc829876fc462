// Message framing on IPC connections: the 20-byte header, exact reads and
// writes with time-outs, the call with its acknowledgement, and requests.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "engine/service/ipc/ipc_types.h"
#include "engine/service/ipc/rpc_buffer.h"

// Five 32-bit words in the host's byte order.
struct RpcHeader {
  uint32_t kind = 1;
  uint32_t length = 0;
  uint32_t pid = 0;  // the serving process in an acknowledgement, else 0
  uint32_t interface_id = 0;
  uint32_t method_id = 0;
};
static_assert(sizeof(RpcHeader) == 20);

constexpr uint32_t kRpcKind = 1;
// Checked before anything is allocated: no message of the engine
// interfaces comes near it, so a larger length is a broken or hostile peer.
constexpr uint32_t kRpcMaxBody = 4u * 1024 * 1024;

// Transfers exactly `length` bytes within timeout_ms (< 0: no bound) for the
// whole transfer, however the peer paces its bytes. Failure, time-out or a
// closed peer: kIpcSystem.
int ipc_write_exact(IpcEndpoint* connection, const void* buffer, size_t length, int timeout_ms);
int ipc_read_exact(IpcEndpoint* connection, void* buffer, size_t length, int timeout_ms);

// Header and body go out within one I/O time-out.
int ipc_send_message(IpcEndpoint* connection, uint32_t interface_id, uint32_t method_id, const RpcBuffer* body);
// Reads a header and its body. *interface_id and *method_id hold the
// expected ids (method 0: any) and get the ids found. first_wait_ms bounds
// the wait for the message to start; the whole message, header and body,
// then arrives within one I/O time-out: a peer that trickles its bytes
// holds the reader no longer than that.
int ipc_read_message(IpcEndpoint* connection, uint32_t* interface_id, uint32_t* method_id, RpcBuffer* body,
                     int first_wait_ms);
// Sends a request and reads its acknowledgement, which carries the pid of
// the serving process.
int ipc_call(IpcEndpoint* connection, uint32_t interface_id, uint32_t method_id, const RpcBuffer* body,
             pid_t* server_pid, int ack_wait_ms);
// ipc_read_message of a request, then its acknowledgement.
int ipc_read_request(IpcEndpoint* connection, uint32_t* interface_id, uint32_t* method_id, RpcBuffer* body,
                     int first_wait_ms);
