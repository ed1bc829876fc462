// A remote scanning daemon's bytes under libFuzzer: a whole scan exchange of
// a network-mode session, over a Unix socket (first byte even) or loopback
// TCP (odd), with the file streamed, names, verdicts and cured copies.
// Bit 1 of the first byte leaves out the valid greeting that otherwise
// precedes the input.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include "engine/core/file/process_temp_folder.h"
#include "engine/service/network/remote_scan_client.h"

namespace {

struct Listener {
  int fd = -1;
  std::string address;
};

Listener MakeUnixListener() {
  Listener l;
  l.address = zumio::PrivateTempFolder() + "/fuzz.sock";
  ::unlink(l.address.c_str());
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  l.address.copy(un.sun_path, sizeof un.sun_path - 1);
  l.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::bind(l.fd, reinterpret_cast<sockaddr*>(&un), sizeof un);
  ::listen(l.fd, 4);
  return l;
}

Listener MakeTcpListener() {
  Listener l;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::bind(l.fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
  ::listen(l.fd, 4);
  socklen_t length = sizeof in;
  ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&in), &length);
  l.address = "127.0.0.1:" + std::to_string(ntohs(in.sin_port));
  return l;
}

// Sends the reply bytes, ends its sending side, and reads what the client
// says until the client closes.
void ServeOnce(int listener, std::string reply) {
  const int conn = ::accept(listener, nullptr, nullptr);
  if (conn < 0) return;
  for (size_t sent = 0; sent < reply.size();) {
    const ssize_t put = ::send(conn, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (put <= 0) break;
    sent += static_cast<size_t>(put);
  }
  ::shutdown(conn, SHUT_WR);
  char sink[4096];
  while (::recv(conn, sink, sizeof sink, 0) > 0) {
  }
  ::close(conn);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const Listener unix_listener = MakeUnixListener();
  static const Listener tcp_listener = MakeTcpListener();
  static const std::string target = zumio::PrivateTempFolder() + "/fuzz_object";
  const Listener& listener = (data[0] & 1) != 0 ? tcp_listener : unix_listener;
  std::string reply = (data[0] & 2) != 0 ? "" : "201 4 1 2 3 14122026 5 fuzz\r\n";
  reply.append(reinterpret_cast<const char*>(data + 1), size - 1);
  std::ofstream(target, std::ios::binary | std::ios::trunc) << "the checked file";
  std::thread server(ServeOnce, listener.fd, std::move(reply));
  {
    remote::ClientOptions options;
    options.io_timeout_seconds = 2;
    options.connect_timeout_seconds = 2;
    remote::RemoteScanClient client(options);
    remote::RemoteResult result;
    if (client.Connect(listener.address) == 0) client.Scan(target, 0x1C80, &result);
  }
  server.join();
  return 0;
}
