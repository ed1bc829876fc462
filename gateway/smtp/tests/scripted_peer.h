#pragma once
// An in-process SMTP peer on one end of a socket pair: it greets, answers
// every command line through a responder, takes message text after a 354 and
// answers the final dot. It records every command and the raw message text
// (still dot-stuffed), so tests see exactly what the client put on the wire.
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/smtp/tcp_remote.h"

class ScriptedPeer {
 public:
  // The reply to a command line (without CR LF); the text is sent as it is,
  // so multi-line replies carry their own CR LF. Empty: no reply.
  using Responder = std::function<std::string(const std::string& command)>;

  ScriptedPeer(std::string greeting, Responder responder, std::string dot_reply = "250 2.0.0 Ok\r\n")
      : greeting_(std::move(greeting)), responder_(std::move(responder)), dot_reply_(std::move(dot_reply)) {
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedPeer() {
    shutdown(fds_[0], SHUT_RDWR);
    thread_.join();
    close(fds_[0]);
    close(fds_[1]);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int client_fd() const { return fds_[0]; }
  std::vector<std::string> commands() {
    std::lock_guard guard(lock_);
    return commands_;
  }
  std::string data() {
    std::lock_guard guard(lock_);
    return data_;
  }

 private:
  void Write(const std::string& text) {
    if (!text.empty()) (void)!write(fds_[1], text.data(), text.size());
  }

  void Serve() {
    Write(greeting_);
    std::string input;
    bool in_data = false;
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(fds_[1], buffer, sizeof buffer);
      if (n <= 0) return;
      input.append(buffer, static_cast<size_t>(n));
      size_t end;
      while ((end = input.find("\r\n")) != std::string::npos) {
        const std::string line = input.substr(0, end);
        input.erase(0, end + 2);
        if (in_data) {
          if (line == ".") {
            in_data = false;
            Write(dot_reply_);
          } else {
            std::lock_guard guard(lock_);
            data_ += line + "\r\n";
          }
          continue;
        }
        {
          std::lock_guard guard(lock_);
          commands_.push_back(line);
        }
        const std::string reply = responder_(line);
        Write(reply);
        if (line == "DATA" && reply.rfind("354", 0) == 0) in_data = true;
      }
    }
  }

  std::string greeting_;
  Responder responder_;
  std::string dot_reply_;
  int fds_[2] = {-1, -1};
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> commands_;
  std::string data_;
};

// A connection that is one end of a socket pair.
class SocketRemote : public CRemote {
 public:
  explicit SocketRemote(int fd) : fd_(fd) {}
  int GetReadSocket() override { return fd_; }
  int GetWriteSocket() override { return fd_; }

 private:
  int fd_;
};

// The usual answers of a peer; tests override single commands.
inline std::string StandardReply(const std::string& command) {
  if (command.rfind("EHLO", 0) == 0) return "250-peer.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n";
  if (command.rfind("HELO", 0) == 0) return "250 peer.test\r\n";
  if (command.rfind("MAIL", 0) == 0 || command.rfind("RCPT", 0) == 0) return "250 2.1.0 Ok\r\n";
  if (command == "DATA") return "354 End data with <CR><LF>.<CR><LF>\r\n";
  if (command == "RSET") return "250 2.0.0 Ok\r\n";
  if (command == "QUIT") return "221 2.0.0 Bye\r\n";
  return "502 5.5.2 Error: command not recognized\r\n";
}
