#include "engine/service/process/process_group.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr int kStopWaitMs = 5000;
constexpr int kPollMs = 10;

bool GroupGone(pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }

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

void EndOwnProcessGroup() {
  ::kill(0, SIGKILL);
  ::_exit(0);
}
