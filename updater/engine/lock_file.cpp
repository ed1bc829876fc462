// Reading and writing the pid of a lock file.
#include "updater/engine/lock_file.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

// Reading 31 of the 32 zeroed bytes keeps the text terminated. The number must end at a newline or
// the end of the text, so "12x" gives 0.
pid_t RecordedPid(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  return pid > 0 && pid <= INT32_MAX && (*end == '\n' || *end == '\0') ? static_cast<pid_t>(pid) : 0;
}

// Emptying the file first means a reader between the two calls gets 0, not an old pid.
bool RecordOwnPid(int fd) {
  const std::string pid = std::to_string(::getpid()) + "\n";
  return ::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
}
