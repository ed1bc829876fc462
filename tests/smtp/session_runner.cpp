// The session runner: the listener, the session threads, the test
// configuration, the raw client and the queue readers.
#include "session_runner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "gateway/config/ini_file_reader.h"
#include "gateway/core/clock.h"
#include "gateway/core/log_queue.h"
#include "gateway/core/stats_queue.h"
#include "gateway/smtp/resolver.h"

namespace fs = std::filesystem;

namespace smtptest {

namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The temporary stream is closed at the end of the statement, so the text is on file before the
// caller goes on to load it.
void WriteWhole(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The test configuration, one "key=value" line per entry, by section. A value
// with "\n" in it gives one line per part (list keys such as Rule).
using Section = std::vector<std::pair<std::string, std::string>>;

// Overrides are looked up by key alone, whatever the section, and a key that no section lists has
// no effect. An override replaces the whole default: giving Rule one line drops the three default
// rules.
std::string ConfigText(const std::vector<std::pair<std::string, Section>>& sections,
                       const std::map<std::string, std::string>& overrides) {
  std::string text;
  for (const auto& [name, keys] : sections) {
    text += "[" + name + "]\n";
    for (const auto& [key, fallback] : keys) {
      const auto it = overrides.find(key);
      // An empty value yields no line at all, because getline fails at once; overriding a key with
      // "" therefore leaves it out of the file.
      std::istringstream values(it == overrides.end() ? fallback : it->second);
      std::string value;
      while (std::getline(values, value)) text += key + "=" + value + "\n";
    }
  }
  return text;
}

}  // namespace

// The accept thread starts as the last step, because its sessions use the configuration, the
// firewall rules and the queue without a lock. A failing step throws before there is a thread to
// join.
SessionRunner::SessionRunner(const std::map<std::string, std::string>& overrides, int refuse_mode)
    : refuse_mode_(refuse_mode) {
  for (const char* name : {"control", "queue", "archive", "quarantine", "backup"}) fs::create_directories(dir_ / name);
  archive_ = dir_ / "archive";
  for (const char* name : {"dsn.tpl", "admin.tpl", "sender.tpl", "recipient.tpl", "placeholder.tpl"}) {
    WriteWhole(dir_ / name, "template");
  }
  // The message size limit counts in KB: 10240 here is announced as SIZE 10485760 in the EHLO
  // reply.
  const std::vector<std::pair<std::string, Section>> sections = {
      {"path", {{"BasesPath", dir_ / "bases"}}},
      {"vestra.path",
       {{"ControlPath", dir_ / "control"}, {"QueuePath", dir_ / "queue"}, {"IncomingArchivePath", archive_}}},
      {"vestra.network",
       {{"Hostname", "gw.test"}, {"Postmaster", "postmaster@gw.test"}, {"ProtectedDomains", "example.org"}}},
      {"vestra.access",
       {{"Rule",
         "allow from 127.0.0.0/8 to *@example.org\n"
         "allow from 127.0.0.0/8 to *@gw.test\n"
         "deny from any to any"},
        {"DenyUnresolvedMailfrom", "no"},
        {"DenyUnresolvedConnect", "no"}}},
      {"vestra.limits",
       {{"MaximalIncomingMessageSize", "10240"},
        {"MaximalIncomingSessionSize", "102400"},
        {"MaximalIncomingMessagesPerSession", "20"},
        {"MaximalIncomingRcptsPerMessage", "100"},
        {"MaximalIncomingHops", "20"}}},
      {"vestra.timeouts",
       {{"ReadTimeout", "120"},
        {"WriteTimeout", "120"},
        {"ReceivingCommandTimeout", "300"},
        {"ReceivingDataInitiationTimeout", "600"},
        {"ReceivingDataTerminationTimeout", "1800"}}},
      {"vestra.options", {{"DSNTemplate", dir_ / "dsn.tpl"}, {"DropMalformedMail", "no"}, {"PrependReceived", "yes"}}},
      {"vestra.policy",
       {{"Check", "yes"},
        {"BlockMessage", "infected"},
        {"NotifyAdmin", "infected"},
        {"NotifySender", "infected"},
        {"NotifyRecipient", "none"},
        {"SaveInQB", "infected"},
        {"ActionDisinfected", "cure"},
        {"ActionInfected", "remove"},
        {"ActionSuspicious", "remove"},
        {"ActionProtected", "pass"},
        {"ActionError", "pass"},
        {"ActionFiltered", "remove"},
        {"AdminNotifyAddress", "admin@example.org"},
        {"NotifyFromAddress", "gw@example.org"},
        {"NotifyAdminTemplate", dir_ / "admin.tpl"},
        {"NotifySenderTemplate", dir_ / "sender.tpl"},
        {"NotifyRecipientTemplate", dir_ / "recipient.tpl"},
        {"PlaceholderTemplate", dir_ / "placeholder.tpl"},
        {"QuarantinePath", dir_ / "quarantine"},
        {"BackupPath", dir_ / "backup"}}},
  };
  const std::string path = dir_ / "vestra.conf";
  WriteWhole(path, ConfigText(sections, overrides));
  config_ = std::make_unique<CSMTPInterceptorConfig>();
  CIniFileReader reader(path);
  // The loader's messages go into the exception, so a test with a bad override shows which setting
  // was refused.
  if (config_->Load(reader) != 0) {
    std::string errors;
    for (const auto& e : config_->GetErrors()) errors += e + "\n";
    throw std::runtime_error("test configuration refused:\n" + errors);
  }
  firewall_.LoadRules(config_->Rule);
  if (!queue_.Open(config_->QueuePath)) throw std::runtime_error("cannot open the queue");

  // Close-on-exec keeps the listener out of the client programs that tests start; an inherited
  // copy would hold the port open after Stop.
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname reads this as the size of the buffer before it writes the real length back, so it
  // must be set beforehand.
  socklen_t length = sizeof address;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listen_fd_, 16) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

SessionRunner::~SessionRunner() { Stop(); }

// The wait is cut into 50 ms slices so that stopping_ is seen soon without a connection having to
// arrive. Threads of ended sessions stay in sessions_ until Stop joins them.
void SessionRunner::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    // The new thread may want lock_ too; it just waits for this iteration to end. The address is
    // captured as a string of its own, because the text buffer is gone by then.
    std::lock_guard guard(lock_);
    sessions_.emplace_back([this, fd, client = std::string(text)] { RunSession(fd, client); });
  }
}

// As the receive task sets its session up.
void SessionRunner::RunSession(int fd, const std::string& client) {
  const CSMTPInterceptorConfig& c = *config_;
  CSMTPServer session;
  // One resolver per session thread, through the system resolver.
  std::unique_ptr<CDynamicResolver> resolver;
  // Without this option the session is configured with a null resolver pointer.
  if (c.DenyUnresolvedMailfrom)
    resolver = std::make_unique<CDynamicResolver>("", std::vector<std::string>{}, nullptr, nullptr);
  session.SetSocket(fd);
  session.SetQueue(&queue_);
  session.SetBufferSize(8192);
  session.Configure(static_cast<unsigned>(c.MaximalIncomingMessageSize), resolver.get(), &firewall_, c.PrependReceived,
                    c.DenyUnresolvedMailfrom, c.Postmaster, c.IncomingArchivePath,
                    static_cast<unsigned>(c.MaximalIncomingSessionSize),
                    static_cast<unsigned>(c.MaximalIncomingMessagesPerSession),
                    static_cast<unsigned>(c.MaximalIncomingRcptsPerMessage));
  session.SetMaxHops(static_cast<unsigned>(c.MaximalIncomingHops));
  session.SetClientAddress(client.c_str());
  session.SetTimeouts(c.ReadTimeout, c.WriteTimeout);
  session.SetHostName(c.Hostname);
  session.SetRefuseMode(refuse_mode_);
  session.SetKeepMalformed(!c.DropMalformedMail);
  CTimerManager& timers = session.Timers();
  // Timers 0, 1, 2 and 5 share the command budget, while 3 and 4 have the two DATA budgets. Timer
  // 0 is activated only after its time-out is set; with ReceivingCommandTimeout=1 a client that
  // stays silent after the greeting gets a 421.
  for (int t : {0, 1, 2, 5}) timers.GetTimer(t)->SetTimeout(c.ReceivingCommandTimeout);
  timers.GetTimer(3)->SetTimeout(c.ReceivingDataInitiationTimeout);
  timers.GetTimer(4)->SetTimeout(c.ReceivingDataTerminationTimeout);
  timers.Activate(0);
  // Penalty sleeps are recorded, not slept; stops and time-outs are seen
  // within a tenth of a second.
  session.Penalty().sleeper = [this](unsigned seconds) {
    // Sessions on several threads append to the same list. Three penalties of 1, 8 and 27 are
    // recorded at once instead of costing the test 36 seconds.
    std::lock_guard guard(lock_);
    sleeps_.push_back(seconds);
  };
  session.SetReceiveSliceMs(100);
  {
    // From here Stop can reach the session and WaitIdle counts it, so it is registered before
    // Serve blocks.
    std::lock_guard guard(lock_);
    live_.push_back(&session);
  }
  // An exception leaving a thread's function would terminate the whole test program, and would
  // skip the removal from live_ and the closing of the socket below.
  try {
    session.Serve();
  } catch (...) {
  }
  {
    // The pointer must leave live_ before the session object goes out of scope. Stop calls into
    // the listed sessions under the same lock, so it cannot meet a destroyed one.
    std::lock_guard guard(lock_);
    std::erase(live_, &session);
  }
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

// Polls every 10 ms, with the lock released during the sleep so that ending sessions can remove
// themselves. A connection counts only once RunSession has added it to live_. A time-out of 0
// returns false even when idle.
bool SessionRunner::WaitIdle(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard guard(lock_);
      if (live_.empty()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The exchange makes a second call, such as the destructor's after an explicit Stop, return at
// once. The acceptor is joined first: after that nothing uses the listening socket or adds a
// session, so the socket can be closed and the list is final.
void SessionRunner::Stop() {
  if (stopping_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  std::vector<std::thread> sessions;
  {
    std::lock_guard guard(lock_);
    for (CSMTPServer* s : live_) s->Stop();
    sessions.swap(sessions_);
  }
  // Joined without the lock, since each session needs it to leave live_; holding it here would
  // deadlock.
  for (auto& t : sessions) t.join();
}

std::vector<unsigned> SessionRunner::Sleeps() {
  std::lock_guard guard(lock_);
  return sleeps_;
}

// The order is that of the directory listing, not of arrival, so a test with several messages has
// to find each by its content.
std::vector<StoredMessage> SessionRunner::Stored() const {
  std::vector<StoredMessage> out;
  const std::string queue = config_->QueuePath;
  for (const auto& entry : fs::directory_iterator(queue + "/env")) {
    const std::string name = entry.path().filename().string();
    // The first character of an envelope's file name is its state; files in other states are
    // passed over, as are those ReadFile does not accept.
    if (name.empty() || name[0] != esToCheck) continue;
    StoredMessage m;
    if (!m.envelope.ReadFile(entry.path().string())) continue;
    m.data = ReadWhole(queue + "/msgd/" + m.envelope.GetDataFile());
    m.envelope_text = ReadWhole(entry.path().string());
    out.push_back(std::move(m));
  }
  return out;
}

// Counts files in whatever state they are: one accepted message gives two names, its envelope and
// its data file.
std::vector<std::string> SessionRunner::QueueFiles() const {
  std::vector<std::string> out;
  for (const char* sub : {"/env", "/msgd"}) {
    for (const auto& entry : fs::directory_iterator(config_->QueuePath + sub)) {
      out.push_back(entry.path().filename().string());
    }
  }
  return out;
}

RawClient::RawClient(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot connect");
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) close(fd_);
}

// Loops because send may take only part of the bytes. A failure ends it silently, as the server
// may close in mid-send; the test notices from the replies. Without MSG_NOSIGNAL, writing to a
// closed connection would kill the test program with SIGPIPE.
void RawClient::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Does one read of at most 4096 bytes into buffer_. False means a time-out, a close or an error,
// and only the last two set eof_.
bool RawClient::Fill(int timeout_ms) {
  if (eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  char block[4096];
  const ssize_t n = recv(fd_, block, sizeof block, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(block, static_cast<size_t>(n));
  return true;
}

// Bytes behind the reply stay in buffer_ for the next call, which is how pipelined replies are
// read one by one. On a time-out a partial reply stays there too.
std::string RawClient::Reply(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // A reply ends with a line whose fourth character is a blank.
    size_t start = 0;
    for (;;) {
      const size_t end = buffer_.find("\r\n", start);
      if (end == std::string::npos) break;
      // With "250-a\r\n250 b\r\n" the first line has "-" at index 3, so start moves to 7; index 10
      // is a blank and all 14 bytes are returned. A line shorter than four characters also ends
      // the reply, which keeps the index inside the line.
      if (end - start < 4 || buffer_[start + 3] == ' ') {
        std::string reply = buffer_.substr(0, end + 2);
        buffer_.erase(0, end + 2);
        return reply;
      }
      start = end + 2;
    }
    // The time left is worked out anew before each read, so the time-out bounds the whole reply
    // and not each piece.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Fill(static_cast<int>(left.count()))) return "";
  }
}

// The result includes text received earlier but not yet taken by Reply, and on a time-out whatever
// has come so far.
std::string RawClient::UntilClosed(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!eof_) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    Fill(static_cast<int>(left.count()));
  }
  std::string all;
  all.swap(buffer_);
  return all;
}

// Text still unread is thrown away, so replies of interest must be taken first.
bool RawClient::Closed(int timeout_ms) {
  UntilClosed(timeout_ms);
  return eof_;
}

// The queue is shared by the whole process, so lines of earlier sessions are included unless taken
// before. Copying and clearing under one lock loses no line posted in between.
std::vector<std::string> TakeLog() {
  std::lock_guard guard(LogLock());
  std::vector<std::string> out;
  for (const auto& record : LogQueue()) out.push_back(record.text);
  LogQueue().clear();
  return out;
}

std::map<int, int> TakeStats() {
  std::lock_guard guard(StatLock());
  std::map<int, int> out;
  // Two events with id 4 and value 1 give 4 -> 2. An id without events is absent from the map, so
  // at() on it throws.
  for (const auto& e : StatQueue()) out[e.id] += e.value;
  StatQueue().clear();
  return out;
}

}  // namespace smtptest
