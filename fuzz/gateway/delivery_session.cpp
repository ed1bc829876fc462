// Whole delivery sessions of the SMTP client: the next hop's side of a
// socket pair is everything the peer sends (greeting, EHLO extensions,
// pipelined replies to MAIL and RCPT, DATA, the final dot, QUIT) until it
// closes. Up to three messages go out on the session. The first input byte
// picks the recipients and the envelope's options; the rest is the peer's
// stream.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "fuzz/gateway/fed_socket.h"
#include "gateway/smtp/smtp_exceptions.h"
#include "gateway/smtp/smtp_protocol.h"
#include "gateway/smtp/tests/scripted_peer.h"

namespace {

// The queue and the one message file every envelope names.
struct Setup {
  Setup() {
    std::string path;
    const int fd = scratch.queue.CreateDataFile(path, data_file);
    const std::string body = "Subject: fuzz\r\n\r\n.line with a dot\r\nlast line without end";
    if (fd < 0 || write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) std::abort();
    close(fd);
  }
  ScratchQueue scratch{"delivery_session_fuzz"};
  std::string data_file;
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
  if (size == 0 || size - 1 > FedSocket::kMaxInput) return 0;
  static Setup setup;
  const uint8_t mode = data[0];
  {
    FedSocket peer(data + 1, size - 1);
    SocketRemote remote(peer.fd());
    CSMTPProtocol client;
    client.SetQueue(&setup.scratch.queue);
    client.SetHostName("gw.test");
    client.Init(5, 5, 5, 5, 5, 5, 5, 5, 5);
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
  DropLogLines();
  std::lock_guard guard(StatLock());
  StatQueue().clear();
  return 0;
}
