#pragma once
// Helpers of the delivery integration tests: real peer processes, a scratch
// queue with envelopes waiting in "5", and a delivery worker pointed at a
// peer on 127.0.0.1, its outcomes settled by the daemon's outcome owner.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/loopback_ports.h"
#include "gateway/core/log_queue.h"
#include "gateway/daemon/delivery_outcomes.h"
#include "gateway/queue/queue.h"
#include "gateway/queue/tests/queue_test_support.h"
#include "gateway/smtp/send_task.h"

// The log lines queued so far that contain the text (the queue is kept).
inline std::vector<std::string> LogLinesWith(const std::string& text) {
  std::lock_guard guard(LogLock());
  std::vector<std::string> lines;
  for (const LogRecord& record : LogQueue()) {
    if (record.text.find(text) != std::string::npos) lines.push_back(record.text);
  }
  return lines;
}

// The values posted for one statistics counter so far (the queue is kept).
inline std::vector<int> StatValues(int id) {
  std::lock_guard guard(StatLock());
  std::vector<int> values;
  for (const auto& e : StatQueue()) {
    if (e.id == id) values.push_back(e.value);
  }
  return values;
}

// A child process, ended with SIGTERM (then SIGKILL) when the object goes.
class PeerProcess {
 public:
  // Starts argv; with capture, the child's standard output is readable
  // through ReadLine.
  explicit PeerProcess(const std::vector<std::string>& argv, bool capture = false) {
    int fds[2] = {-1, -1};
    if (capture && pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (capture) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    if (capture) {
      close(fds[1]);
      out_ = fds[0];
    }
  }
  ~PeerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      for (int i = 0; i < 50; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (out_ >= 0) close(out_);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // One line of the child's output (bounded wait), without its line end.
  std::string ReadLine(int timeout_ms = 10000) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    fcntl(out_, F_SETFL, O_NONBLOCK);
    while (std::chrono::steady_clock::now() < deadline) {
      char c;
      const ssize_t n = read(out_, &c, 1);
      if (n == 1) {
        if (c == '\n') return line;
        line += c;
      } else if (n == 0) {
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return line;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// smtp-sink on address:port writing one dump file per message into folder.
inline std::unique_ptr<PeerProcess> StartSink(const std::string& folder, int port,
                                              const std::vector<std::string>& options,
                                              const char* address = "127.0.0.1") {
  chmod(folder.c_str(), 0777);
  std::vector<std::string> argv = {"/usr/sbin/smtp-sink"};
  // As root the sink must drop its privileges; the dump folder is writable
  // for everyone so that it can still write there.
  if (getuid() == 0) argv.insert(argv.end(), {"-u", "nobody"});
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-d", folder + "/msg.", std::string(address) + ":" + std::to_string(port), "10"});
  auto sink = std::make_unique<PeerProcess>(argv);
  if (!WaitForPort(port, address)) return nullptr;
  return sink;
}

// The dump files of a sink, in name order.
inline std::vector<std::string> SinkDumps(const std::string& folder) {
  std::vector<std::string> dumps;
  for (const auto& name : FolderNames(folder)) {
    if (name.rfind("msg.", 0) == 0) dumps.push_back(ReadWhole(folder + "/" + name));
  }
  return dumps;
}

// A message text with LF line ends, as the sink writes it.
inline std::string WithLf(std::string text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// The daemon's outcome owner, keeping each outcome the worker returned for
// the test to read.
class RecordedOutcomes : public DeliveryOutcomeSink {
 public:
  RecordedOutcomes(const CSendSettings& settings, const RetrySchedule& schedule) : owner_(settings, schedule) {}
  bool Claim(CEnvelope& envelope) override { return owner_.Claim(envelope); }
  void Settle(CEnvelope& envelope, const DeliveryOutcome& outcome) override {
    {
      std::lock_guard guard(lock_);
      for (const RecipientOutcome& recipient : outcome.recipients)
        fates_.push_back({envelope.GetId(), recipient.recipient.address, recipient.fate});
    }
    owner_.Settle(envelope, outcome);
  }
  void GiveBack(CEnvelope& envelope) override { owner_.GiveBack(envelope); }

  // Each recipient of the envelope's outcomes so far with its fate, in turn.
  std::vector<std::pair<std::string, RecipientFate>> Fates(const std::string& id) {
    std::lock_guard guard(lock_);
    std::vector<std::pair<std::string, RecipientFate>> fates;
    for (const Fate& fate : fates_) {
      if (fate.id == id) fates.emplace_back(fate.address, fate.fate);
    }
    return fates;
  }

 private:
  struct Fate {
    std::string id;
    std::string address;
    RecipientFate fate;
  };
  DeliveryOutcomes owner_;
  std::mutex lock_;
  std::vector<Fate> fates_;
};

class DeliveryFixture {
 public:
  DeliveryFixture() {
    chmod(scratch_.path().c_str(), 0755);
    queue_path_ = scratch_.path() + "/queue";
    mkdir(queue_path_.c_str(), 0700);
    queue_.Open(queue_path_);
    settings_.host_name = "gw.test";
    settings_.postmaster = "postmaster@gw.test";
    settings_.queue = &queue_;
    settings_.unreachable_cache = &unreachable_;
    settings_.cache_periods = periods_;
    settings_.read_timeout = settings_.write_timeout = 10;
    settings_.initial_timeout = settings_.hello_timeout = settings_.mail_timeout = settings_.rcpt_timeout = 10;
    settings_.data_initiation_timeout = settings_.data_termination_timeout = settings_.quit_timeout = 10;
    settings_.dsn_template = ReadWhole(DSN_TEMPLATE_FILE);
  }
  ~DeliveryFixture() {
    if (task_) task_->Stop();
  }

  std::string Folder(const std::string& name) {
    const std::string path = scratch_.path() + "/" + name;
    mkdir(path.c_str(), 0777);
    chmod(path.c_str(), 0777);
    return path;
  }

  // Mail for the domain goes to 127.0.0.1:port.
  void RouteTo(int port) { settings_.forward_routes = {"*.test [127.0.0.1:" + std::to_string(port) + "]"}; }

  // The worker hands its outcomes to the daemon's owner of them, made from
  // the settings as they are now.
  bool StartWorker() {
    outcomes_ = std::make_unique<RecordedOutcomes>(
        settings_, RetrySchedule(backoff_[0], backoff_[1], static_cast<uint8_t>(backoff_[2])));
    settings_.outcomes = outcomes_.get();
    task_ = std::make_unique<CSendTask>(settings_);
    return task_->Start(true, -1);
  }

  // An envelope waiting in "5" whose data file holds body.
  CEnvelope MakeEnvelope(const std::string& body, const std::vector<std::string>& recipients,
                         const std::string& sender = "sender@x.test") {
    auto envelope = queue_.CreateEnvelope();
    std::string path, name;
    const int fd = queue_.CreateDataFile(path, name);
    if (write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) name.clear();
    close(fd);
    envelope->SetDataFile(name);
    envelope->SetSender(sender);
    envelope->SetSize(static_cast<uint32_t>(body.size()));
    for (const auto& r : recipients) envelope->AddRecipient(r, {}, "");
    MoveByStep(queue_, *envelope, esToSend);
    return *envelope;
  }

  // The state of the envelope's file ("9" when it is gone).
  char StateOf(const std::string& id) {
    for (const auto& name : FolderNames(queue_path_ + "/env")) {
      if (name.size() == id.size() + 1 && name.substr(1) == id) return name[0];
    }
    return esFinished;
  }

  // Waits until the worker has finished with the envelope: its file is in
  // "5" or gone, and the worker is idle again.
  char WaitDone(const std::string& id, int timeout_ms = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      const char state = StateOf(id);
      if ((state == esToSend || state == esFinished) && task_->GetSendState() == ssIdle) return state;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return StateOf(id);
  }

  CEnvelope Stored(const std::string& id) {
    CEnvelope envelope;
    envelope.ReadFile(queue_path_ + "/env/" + std::string(1, StateOf(id)) + id);
    return envelope;
  }

  std::string Diagnostic(const std::string& id) {
    time_t first, last, next;
    std::string diagnostic;
    Stored(id).GetRetryInfo(first, last, next, diagnostic);
    return diagnostic;
  }

  // The texts of the DSNs queued in "3". Each must read, with Python's email
  // package, as a delivery status report without defects.
  std::vector<std::string> Dsns() {
    std::vector<std::string> texts;
    for (const auto& name : FolderNames(queue_path_ + "/env")) {
      if (name[0] != esReadyToSplit) continue;
      CEnvelope dsn;
      dsn.ReadFile(queue_path_ + "/env/" + name);
      const std::string path = queue_path_ + "/msgd/" + dsn.GetDataFile();
      texts.push_back(ReadWhole(path));
      const std::string check = CheckDsnFile(DSN_CHECK_SCRIPT, path);
      EXPECT_NE(check.find("\"defects\": []"), std::string::npos) << check;
    }
    return texts;
  }

  TempFolder scratch_;
  std::string queue_path_;
  CQueue queue_;
  CTTDUnreachableCache unreachable_;
  uint16_t periods_[3] = {1200, 1200, 1200};
  uint16_t backoff_[3] = {1800, 21600, 5};
  CSendSettings settings_;
  std::unique_ptr<RecordedOutcomes> outcomes_;
  std::unique_ptr<CSendTask> task_;
};
