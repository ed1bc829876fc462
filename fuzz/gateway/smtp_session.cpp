// Whole SMTP server sessions: the server side of a socket pair reads what a
// client sent (pipelined commands, DATA with any bytes, bad lines, a cut-off
// end) until the client is gone. The first input byte picks the limits of
// the session; the rest is the client's stream.
//
// After each session the queue must hold exactly the messages the server
// counted as received (a complete envelope in state "1" with its data file)
// and nothing else: no work file, no orphan data, no accepted message lost.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "fuzz/gateway/fed_socket.h"
#include "gateway/config/firewall.h"
#include "gateway/core/stats.h"
#include "gateway/smtp/smtp_server.h"

namespace {

// Messages the server reported as received since the last call.
int TakeReceivedCount() {
  std::lock_guard guard(StatLock());
  int received = 0;
  for (const auto& event : StatQueue()) {
    if (event.id == static_cast<int>(StatId::kReceivedMessages)) received += event.value;
  }
  StatQueue().clear();
  return received;
}

// Checks the queue against the count of received messages and empties it.
void CheckAndClearQueue(const std::string& folder, int received) {
  int envelopes = 0;
  int data_files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder + "/env")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] != '1') {
      std::fprintf(stderr, "unexpected envelope file left: %s\n", name.c_str());
      std::abort();
    }
    ++envelopes;
  }
  for (const auto& entry : std::filesystem::directory_iterator(folder + "/msgd")) {
    ++data_files;
    std::filesystem::remove(entry.path());
  }
  for (const auto& entry : std::filesystem::directory_iterator(folder + "/env")) {
    std::filesystem::remove(entry.path());
  }
  if (envelopes != received || data_files != received) {
    std::fprintf(stderr, "received %d messages, queue holds %d envelopes and %d data files\n", received, envelopes,
                 data_files);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size - 1 > FedSocket::kMaxInput) return 0;
  static ScratchQueue scratch("smtp_session_fuzz");
  static CFirewall firewall({"deny from any to *@denied.test", "allow from any to any"});
  const uint8_t mode = data[0];
  {
    FedSocket client(data + 1, size - 1);
    CSMTPServer server;
    server.SetSocket(client.fd());
    server.SetBufferSize(mode & 0x80 ? 256 : 8192);
    server.SetHostName("gw.test");
    server.SetClientAddress("127.0.0.1");
    server.SetReceiveSliceMs(50);
    for (int t = 0; t < CSMTPServer::kTimerCount; ++t) server.Timers().GetTimer(t)->SetTimeout(60);
    server.Timers().Activate(0);
    server.Penalty().sleeper = [](unsigned) {};
    server.SetQueue(&scratch.queue);
    server.SetKeepMalformed(mode & 1);
    server.SetMaxHops(mode & 2 ? 3 : 0);
    server.SetRefuseMode(mode & 4 ? 2 : 0);
    const bool limits = mode & 8;
    server.Configure(limits ? 1 : 0, nullptr, &firewall, mode & 16, false,
                     "postmaster@gw.test", "", limits ? 4 : 0, limits ? 3 : 0, limits ? 2 : 0);
    try {
      server.Serve();
    } catch (...) {
    }
  }
  CheckAndClearQueue(scratch.folder, TakeReceivedCount());
  DropLogLines();
  return 0;
}
