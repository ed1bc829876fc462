// Tracing is configured once per process, so each case runs in a child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/testing/temp_folder.h"
#include "gateway/core/log.h"
#include "gateway/core/thread.h"

namespace {
namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `body` in a child whose standard output goes to `stdout_file`; the
// child's exit status is 0 when the body returned true.
bool InChild(const fs::path& stdout_file, const std::function<bool()>& body) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    const bool ok = body();
    std::fflush(stdout);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class TraceTest : public ::testing::Test {
 protected:
  const TempFolder folder_{"core-trace"};
  const fs::path dir_ = folder_.path();
};
}  // namespace

TEST_F(TraceTest, FileGetsHexThreadIdsAndLevelsAboveTheTraceLevelAreDropped) {
  const fs::path trace = dir_ / "trace";
  const fs::path out = dir_ / "out";
  std::string expected;
  ASSERT_TRUE(InChild(out, [&] {
    if (!InitTrace(3, trace.c_str())) return false;
    if (InitTrace(5, nullptr)) return false;  // a second call changes nothing
    TraceMessage(5, "%s\n", "too detailed");
    TraceMessage(3, "Error %d: %s\n", 66, "Error in config file");
    TraceMessage(1, "%s\n", "line\rwith\ncontrols\x7f");
    return TraceLevel() == 3;
  }));
  const std::string text = ReadFile(trace);
  // The child's main thread id, as the parent sees its own: the same value.
  char id[32];
  std::snprintf(id, sizeof id, "%07lx", CurrentThreadId());
  EXPECT_EQ(text, std::string(id) + " Error 66: Error in config file\n" + id + " line with controls \n");
  EXPECT_EQ(ReadFile(out), "");
}

TEST_F(TraceTest, WithoutAFileTraceGoesToStandardOutputInDecimal) {
  const fs::path out = dir_ / "out";
  ASSERT_TRUE(InChild(out, [] {
    if (!InitTrace(5, nullptr)) return false;
    TraceMessage(5, "%s\n", "hello");
    return true;
  }));
  char id[32];
  std::snprintf(id, sizeof id, "%07lu", CurrentThreadId());
  EXPECT_EQ(ReadFile(out), std::string(id) + " hello\n");
}

TEST_F(TraceTest, InvalidLevelOrNoInitWritesNothing) {
  const fs::path out = dir_ / "out";
  ASSERT_TRUE(InChild(out, [] {
    TraceMessage(0, "%s\n", "off");
    TraceMessage(1, "%s\n", "off");
    return !InitTrace(6, nullptr) && TraceLevel() == 0;
  }));
  EXPECT_EQ(ReadFile(out), "");
}
