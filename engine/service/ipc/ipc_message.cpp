// The IPC message header, exact transfers before a deadline, and calls with
// their acknowledgement.
#include "engine/service/ipc/ipc_message.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "engine/service/ipc/ipc_loop.h"
#include "engine/service/ipc/ipc_registry.h"

namespace {

// A point in monotonic milliseconds by which a transfer must be done;
// kNoDeadline: none.
constexpr int64_t kNoDeadline = -1;
int64_t DeadlineIn(int timeout_ms) { return timeout_ms < 0 ? kNoDeadline : ipc_now_ms() + timeout_ms; }
// The wait left before the deadline (-1: none); 0 once it has passed.
int WaitLeft(int64_t deadline) {
  if (deadline == kNoDeadline) return -1;
  // A passed deadline gives 0, not a negative number, which poll would take as no limit; the upper
  // bound keeps the value within an int.
  return static_cast<int>(std::clamp<int64_t>(deadline - ipc_now_ms(), 0, INT32_MAX));
}

// Moves exactly `length` bytes before the deadline, waiting for the
// descriptor before each step.
template <typename Byte, typename Op>
int TransferBefore(int fd, short events, Byte* bytes, size_t length, int64_t deadline, Op op) {
  // Each step may move only part of the data, and the wait is worked out anew from the same
  // deadline. A length of 0 succeeds without touching the descriptor.
  while (length > 0) {
    const int wait = WaitLeft(deadline);
    // A wait of 0 fails before polling; otherwise a peer that always had one more byte ready could
    // run past the deadline.
    if (wait == 0 || !ipc_wait_fd(fd, events, wait)) return kIpcSystem;
    const ssize_t n = op(fd, bytes, length);
    // A read of 0 means that the peer closed before all the bytes came.
    if (n <= 0) return kIpcSystem;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return kIpcOk;
}

int WriteBefore(IpcEndpoint* connection, const void* buffer, size_t length, int64_t deadline) {
  const IpcTransportOps* ops = ipc_transport(connection->transport);
  // Fails for an unknown transport and for one that has no write operation.
  if (ops == nullptr || ops->write == nullptr) return kIpcSystem;
  return TransferBefore(connection->write_fd, POLLOUT, static_cast<const uint8_t*>(buffer), length, deadline,
                        ops->write);
}

int ReadBefore(IpcEndpoint* connection, void* buffer, size_t length, int64_t deadline) {
  const IpcTransportOps* ops = ipc_transport(connection->transport);
  if (ops == nullptr || ops->read == nullptr) return kIpcSystem;
  return TransferBefore(connection->read_fd, POLLIN, static_cast<uint8_t*>(buffer), length, deadline, ops->read);
}

int WriteHeader(IpcEndpoint* connection, const RpcHeader& header) {
  return ipc_write_exact(connection, &header, sizeof(header), ipc_io_timeout_ms());
}

}  // namespace

int ipc_write_exact(IpcEndpoint* connection, const void* buffer, size_t length, int timeout_ms) {
  return WriteBefore(connection, buffer, length, DeadlineIn(timeout_ms));
}

int ipc_read_exact(IpcEndpoint* connection, void* buffer, size_t length, int timeout_ms) {
  return ReadBefore(connection, buffer, length, DeadlineIn(timeout_ms));
}

int ipc_send_message(IpcEndpoint* connection, uint32_t interface_id, uint32_t method_id, const RpcBuffer* body) {
  // The buffer's position is the number of bytes to send; a null body sends a bare header.
  const size_t length = body != nullptr ? body->position : 0;
  // Refused before a byte is sent, so the connection stays in step.
  if (length > kRpcMaxBody) return kIpcSystem;
  RpcHeader header;
  header.length = static_cast<uint32_t>(length);
  header.interface_id = interface_id;
  header.method_id = method_id;
  // One deadline covers both writes: time spent on the header is no longer there for the body.
  const int64_t deadline = DeadlineIn(ipc_io_timeout_ms());
  if (int rc = WriteBefore(connection, &header, sizeof(header), deadline); rc != kIpcOk) return rc;
  if (length == 0) return kIpcOk;
  return WriteBefore(connection, body->data, length, deadline);
}

int ipc_read_message(IpcEndpoint* connection, uint32_t* interface_id, uint32_t* method_id, RpcBuffer* body,
                     int first_wait_ms) {
  // This wait is separate from the transfer's: a peer may take long to begin, up to first_wait_ms,
  // and still has the full I/O time-out for the message.
  if (!ipc_wait_fd(connection->read_fd, POLLIN, first_wait_ms)) return kIpcSystem;
  const int64_t deadline = DeadlineIn(ipc_io_timeout_ms());
  RpcHeader header;
  if (int rc = ReadBefore(connection, &header, sizeof(header), deadline); rc != kIpcOk) return rc;
  // From here on a refusal leaves the body unread, so the next read would take body bytes for a
  // header. After a failure the connection has to be dropped, as OnReply does.
  if (header.kind != kRpcKind) return kIpcBadKind;
  if (header.interface_id != *interface_id) return kIpcWrongInterface;
  if (*method_id != 0 && header.method_id != *method_id) return kIpcWrongMethod;
  // Tested before the allocation, so the peer's number cannot ask for more than kRpcMaxBody.
  if (header.length > kRpcMaxBody) return kIpcSystem;
  *interface_id = header.interface_id;
  *method_id = header.method_id;
  if (!body->AllocateReceived(header.length)) return kIpcSystem;
  if (header.length == 0) return kIpcOk;
  return ReadBefore(connection, body->data, header.length, deadline);
}

int ipc_call(IpcEndpoint* connection, uint32_t interface_id, uint32_t method_id, const RpcBuffer* body,
             pid_t* server_pid, int ack_wait_ms) {
  if (ipc_transport(connection->transport) == nullptr) return kIpcWrongInterface;
  // Sends the request, then waits for the bare header that ipc_read_request sends back. The reply
  // itself is not read here; it follows as a separate message for ipc_read_message.
  if (int rc = ipc_send_message(connection, interface_id, method_id, body); rc != kIpcOk) return rc;
  // The caller sets how long the server may take to pick up the request; once the acknowledgement
  // starts, the I/O time-out applies.
  if (!ipc_wait_fd(connection->read_fd, POLLIN, ack_wait_ms)) return kIpcSystem;
  RpcHeader ack;
  if (int rc = ipc_read_exact(connection, &ack, sizeof(ack), ipc_io_timeout_ms()); rc != kIpcOk) return rc;
  if (server_pid != nullptr) *server_pid = static_cast<pid_t>(ack.pid);
  return kIpcOk;
}

int ipc_read_request(IpcEndpoint* connection, uint32_t* interface_id, uint32_t* method_id, RpcBuffer* body,
                     int first_wait_ms) {
  if (int rc = ipc_read_message(connection, interface_id, method_id, body, first_wait_ms); rc != kIpcOk) return rc;
  // The length stays 0, so exactly one header goes out, which is what ipc_call reads. It is sent
  // before the request is carried out and says only that it arrived.
  RpcHeader ack;
  ack.pid = static_cast<uint32_t>(::getpid());
  ack.interface_id = *interface_id;
  ack.method_id = *method_id;
  return WriteHeader(connection, ack);
}
