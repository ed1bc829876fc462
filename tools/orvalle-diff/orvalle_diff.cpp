// orvalle-diff OLD DIFF RESULT: builds RESULT from OLD and the VCDIFF
// difference DIFF with xdelta3, the utility the updater's DiffUtilPath names.
// Differences are made with: xdelta3 -e -s OLD NEW DIFF
//
// xdelta3 runs by its absolute path with an empty environment and never
// spawns a (de)compressor. It writes to a temporary file beside RESULT, which
// is renamed to RESULT only after xdelta3 succeeded: a corrupted difference
// exits non-zero and leaves no RESULT behind.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/path.h"

namespace {

constexpr int kUsage = 2;
constexpr int kFailed = 1;

int Fail(const char* what, const std::string& path) {
  std::fprintf(stderr, "orvalle-diff: %s: %s\n", what, path.c_str());
  return kFailed;
}

// Runs xdelta3 on the arguments and waits for it: true on exit status 0.
bool RunXdelta(const std::string& old_file, const std::string& diff_file, const std::string& output) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const char* const argv[] = {"xdelta3",         "-d",           "-f",   "-D", "-R", "-q", "-s", old_file.c_str(),
                                diff_file.c_str(), output.c_str(), nullptr};
    char* const env[] = {nullptr};
    ::execve(ORVALLE_XDELTA3, const_cast<char* const*>(argv), env);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: orvalle-diff OLD DIFF RESULT\n");
    return kUsage;
  }
  const std::string old_file = argv[1];
  const std::string diff_file = argv[2];
  const std::string result = argv[3];
  for (const std::string* path : {&old_file, &diff_file, &result}) {
    // A name xdelta3 would read as an option.
    if (path->empty() || path->front() == '-') return Fail("refused argument", *path);
  }
  std::string temp = FolderOf(result) + "/.orvalle-diff-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Fail("cannot create a temporary file beside", result);
  ::close(fd);
  if (!RunXdelta(old_file, diff_file, temp)) {
    ::unlink(temp.c_str());
    return Fail("cannot apply the difference", diff_file);
  }
  if (::chmod(temp.c_str(), 0644) != 0 || ::rename(temp.c_str(), result.c_str()) != 0) {
    ::unlink(temp.c_str());
    return Fail("cannot write", result);
  }
  return 0;
}
