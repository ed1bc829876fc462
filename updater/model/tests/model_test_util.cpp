// The model tests' file helpers: writes, reads, trees and signed files.
#include "updater/model/tests/model_test_util.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

// POSIX leaves this declaration to the program; RunProgram passes it on so that the child inherits
// the environment.
extern char** environ;

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened reads as empty text, so compare with non-empty content to prove
// that it exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::map<std::string, std::string> TreeOf(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    // Links must be sorted out first: is_regular_file follows them, and the target's content would
    // be recorded instead.
    if (entry.is_symlink()) {
      tree[path] = "-> " + std::filesystem::read_symlink(entry.path()).string();
    } else {
      tree[path] = entry.is_regular_file() ? ReadFile(path) : "folder";
    }
  }
  return tree;
}

int RunProgram(const char* const* argv, std::string* out) {
  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out != nullptr) {
    if (::pipe(pipe_fds) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    // The child has no use for the read end and closes its copy.
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  }
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out != nullptr) {
    ::close(pipe_fds[1]);
    // The parent's write end is closed before this loop; otherwise the read would never see the
    // end of the output.
    if (rc == 0) {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) out->append(buffer, static_cast<size_t>(n));
    }
    ::close(pipe_fds[0]);
  }
  if (rc != 0) return -1;
  int status = 0;
  // Waiting comes after the output is drained, because a child blocked on a full pipe would never
  // exit.
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void SignFile(const std::string& path) {
  const std::string key = std::string(VESTRA_TEST_SIGN_KEY) + ".key";
  const char* argv[] = {VESTRA_SIGNTOOL, "sign", key.c_str(), path.c_str(), nullptr};
  ASSERT_EQ(RunProgram(argv), 0) << "signtool sign " << path;
}

void WriteSigned(const std::string& path, const std::string& content) {
  WriteFile(path, content);
  SignFile(path);
}

std::string SigntoolSignature(const std::string& path) {
  const char* argv[] = {VESTRA_SIGNTOOL, "signature", path.c_str(), nullptr};
  std::string out;
  EXPECT_EQ(RunProgram(argv, &out), 0);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

void FlipByte(const std::string& path, size_t offset) {
  std::string data = ReadFile(path);
  // Stops for an offset at or past the end, which includes any offset in an empty file.
  ASSERT_LT(offset, data.size());
  // Inverting the lowest bit always changes the byte and keeps the file's length; a second call
  // restores it.
  data[offset] = static_cast<char>(data[offset] ^ 0x01);
  WriteFile(path, data);
}
