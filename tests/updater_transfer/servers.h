// The servers of the network module's tests, each on its own free port of
// 127.0.0.1 with its configuration in a private folder.
#pragma once

#include <memory>
#include <string>

#include "tests/updater_transfer/peers.h"

// A started server: its port, and its process stopped by pid at the end.
class Server {
 public:
  int port() const { return port_; }
  bool up() const { return process_ != nullptr; }
  std::string url(const std::string& scheme, const std::string& path = "") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 protected:
  // Starts the command the writer makes for a port. The port stays held
  // until the server listens there (every one of them binds with
  // SO_REUSEADDR), so no other test can take it meanwhile; a server that
  // ended instead is tried once more on another port.
  template <typename Start>
  void Launch(const std::string& log, Start start) {
    for (int attempt = 0; attempt < 2 && !process_; ++attempt) {
      const ReservedPort reserved;
      port_ = reserved.port();
      process_ = start(port_, log);
      if (!WaitForPort(port_) || !process_->Running()) process_.reset();
    }
  }
  int port_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

// nginx serving `root`, with "/secret/" behind Basic auth (user "upd",
// password "pw"), "/busy.bin" answering 503, "/broken.bin" and "/fail/..." 500, and
// redirects: "/moved.bin" to "/a.bin", "/old/X" to "/X", "/loop.bin" to
// itself, "/long.bin" to a path of 1000 characters, "/away.bin" to another
// server and "/tls.bin" to https.
class NginxServer : public Server {
 public:
  NginxServer(const TempFolder& folder, const std::string& root);
  // One line per request answered, as nginx writes it.
  std::string AccessLog() const { return ReadText(accessLog_); }
  // The access log once it holds `line` (nginx writes a request's line after
  // its last byte went out, so a client may finish first), or as it stands
  // after ten seconds.
  std::string AccessLogWith(const std::string& line) const;

 private:
  std::string accessLog_;
};

// vsftpd serving `root` to anonymous users; no other login is accepted.
// It needs root (it drops to "nobody" for each session).
class VsftpdServer : public Server {
 public:
  VsftpdServer(const TempFolder& folder, const std::string& root);
};

// True when vsftpd can run here; tests skip themselves otherwise.
bool CanRunVsftpd();

// pyftpdlib serving `root` anonymously, naming another address in PASV.
class MasqueradingFtpServer : public Server {
 public:
  MasqueradingFtpServer(const TempFolder& folder, const std::string& root);
};

// One of the scripted peers (http_script.py, ftp_script.py) in a mode;
// every request it reads is appended to record().
class ScriptServer : public Server {
 public:
  ScriptServer(const TempFolder& folder, const std::string& script, const std::string& mode, const std::string& file);
  std::string Recorded() const { return ReadText(record_); }

 private:
  std::string record_;
};

// tinyproxy, optionally asking for Basic auth (user "px", password "ppw").
class TinyproxyServer : public Server {
 public:
  TinyproxyServer(const TempFolder& folder, bool with_auth);
};

// squid as an HTTP proxy for ftp:// addresses.
class SquidServer : public Server {
 public:
  explicit SquidServer(const TempFolder& folder);
};
