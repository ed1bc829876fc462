// Running the post-update command.
#include "updater/frontend/post_update.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "updater/frontend/report_log.h"
#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "updater/transaction/durable_install.h"
#include "updater/transaction/post_update_mark.h"

namespace {

// The status a shell gives for a command it cannot find.
constexpr int kShellNotFound = 127;

std::string ScriptFolder() {
  for (const char* name : {"TMP", "TEMP"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && ::access(value, R_OK | W_OK) == 0) return value;
  }
  return ::access("/tmp", R_OK | W_OK) == 0 ? "/tmp" : "";
}

}  // namespace

int CreateCommandFile(std::string& path) {
  const std::string folder = ScriptFolder();
  if (folder.empty()) return -1;
  for (;;) {
    char name[4096];
    std::snprintf(name, sizeof name, "%s/wx%x%04x.tmp", folder.c_str(), static_cast<unsigned>(::getpid()),
                  static_cast<unsigned>(std::rand()));
    int fd = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd >= 0) {
      path = name;
      return fd;
    }
    if (errno != EEXIST && errno != EAGAIN && errno != ETXTBSY) return -1;
  }
}

int RunPostUpdateCommand(const std::string& command) {
  std::string script;
  UniqueFd fd(CreateCommandFile(script));
  if (fd.get() < 0) {
    log_message(kLevelError, "Can't exec post update command");
    return kPostUpdateFailed;
  }
  bool written = WriteAll(fd.get(), command.data(), command.size());
  if (::close(fd.release()) != 0) written = false;
  if (!written) {
    ::unlink(script.c_str());
    log_message(kLevelError, "Can't exec post update command");
    return kPostUpdateFailed;
  }
  struct sigaction keep;
  struct sigaction byDefault = {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  ::sigaction(SIGCHLD, &byDefault, &keep);
  std::fflush(stdout);
  pid_t child = ::fork();
  if (child == 0) {
    // The command's input and output are /dev/null, never closed
    // descriptors that a file it opens would then take over.
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      if (null > STDERR_FILENO) ::close(null);
    }
    ::execlp("/bin/sh", "/bin/sh", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(1);
  }
  int status = 0;
  bool waited = false;
  if (child > 0) {
    while (::waitpid(child, &status, 0) < 0) {
      if (errno != EINTR) break;
    }
    waited = true;
  }
  ::unlink(script.c_str());
  ::sigaction(SIGCHLD, &keep, nullptr);
  // A failed fork ran nothing: that is a command that could not run.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : status & 0xff;
  if (!waited || code == kShellNotFound) {
    log_message(kLevelError, "Can't exec post update command");
    return kPostUpdateFailed;
  }
  log_message(kLevelInfo, "Command %s was executed with code %d", command.c_str(), code);
  return kPostUpdateRan;
}

int AnnounceChange(const std::string& command, const std::string& reserveFolder) {
  int code = kPostUpdateRan;
  if (!command.empty()) {
    TransactionStep("post-update-command");
    code = RunPostUpdateCommand(command);
    if (code == kPostUpdateFailed) return code;
    TransactionStep("post-update-ran");
  }
  if (!ClearPostUpdatePending(reserveFolder))
    log_message(kLevelError, "Can't remove %s%s: the next run runs the post update command again",
                reserveFolder.c_str(), kPostUpdateMarkName);
  return code;
}
