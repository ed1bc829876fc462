// Whole delivery sessions of the SMTP client: the next hop's side of a
// socket pair is everything the peer sends (greeting, EHLO extensions,
// pipelined replies to MAIL and RCPT, DATA, the final dot, QUIT) until it
// closes. Up to three messages go out on the session. The first input byte
// picks the recipients and the envelope's options; the rest is the peer's
// stream.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "gateway/core/log_queue.h"
#include "gateway/core/stats_queue.h"
#include "gateway/mail/queue.h"
#include "gateway/smtp/smtp_exceptions.h"
#include "gateway/smtp/smtp_protocol.h"
#include "gateway/smtp/tcp_remote.h"

namespace {

class PairRemote : public CRemote {
 public:
  explicit PairRemote(int fd) : fd_(fd) {}
  int GetReadSocket() override { return fd_; }
  int GetWriteSocket() override { return fd_; }

 private:
  int fd_;
};

struct Setup {
  Setup() {
    const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/delivery_session_fuzz.XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    folder = pattern;
    if (!queue.Open(folder)) std::abort();
    std::string path;
    const int fd = queue.CreateDataFile(path, data_file);
    const std::string body = "Subject: fuzz\r\n\r\n.line with a dot\r\nlast line without end";
    if (fd < 0 || write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) std::abort();
    close(fd);
  }
  ~Setup() { std::filesystem::remove_all(folder); }
  std::string folder;
  std::string data_file;
  CQueue queue;
};

CEnvelope MakeEnvelope(const Setup& setup, uint8_t mode) {
  CEnvelope envelope;
  envelope.SetId("AAAAAAAA00001", esSending);
  envelope.SetDataFile(setup.data_file);
  envelope.SetSender(mode & 0x10 ? "" : "s@x.test");
  envelope.SetSize(60);
  envelope.Set8BitMime(mode & 0x20);
  if (mode & 0x40) {
    envelope.SetRet('2');
    envelope.SetEnvId("fuzz+2Bid");
  }
  const unsigned recipients = 1 + (mode & 3);
  for (unsigned i = 0; i < recipients; ++i) {
    envelope.AddRecipient("r" + std::to_string(i) + "@y.test", NotifySet(),
                          mode & 0x80 ? "rfc822;o" + std::to_string(i) + "@y.test" : "");
  }
  return envelope;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // What one write to a socket pair holds without a reader.
  if (size == 0 || size > 64 * 1024) return 0;
  static Setup setup;
  const uint8_t mode = data[0];
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  int buffer = 256 * 1024;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  if (size > 1 && write(fds[1], data + 1, size - 1) != static_cast<ssize_t>(size - 1)) std::abort();
  shutdown(fds[1], SHUT_WR);
  // What the client sends is read and dropped, so it never blocks.
  std::thread drain([fd = fds[1]] {
    char sink[4096];
    while (read(fd, sink, sizeof sink) > 0) {
    }
  });
  {
    CSMTPProtocol client;
    client.SetQueue(&setup.queue);
    client.SetHostName("gw.test");
    client.Init(5, 5, 5, 5, 5, 5, 5, 5, 5);
    PairRemote remote(fds[0]);
    try {
      client.Open(&remote);
      for (int message = 0; message < 3; ++message) {
        CEnvelope envelope = MakeEnvelope(setup, static_cast<uint8_t>(mode + message));
        client.SendEnvelope(&envelope);
        // A message that went out without a failure went to every recipient.
        for (const auto& recipient : envelope.GetRecipients()) {
          if (recipient.result != 0) std::abort();
        }
      }
      client.Quit();
    } catch (const ESMTPException&) {
    }
  }
  shutdown(fds[0], SHUT_RDWR);
  drain.join();
  close(fds[0]);
  close(fds[1]);
  {
    std::lock_guard guard(LogLock());
    LogQueue().clear();
  }
  std::lock_guard guard(StatLock());
  StatQueue().clear();
  return 0;
}
