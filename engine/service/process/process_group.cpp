// The wait for an engine process group to end (SIGKILL past a bound), and
// whether one still lives, read from /proc.
#include "engine/service/process/process_group.h"

#include <dirent.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/file_read.h"

namespace {

constexpr int kStopWaitMs = 5000;
constexpr int kPollMs = 10;

bool GroupGone(pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }

// The kernel's flag of a process that has begun to exit.
constexpr unsigned long kProcessExiting = 0x4;
constexpr unsigned long kKillPending = 1ul << (SIGKILL - 1);

struct ProcessStat {
  char state = 0;
  pid_t group = 0;
  unsigned long flags = 0;
  unsigned long pending = 0;
};

// Reads /proc/<pid>/stat: fields after the command name, which may itself
// hold blanks and parentheses.
bool ReadProcessStat(const std::string& pid, ProcessStat& stat) {
  std::string text;
  if (!ReadWholeFile("/proc/" + pid + "/stat", text)) return false;
  const size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return false;
  std::istringstream fields(text.substr(name_end + 1));
  std::vector<std::string> field;
  for (std::string word; field.size() < 29 && fields >> word;) field.push_back(word);
  if (field.size() < 29 || field[0].size() != 1) return false;
  stat.state = field[0][0];
  stat.group = static_cast<pid_t>(std::strtol(field[2].c_str(), nullptr, 10));
  stat.flags = std::strtoul(field[6].c_str(), nullptr, 10);
  stat.pending = std::strtoul(field[28].c_str(), nullptr, 10);
  return true;
}

bool Ending(const ProcessStat& stat) {
  return stat.state == 'Z' || stat.state == 'X' || stat.state == 'x' || (stat.flags & kProcessExiting) != 0 ||
         (stat.pending & kKillPending) != 0;
}

}  // namespace

void WaitProcessGroupGone(pid_t group) {
  if (group <= 0) return;
  const timespec pause{0, kPollMs * 1000000L};
  for (int waited = 0; waited < kStopWaitMs; waited += kPollMs) {
    if (GroupGone(group)) return;
    ::nanosleep(&pause, nullptr);
  }
  ::kill(-group, SIGKILL);
  for (int waited = 0; waited < kStopWaitMs && !GroupGone(group); waited += kPollMs) ::nanosleep(&pause, nullptr);
}

bool ProcessGroupLives(pid_t group) {
  if (group <= 0 || GroupGone(group)) return false;
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return true;  // no process table to look into: it exists
  bool seen = false;
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessStat stat;
    if (!ReadProcessStat(pid, stat) || stat.group != group) continue;
    if (!Ending(stat)) return true;
    seen = true;
  }
  // Members hidden from this process (another user's, under hidepid) are
  // taken to live, but only while the group is still there: its last
  // member may have been reaped during the listing, and a group read as
  // living then is a dead scan server handed out again, whose lost check
  // counts as a second loss.
  return !seen && !GroupGone(group);
}

void EndOwnProcessGroup() {
  ::kill(0, SIGKILL);
  ::_exit(0);
}
