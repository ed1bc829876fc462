// Whole SMTP server sessions: the server side of a socket pair reads what a
// client sent (pipelined commands, DATA with any bytes, bad lines, a cut-off
// end) until the client is gone. The first input byte picks the limits of
// the session and the incoming archive; the rest is the client's stream.
//
// After each session the queue must hold exactly the messages the server
// counted as received (a complete envelope in state "1" with its data file)
// and nothing else: no work file, no orphan data, no accepted message lost;
// each message with CR LF line ends alone.
// With the incoming archive on, it holds one copy of each of them, and none
// of a refused message.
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

// Files in a folder; they are removed.
int TakeFiles(const std::string& folder) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    ++files;
    std::filesystem::remove(entry.path());
  }
  return files;
}

// Every message is stored with CR LF line ends alone.
void CheckLineEnds(const std::string& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::FILE* file = std::fopen(entry.path().c_str(), "rb");
    if (file == nullptr) continue;
    int previous = EOF;
    for (int c; (c = std::fgetc(file)) != EOF; previous = c) {
      if ((previous == '\r') != (c == '\n')) {
        std::fprintf(stderr, "stored message %s has a bare CR or LF\n", entry.path().c_str());
        std::abort();
      }
    }
    std::fclose(file);
    if (previous == '\r') {
      std::fprintf(stderr, "stored message %s ends in a bare CR\n", entry.path().c_str());
      std::abort();
    }
  }
}

// Checks the queue against the count of received messages and empties it.
void CheckAndClearQueue(const std::string& folder, int received, bool archive) {
  int envelopes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder + "/env")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] != '1') {
      std::fprintf(stderr, "unexpected envelope file left: %s\n", name.c_str());
      std::abort();
    }
    ++envelopes;
  }
  TakeFiles(folder + "/env");
  CheckLineEnds(folder + "/msgd");
  const int data_files = TakeFiles(folder + "/msgd");
  const int copies = TakeFiles(folder + "/archive");
  if (envelopes != received || data_files != received || copies != (archive ? received : 0)) {
    std::fprintf(stderr, "received %d messages, queue holds %d envelopes and %d data files, archive %d copies\n",
                 received, envelopes, data_files, copies);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size - 1 > FedSocket::kMaxInput) return 0;
  static ScratchQueue scratch("smtp_session_fuzz");
  static const bool archive_made = std::filesystem::create_directory(scratch.folder + "/archive");
  static CFirewall firewall({"deny from any to *@denied.test", "allow from any to any"});
  const uint8_t mode = data[0];
  const std::string archive = archive_made && (mode & 0x20) ? scratch.folder + "/archive" : "";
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
    server.Configure(limits ? 1 : 0, nullptr, &firewall, mode & 16, false, "postmaster@gw.test", archive,
                     limits ? 4 : 0, limits ? 3 : 0, limits ? 2 : 0);
    try {
      server.Serve();
    } catch (...) {
    }
  }
  CheckAndClearQueue(scratch.folder, TakeReceivedCount(), !archive.empty());
  DropLogLines();
  return 0;
}
