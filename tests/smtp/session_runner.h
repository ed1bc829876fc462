#pragma once
// Runs real SMTP server sessions for tests: a listener on 127.0.0.1 (port 0,
// read back), one thread per accepted connection running a CSMTPServer set up
// as the receive task sets it up, a real queue folder and a configuration
// loaded from a file. Also a raw client and readers of what the queue holds.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/temp_folder.h"
#include "gateway/config/firewall.h"
#include "gateway/config/interceptor_config.h"
#include "gateway/queue/envelope.h"
#include "gateway/queue/queue.h"
#include "gateway/smtp/smtp_server.h"

namespace smtptest {

struct StoredMessage {
  CEnvelope envelope;
  std::string data;           // the data file's bytes
  std::string envelope_text;  // the envelope file's bytes
};

class SessionRunner {
 public:
  // overrides: configuration keys and their values, replacing the defaults
  // of the test configuration (a key with several values: lines joined by
  // "\n"). refuse_mode is given to every session.
  explicit SessionRunner(const std::map<std::string, std::string>& overrides = {}, int refuse_mode = 0);
  ~SessionRunner();

  int port() const { return port_; }
  const std::string& archive_folder() const { return archive_; }
  const CSMTPInterceptorConfig& config() const { return *config_; }

  // Envelopes in state "1" with their data files.
  std::vector<StoredMessage> Stored() const;
  // Every file name in the queue's "env" and "msgd" folders.
  std::vector<std::string> QueueFiles() const;
  // The penalty sleeps the sessions asked for, in order.
  std::vector<unsigned> Sleeps();
  // Waits until every session has ended (bounded); false on time-out.
  bool WaitIdle(int timeout_ms = 10000);
  // Stops the listener and every running session.
  void Stop();

 private:
  void AcceptLoop();
  void RunSession(int fd, const std::string& client);

  TempFolder dir_;
  std::string archive_;
  std::unique_ptr<CSMTPInterceptorConfig> config_;
  CFirewall firewall_;
  CQueue queue_;
  int refuse_mode_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex lock_;  // guards what follows
  std::vector<std::thread> sessions_;
  std::vector<CSMTPServer*> live_;
  std::vector<unsigned> sleeps_;
};

// A plain TCP client on 127.0.0.1 with bounded waits.
class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  void Send(const std::string& bytes);
  // One whole reply (all lines of a multi-line reply), "" on time-out or close.
  std::string Reply(int timeout_ms = 10000);
  // Everything until the server closes the connection (bounded).
  std::string UntilClosed(int timeout_ms = 10000);
  bool Closed(int timeout_ms = 10000);

 private:
  bool Fill(int timeout_ms);
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

// Texts of the queued log lines (and clears the queue).
std::vector<std::string> TakeLog();
// Statistics events posted so far (and clears the queue): id -> sum.
std::map<int, int> TakeStats();

}  // namespace smtptest
