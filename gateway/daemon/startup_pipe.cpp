// The detach from the terminal and the pipe that carries the start-up
// status to the launcher.
#include "gateway/daemon/startup_pipe.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "common/fd_io.h"
#include "gateway/daemon/exit_codes.h"
#include "gateway/daemon/signal_wait.h"
#include "gateway/daemon/startup_settings.h"

namespace {
int g_read_end = -1;
int g_write_end = -1;
// The failure text of a start that fails, at most this long.
constexpr size_t kFailureTextMax = 4096;
std::string g_failure_text;

// Every process the daemon forks (the engine processes) drops the write end,
// so that only the daemon can keep the launcher waiting.
void CloseWriteEndInChild() {
  if (g_write_end < 0) return;
  close(g_write_end);
  g_write_end = -1;
}

[[noreturn]] void RunLauncher() {
  close(g_write_end);
  int32_t status = 0;
  size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&status);
  while (got < sizeof status) {
    const ssize_t n = read(g_read_end, bytes + got, sizeof status - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // A failed start sends its text behind the status: the person who started
  // the daemon reads it here, on the terminal the launcher still has.
  if (got == sizeof status && status != 0) {
    char text[kFailureTextMax];
    size_t length = 0;
    for (;;) {
      const ssize_t n = read(g_read_end, text + length, sizeof text - length);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      length += static_cast<size_t>(n);
      if (length == sizeof text) break;
    }
    if (length > 0) (void)WriteAll(STDERR_FILENO, text, length);
  }
  close(g_read_end);
  _exit(got == sizeof status ? status : kExitDaemonize);
}
}  // namespace

int Daemonize() {
  errno = 0;
  int ends[2];
  if (pipe(ends) != 0) return -1;
  g_read_end = ends[0];
  g_write_end = ends[1];
  const pid_t first = fork();
  if (first < 0) return -1;
  if (first > 0) RunLauncher();

  sigset_t set = MakeSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (setsid() < 0) return -1;
  const pid_t second = fork();
  if (second < 0) return -1;
  if (second > 0) _exit(0);
  close(g_read_end);
  g_read_end = -1;
  pthread_atfork(nullptr, nullptr, CloseWriteEndInChild);
  return 0;
}

int CloseDescriptors(std::initializer_list<int> keep) {
  errno = 0;
  const int chdir_result = chdir("/");
  const long limit = sysconf(_SC_OPEN_MAX);
  if (chdir_result != 0 || limit < 0 || errno != 0) return -1;
  for (long fd = 0; fd < limit; ++fd) {
    if (fd != g_write_end && std::find(keep.begin(), keep.end(), fd) == keep.end()) close(static_cast<int>(fd));
  }
  errno = 0;
  return 0;
}

int RedirectStandardStreams() {
  errno = 0;
  const StartupSettings& settings = Startup();
  if (settings.TracesToFile()) {
    if (open(settings.trace_file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666) < 0) return -1;
  } else if (open("/dev/null", O_RDWR) < 0) {
    return -2;
  }
  if (dup(0) < 0 || dup(0) < 0) return -3;
  return 0;
}

void SetStartupFailureText(const std::string& text) { g_failure_text = text.substr(0, kFailureTextMax); }

void ReportStartup(int code) {
  if (g_write_end < 0) return;
  const int32_t status = code;
  [[maybe_unused]] const ssize_t written = write(g_write_end, &status, sizeof status);
  if (code != 0 && !g_failure_text.empty()) (void)WriteAll(g_write_end, g_failure_text.data(), g_failure_text.size());
  close(g_write_end);
  g_write_end = -1;
}
