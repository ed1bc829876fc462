// Real peers for the network module's tests: a private folder they can
// enter, and server processes started for one test and stopped by
// their own pid when it ends.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/testing/loopback_ports.h"
#include "common/testing/temp_folder.h"

// A private folder that the server programs can still enter once they have
// dropped root for their own user.
class PeerFolder : public TempFolder {
 public:
  PeerFolder();
};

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
