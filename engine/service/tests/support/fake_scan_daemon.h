// The fake remote scanning daemon (fake_scan_daemon.py) run for one test:
// listening on a Unix socket and on a loopback TCP port of its choosing,
// and ended by closing its standard input.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

class FakeScanDaemon {
 public:
  explicit FakeScanDaemon(const std::string& socket_path) : socket_path_(socket_path) {
    int in[2], out[2];
    if (::pipe(in) != 0) return;
    if (::pipe(out) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      // Only the test's end of the input pipe may keep the daemon alive.
      ::close(in[1]);
      ::close(out[0]);
      ::execlp("python3", "python3", FAKE_SCAN_DAEMON, socket_path.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    FILE* from = ::fdopen(out[0], "r");
    if (from == nullptr || std::fscanf(from, "%d", &port_) != 1) port_ = 0;
    if (from != nullptr) std::fclose(from);
  }
  ~FakeScanDaemon() {
    if (stdin_ >= 0) ::close(stdin_);  // the daemon ends at the end of its input
    if (pid_ > 0) {
      int status;
      ::waitpid(pid_, &status, 0);  // where SIGCHLD is ignored: ECHILD once it ended
    }
    ::unlink(socket_path_.c_str());
  }
  FakeScanDaemon(const FakeScanDaemon&) = delete;
  FakeScanDaemon& operator=(const FakeScanDaemon&) = delete;

  int port() const { return port_; }
  std::string unix_address() const { return socket_path_; }
  std::string tcp_address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string socket_path_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};
