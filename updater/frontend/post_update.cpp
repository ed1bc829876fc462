// Running the post-update command.
#include "updater/frontend/post_update.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/fd_io.h"
#include "updater/frontend/folder_rules.h"
#include "updater/frontend/report_log.h"
#include "updater/model/no_follow.h"
#include "updater/transaction/durable_install.h"
#include "updater/transaction/post_update_mark.h"

namespace {

// The status a shell gives for a command it cannot find.
constexpr int kShellNotFound = 127;
constexpr mode_t kScriptMode = 0700;
// The command's whole environment: the caller's (su without "-" passes a
// user's PATH on to root) would let that user's programs run as root in
// place of the command's.
constexpr const char* kCommandEnvironment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", nullptr};

// The run folder is still orvalle's alone: a folder of this user that no
// one else may write, so that nobody could have put another script in
// place of the one written.
bool PrivateFolder(int folder) {
  struct stat st {};
  return ::fstat(folder, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The script in the folder is still the file written through fd.
bool StillThere(int folder, const std::string& name, int fd) {
  struct stat named {
  }, held{};
  return ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &held) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

int CannotRun() {
  log_message(kLevelError, "Can't exec post update command");
  return kPostUpdateFailed;
}

// Runs "/bin/sh script" with standard input and output on /dev/null, the
// fixed PATH and no other variable, and waits for it. The exit code of the shell; -1 when no shell ran (no child,
// or "/bin/sh" could not be executed: the child reports that through a
// pipe that closes on a successful exec).
int RunShell(const std::string& script) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  UniqueFd reader(report[0]);
  UniqueFd writer(report[1]);
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    // The command's input and output are /dev/null, never closed
    // descriptors that a file it opens would then take over.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      if (null > STDERR_FILENO) ::close(null);
    }
    ::execle("/bin/sh", "/bin/sh", script.c_str(), static_cast<char*>(nullptr),
             const_cast<char* const*>(kCommandEnvironment));
    const int error = errno;
    WriteAll(writer.get(), &error, sizeof error);
    ::_exit(1);
  }
  writer.reset();
  if (child < 0) return -1;
  int error = 0;
  const bool execFailed = ReadSome(reader.get(), &error, sizeof error) > 0;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (execFailed) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : status & 0xff;
}

}  // namespace

UniqueFd CreateCommandFile(int runFolder, std::string& name) {
  for (;;) {
    char candidate[64];
    std::snprintf(candidate, sizeof candidate, "wx%x%04x.tmp", static_cast<unsigned>(::getpid()),
                  static_cast<unsigned>(std::rand()));
    UniqueFd fd = OpenFileAt(runFolder, candidate, O_RDWR | O_CREAT | O_EXCL, kScriptMode);
    if (fd.ok()) {
      name = candidate;
      return fd;
    }
    if (errno != EEXIST && errno != EAGAIN && errno != ETXTBSY) return fd;
  }
}

int RunPostUpdateCommand(const std::string& command, const std::string& runFolder) {
  const UniqueFd folder = runFolder.empty() ? UniqueFd() : OpenFolder(runFolder);
  if (!folder.ok() || !PrivateFolder(folder.get())) return CannotRun();
  std::string name;
  UniqueFd fd = CreateCommandFile(folder.get(), name);
  if (!fd.ok()) return CannotRun();
  const bool written = WriteAll(fd.get(), command.data(), command.size());
  // Kept open until the shell is done: the file the shell is given must be
  // this one.
  if (!written || !StillThere(folder.get(), name, fd.get())) {
    ::unlinkat(folder.get(), name.c_str(), 0);
    return CannotRun();
  }
  struct sigaction keep;
  struct sigaction byDefault = {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  ::sigaction(SIGCHLD, &byDefault, &keep);
  const int code = RunShell(WithTrailingSlash(runFolder) + name);
  ::unlinkat(folder.get(), name.c_str(), 0);
  ::sigaction(SIGCHLD, &keep, nullptr);
  // Without a shell (no child, "/bin/sh" not executed) nothing ran.
  if (code < 0 || code == kShellNotFound) return CannotRun();
  log_message(kLevelInfo, "Command %s was executed with code %d", command.c_str(), code);
  return kPostUpdateRan;
}

int AnnounceChange(const std::string& command, const std::string& runFolder, const std::string& reserveFolder) {
  int code = kPostUpdateRan;
  if (!command.empty()) {
    TransactionStep("post-update-command");
    code = RunPostUpdateCommand(command, runFolder);
    if (code == kPostUpdateFailed) return code;
    TransactionStep("post-update-ran");
  }
  if (!ClearPostUpdatePending(reserveFolder))
    log_message(kLevelError, "Can't remove %s%s: the next run runs the post update command again",
                reserveFolder.c_str(), kPostUpdateMarkName);
  return code;
}
