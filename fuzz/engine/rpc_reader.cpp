// Fuzzes what an engine process or the facade reads from a peer: a framed
// message (header checks, the body length bound) and the values in its body.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/service/ipc/ipc_message.h"
#include "engine/service/ipc/ipc_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    ipc_init();
    ipc_set_io_timeout_ms(0);
    return true;
  }();
  (void)ready;
  if (size > 64 * 1024) return 0;  // all of it must fit in the socket buffer
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  if (size > 0 && ::write(fds[1], data, size) != static_cast<ssize_t>(size)) {
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
  }
  ::close(fds[1]);
  IpcEndpoint endpoint;
  endpoint.transport = kIpcTransportUnix;
  endpoint.read_fd = endpoint.write_fd = fds[0];
  uint32_t interface_id = rpc_method_id("server_local");
  uint32_t method_id = 0;
  RpcBuffer body;
  if (ipc_read_message(&endpoint, &interface_id, &method_id, &body, 0) == kIpcOk) {
    // The values of a CheckFile reply, then whatever is left as strings.
    int32_t words[2];
    rpc_read_i32(&body, words, 2);
    std::string text;
    for (int i = 0; i < 4; ++i) rpc_read_string(&body, text);
    int16_t flag;
    rpc_read_i16(&body, &flag, 1);
    int64_t wide;
    rpc_read_i64(&body, &wide, 1);
    while (body.position < body.size) rpc_read_string(&body, text);
  }
  ::close(fds[0]);
  return 0;
}
