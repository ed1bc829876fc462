// Replies of a next hop: the input is everything the peer sends before it
// closes the connection; replies are read until one fails.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "gateway/smtp/smtp_exceptions.h"
#include "gateway/smtp/smtp_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // What one write to a socket pair holds without a reader.
  if (size > 64 * 1024) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  int buffer = 256 * 1024;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  if (size != 0 && write(fds[0], data, size) != static_cast<ssize_t>(size)) std::abort();
  shutdown(fds[0], SHUT_WR);
  {
    CSMTPProtocol protocol;
    protocol.Init(5, 5, 5, 5, 5, 5, 5, 5, 5);
    protocol.SetSocket(fds[1]);
    try {
      for (int replies = 0; replies < 1000; ++replies) {
        unsigned code = 0;
        protocol.ReadReply(code, 5);
        protocol.LastReply();
      }
    } catch (const ESMTPException&) {
    }
    protocol.SetSocket(-1);
  }
  close(fds[0]);
  close(fds[1]);
  return 0;
}
