// Real peers for the network module's tests: a private folder, a free port
// on 127.0.0.1, and server processes started for one test and stopped by
// their own pid when it ends.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/testing/temp_folder.h"

// A private folder that the server programs can still enter once they have
// dropped root for their own user.
class PeerFolder : public TempFolder {
 public:
  PeerFolder();
};

// A port the system had free a moment ago (bound to port 0 and released).
int FreePort();

// A port of 127.0.0.1 where nothing listens, for as long as this object
// lives: it keeps the port bound without listening, so a connection to it is
// refused and no other test's server can take the port meanwhile (as it could
// a port from FreePort).
class ClosedPort {
 public:
  ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  ~ClosedPort();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// True once something accepts connections on 127.0.0.1:port (bounded wait).
bool WaitForPort(int port, int seconds = 10);

// One server process in the foreground; the destructor ends it by its pid.
class PeerProcess {
 public:
  PeerProcess(std::vector<std::string> argv, const std::string& log_path);
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess();
  void Stop();
  // False once the process has ended (a server that could not bind).
  bool Running();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

void WriteText(const std::string& path, const std::string& text);
std::string ReadText(const std::string& path);
// Deterministic bytes that differ from position to position.
std::string PatternBytes(size_t size, unsigned seed = 1);
void SetFileTime(const std::string& path, time_t time);
