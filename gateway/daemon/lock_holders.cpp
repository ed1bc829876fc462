// Who holds a lock on a file, read from the kernel's table of locks.
#include "gateway/daemon/lock_holders.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/unique_fd.h"

namespace {

// The whole of a /proc text; empty where it cannot be read (no holder is
// then known to be a stranger). The table grows with the locks the system
// holds: a bound keeps a flood of them from costing the start memory.
std::string ReadProcText(const std::string& path) {
  constexpr size_t kMaxText = 16u << 20;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd.ok()) return text;
  char block[8192];
  for (;;) {
    const ssize_t got = read(fd.get(), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 || text.size() + static_cast<size_t>(got) > kMaxText) return std::string();
    if (got == 0) return text;
    text.append(block, static_cast<size_t>(got));
  }
}

}  // namespace

bool EffectiveUidOf(pid_t pid, uid_t* uid) {
  const std::string status = ReadProcText("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\nUid:");
  if (at == std::string::npos) return false;
  unsigned long real = 0, effective = 0;
  if (std::sscanf(status.c_str() + at + 5, "%lu %lu", &real, &effective) != 2) return false;
  *uid = static_cast<uid_t>(effective);
  return true;
}

bool HeldOnlyByStrangers(std::string_view locks, dev_t device, ino_t inode, uid_t uid, UidOfProcess uid_of) {
  bool listed = false;
  size_t at = 0;
  while (at < locks.size()) {
    size_t end = locks.find('\n', at);
    if (end == std::string_view::npos) end = locks.size();
    const std::string line(locks.substr(at, end - at));
    at = end + 1;
    // "N: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"; a
    // line "N: -> ..." is a process waiting for the lock, not a holder.
    if (line.find("->") != std::string::npos) continue;
    char kind[16], mode[16], access[16];
    long pid = 0;
    unsigned major_number = 0, minor_number = 0;
    unsigned long long file = 0;
    if (std::sscanf(line.c_str(), "%*d: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &pid, &major_number,
                    &minor_number, &file) != 7)
      return false;
    if (major_number != major(device) || minor_number != minor(device) || file != inode) continue;
    listed = true;
    uid_t holder = 0;
    if (pid <= 0 || !uid_of(static_cast<pid_t>(pid), &holder)) return false;
    if (holder == uid || holder == 0) return false;
  }
  return listed;
}

bool LockHeldOnlyByStrangers(dev_t device, ino_t inode, uid_t uid) {
  return HeldOnlyByStrangers(ReadProcText("/proc/locks"), device, inode, uid, EffectiveUidOf);
}
