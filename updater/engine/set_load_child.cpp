// The engine's loader in a bounded child process.
#include "updater/engine/set_load_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "engine/core/bases/base_set.h"
#include "engine/core/engine/zum_av_engine.h"

namespace {

constexpr size_t kMaxWhy = 512;
constexpr long kCancelPollMs = 250;

// The descriptor the child says why on: above the standard three, with
// every other one closed.
constexpr int kChildPipe = 3;

long MonotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The child: loads, says why it failed on the pipe, and leaves by _exit, so
// that nothing of the updater's (its report's buffer, its locks) is run or
// written twice.
[[noreturn]] void LoadAndExit(const std::string& folder, const std::string& tempFolder, unsigned seconds, int pipe,
                              pid_t parent) {
  // Nothing of the parent's stays open here: a run lock held by a loader
  // that outlived its run would keep every later run out. And it does not
  // outlive it: a parent gone before the signal was set is seen by its pid.
  if (::dup2(pipe, kChildPipe) < 0 || ::close_range(kChildPipe + 1, ~0U, 0) != 0) ::_exit(1);
  pipe = kChildPipe;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
  // Only now a group of its own: whoever sees it there sees a child that
  // already holds nothing of the parent's and dies with it.
  ::setpgid(0, 0);
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  const rlimit cpu{seconds, seconds};
  ::setrlimit(RLIMIT_CPU, &cpu);
  const int quiet = ::open("/dev/null", O_RDWR);
  if (quiet < 0 || ::dup2(quiet, 0) < 0 || ::dup2(quiet, 1) < 0 || ::dup2(quiet, 2) < 0) ::_exit(1);
  if (quiet > 2) ::close(quiet);
  // The engine's private folder goes into the caller's, which goes whole
  // after the check: _exit leaves it behind.
  ::setenv("TMP", tempFolder.c_str(), 1);
  ::unsetenv("TEMP");
  std::string why;
  try {
    ZumAvEngine engine;
    engine.LoadBases(folder.c_str(), nullptr, nullptr);
    ::_exit(0);
  } catch (const ZumAVerror& error) {
    why = error.text();
  } catch (...) {
    why = "an unexpected failure";
  }
  const char* file = load_record().current_file;
  // The file by its name in the set: the folder is the check's own.
  if (file != nullptr && *file != '\0')
    why += std::string(" at ") + (std::strrchr(file, '/') ? std::strrchr(file, '/') + 1 : file);
  WriteAll(pipe, why.substr(0, kMaxWhy));
  ::_exit(2);
}

}  // namespace

SetLoadResult LoadSetInChild(const std::string& folder, const std::string& tempFolder, unsigned wallSeconds,
                             const std::function<bool()>& cancelled) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {false, std::string("no pipe to the loader: ") + std::strerror(errno)};
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return {false, std::string("the loader could not be started: ") + std::strerror(errno)};
  if (pid == 0) LoadAndExit(folder, tempFolder, wallSeconds, writeEnd.get(), parent);
  writeEnd.reset();

  // What the child says, until it closes the pipe (it ended) or its time is
  // up; a child that stops in the loader is killed with what it started.
  std::string said;
  const long deadline = MonotonicMs() + static_cast<long>(wallSeconds) * 1000;
  bool late = false;
  bool stopped = false;
  for (;;) {
    const long left = deadline - MonotonicMs();
    if (left <= 0) {
      late = true;
      break;
    }
    if (cancelled && cancelled()) {
      stopped = true;
      break;
    }
    pollfd p{readEnd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, kCancelPollMs)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char block[256];
    const ssize_t got = ReadSome(readEnd.get(), block, sizeof block);
    if (got <= 0) break;
    if (said.size() < kMaxWhy) said.append(block, static_cast<size_t>(got));
  }
  if (late || stopped) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (stopped) return {false, "the run was asked to end", true};
  if (late) return {false, "the loader did not end within " + std::to_string(wallSeconds) + " seconds"};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {true, ""};
  if (WIFSIGNALED(status))
    return {false, "the loader ended on signal " + std::to_string(WTERMSIG(status)) + " (" +
                       std::string(::strsignal(WTERMSIG(status))) + ")"};
  return {false, said.empty() ? "the loader failed" : said};
}
