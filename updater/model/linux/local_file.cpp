// The Linux part of the local file helpers: child programs and folder trees.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/unique_fd.h"
#include "updater/model/local_file.h"
#include "updater/model/no_follow.h"

namespace {

constexpr const char* kUnit = "linux/local_file";
// The wait for a child sleeps this long between polls so that it does not
// spin when the callbacks answer at once.
constexpr long kChildPollNanoseconds = 10'000'000;

void LogLine(Log* log, const STRING& text) {
  if (log != nullptr) log->Write(kUnit, kLogDiagnostic, "%s", text.c_str());
}

// A NULL-terminated vector of C texts pointing into `source`.
std::vector<char*> CVector(const std::vector<STRING>* source) {
  std::vector<char*> out;
  if (source != nullptr) {
    for (const STRING& item : *source) out.push_back(const_cast<char*>(item.c_str()));
  }
  out.push_back(nullptr);
  return out;
}

STRING WithSlash(const STRING& dir) { return !dir.empty() && dir.back() == '/' ? dir : dir + "/"; }

// Lists the open folder dir (named path, ending with "/"); its folders are
// entered through their own descriptors, and a link is listed, never entered
// (nor can a link loop recurse).
bool ListInto(int dir, const STRING& path, std::vector<STRING>& out, Log* log, bool withDirs) {
  bool ok = true;
  const bool listed = ForEachEntry(dir, [&](const char* name) {
    STRING full = path + name;
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      LogLine(log, "Failed to stat (" + full + ")\n");
      return true;
    }
    if (!S_ISDIR(st.st_mode)) {
      out.push_back(full);
      return true;
    }
    if (withDirs) out.push_back(full);
    const UniqueFd child = OpenFolderAt(dir, name);
    if (!child.ok() || !ListInto(child.get(), full + "/", out, log, withDirs)) {
      if (!child.ok()) LogLine(log, "Failed to open dir (" + full + "/)\n");
      ok = false;
      return false;
    }
    return true;
  });
  if (!listed) {
    LogLine(log, "Failed to open dir (" + path + ")\n");
    return false;
  }
  return ok;
}

}  // namespace

bool LocalFile::Execute(const std::function<void()>& poll, const std::vector<STRING>* args,
                        const std::vector<STRING>* env, const ChildLimits& limits) {
  // The vectors are built before the fork: the child only calls execve and
  // system calls.
  std::vector<char*> argv = CVector(args);
  std::vector<char*> envp = CVector(env);
  pid_t pid = ::fork();
  if (pid < 0) {
    Fail(kUnit, "Error creating process to patch execute");
    return false;
  }
  if (pid == 0) {
    // A group of its own, so that a child past its time goes with what it
    // started; limits it and its children inherit.
    ::setpgid(0, 0);
    const auto limit = [](int resource, rlim_t value) {
      const struct rlimit bound { value, value };
      return value == 0 || ::setrlimit(resource, &bound) == 0;
    };
    const struct rlimit noCore { 0, 0 };
    ::setrlimit(RLIMIT_CORE, &noCore);
    // Nothing of the updater's own standard files: a line written to a
    // redirected report already past the file size limit would kill the
    // child, and its output is no part of the result.
    const int quiet = ::open("/dev/null", O_RDWR);
    if (quiet < 0 || ::dup2(quiet, 0) < 0 || ::dup2(quiet, 1) < 0 || ::dup2(quiet, 2) < 0) ::_exit(1);
    if (quiet > 2) ::close(quiet);
    if (!limit(RLIMIT_FSIZE, limits.fileBytes) || !limit(RLIMIT_CPU, limits.cpuSeconds)) ::_exit(1);
    ::execve(path_.c_str(), argv.data(), envp.data());
    Fail(kUnit, "Error executing diff utility");
    ::_exit(1);
  }
  struct timespec start {};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (limits.wallSeconds != 0 && now.tv_sec - start.tv_sec >= static_cast<time_t>(limits.wallSeconds)) {
      Fail(kUnit, "Child program ran too long, killed");
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return false;
    }
    if (poll) poll();
    struct timespec pause {
      0, kChildPollNanoseconds
    };
    ::nanosleep(&pause, nullptr);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool LocalFile::ExecutePatch() {
  if (::chmod(path_.c_str(), 0750) != 0) {
    Fail(kUnit, "Error setting executable permissions to execute patch");
    return false;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    Fail(kUnit, "Error creating process to patch execute");
    return false;
  }
  if (pid == 0) {
    ::execl(path_.c_str(), path_.c_str(), static_cast<char*>(nullptr));
    Fail(kUnit, "Error executing patch");
    ::_exit(1);
  }
  return true;
}

bool MakeDirs(const STRING& path, Log*) {
  // Each level is made, or found, without following a link: a folder made
  // through one would lie elsewhere.
  STRING made = !path.empty() && path.front() == '/' ? "/" : "";
  for (size_t start = 0; start < path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) {
      made += path.substr(start, slash - start) + "/";
      if (!MakeFolderNoFollow(made, 0755) && errno != EEXIST) return false;
    }
    start = slash + 1;
  }
  return OpenFolder(path).ok();
}

bool ListDir(const STRING& dir, std::vector<STRING>& out, Log* log, bool withDirs) {
  const UniqueFd folder = OpenFolder(dir);
  if (!folder.ok()) {
    LogLine(log, "Failed to open dir (" + dir + ")\n");
    return false;
  }
  return ListInto(folder.get(), WithSlash(dir), out, log, withDirs);
}

bool ClearDir(const STRING& dir, Log* log, const char* keep) {
  const UniqueFd folder = OpenFolder(dir);
  if (!folder.ok()) {
    LogLine(log, "Specified dir does not exist (" + dir + ")");
    return false;
  }
  if (!EmptyFolder(folder.get(), keep)) {
    LogLine(log, "Error removing " + dir);
    return false;
  }
  return true;
}
