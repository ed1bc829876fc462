// orvalle-diff against differences that xdelta3 made from random files, and
// against corrupted or mismatched input.
#include <dirent.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/temp_folder.h"

namespace {

// Each test runs the real programs as child processes on files in its own temporary folder, and
// judges them by exit status, by the bytes of the result and by the names left in the folder. The
// files go by fixed names: a test writes old and new, MakeDiff() turns them into diff, and the
// program under test makes result from old and diff. So both inputs must be written before
// MakeDiff(), and a test with several cases has to reset what the case before left.
class OrvalleDiffTest : public testing::Test {
 protected:
  static void Write(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  static bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

  // Exit status of the program (-1 when it did not exit).
  static int Run(std::vector<std::string> args) {
    // The arguments come by value because execv wants writable char pointers; they point into the
    // child's copy of the strings, which is not changed after they are taken. args[0] serves as
    // both the program's path and its argv[0]. A program that cannot be started shows up as status
    // 127.
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Names in the folder, to see that nothing was left behind.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir_.c_str());
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

  // With -f xdelta3 overwrites the diff of an earlier case instead of refusing to.
  void MakeDiff() { ASSERT_EQ(Run({ORVALLE_XDELTA3, "-e", "-f", "-s", dir_ + "old", dir_ + "new", dir_ + "diff"}), 0); }

  const TempFolder folder_{"orvalle-diff-test"};
  // Built from folder_, so it must stay declared after it. The slash at the end lets tests append
  // bare names.
  const std::string dir_ = folder_.path() + "/";
};

std::string RandomBytes(std::mt19937& rng, size_t size) {
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  return data;
}

TEST_F(OrvalleDiffTest, AppliesDifferencesOfRandomFiles) {
  // A fixed seed gives the same files on every run, so a failure can be repeated.
  std::mt19937 rng(20261214);
  struct Case {
    size_t old_size;
    size_t changes;
    size_t appended;
  };
  // The sizes cover an empty old file, a single changed byte with the length kept, and growth:
  // 4096 + 17 makes a new file of 4113 bytes.
  for (const Case& c : {Case{0, 0, 1000}, Case{1, 1, 0}, Case{4096, 10, 17}, Case{300000, 200, 5000}}) {
    SCOPED_TRACE(c.old_size);
    const std::string old_data = RandomBytes(rng, c.old_size);
    std::string new_data = old_data;
    // The emptiness test keeps the modulo from dividing by zero in the first case. Two hits on one
    // position cancel out, so "changes" is an upper bound.
    for (size_t i = 0; i < c.changes && !new_data.empty(); ++i) new_data[rng() % new_data.size()] ^= 0x5a;
    new_data += RandomBytes(rng, c.appended);
    Write(dir_ + "old", old_data);
    Write(dir_ + "new", new_data);
    MakeDiff();
    ::unlink((dir_ + "result").c_str());
    // The result of the previous case is gone by now, so the bytes compared below can only come
    // from this run.
    ASSERT_EQ(Run({ORVALLE_DIFF, dir_ + "old", dir_ + "diff", dir_ + "result"}), 0);
    EXPECT_EQ(Read(dir_ + "result"), new_data);
    EXPECT_EQ(Read(dir_ + "old"), old_data);
  }
  EXPECT_EQ(Listing(), (std::vector<std::string>{"diff", "new", "old", "result"}));
}

TEST_F(OrvalleDiffTest, RefusesCorruptOrMismatchedInputWithoutAResult) {
  std::mt19937 rng(7);
  const std::string old_data = RandomBytes(rng, 50000);
  std::string new_data = old_data;
  // As many bytes go in as come out, so everything outside offsets 1000 to 1299 is the same in
  // both files and can be copied from the old one.
  new_data.replace(1000, 300, RandomBytes(rng, 300));
  Write(dir_ + "old", old_data);
  Write(dir_ + "new", new_data);
  MakeDiff();
  const std::string diff = Read(dir_ + "diff");

  struct Case {
    const char* what;
    std::string diff;
    std::string old_data;
  };
  std::string flipped = diff;
  flipped[flipped.size() / 2] ^= 0x01;
  std::string cut = diff.substr(0, diff.size() / 2);
  // Same length as the real old file and one bit apart, so its size gives nothing away.
  std::string other_old = old_data;
  other_old[100] ^= 0x01;  // inside a span the difference copies from
  for (const Case& c :
       {Case{"flipped byte", flipped, old_data}, Case{"cut short", cut, old_data},
        Case{"not a difference", "plain text\n", old_data}, Case{"another old file", diff, other_old}}) {
    SCOPED_TRACE(c.what);
    // Both inputs are written anew for each case, so no damage carries over to the next one.
    Write(dir_ + "diff", c.diff);
    Write(dir_ + "old", c.old_data);
    EXPECT_NE(Run({ORVALLE_DIFF, dir_ + "old", dir_ + "diff", dir_ + "result"}), 0);
    EXPECT_FALSE(Exists(dir_ + "result"));
    // Also shows that the temporary file was removed after the failure.
    EXPECT_EQ(Listing(), (std::vector<std::string>{"diff", "new", "old"}));
  }
}

TEST_F(OrvalleDiffTest, RefusesWrongArguments) {
  // Status 2 is kept for a wrong argument count. A leading dash is refused before a temporary file
  // is made, while missing input only fails once xdelta3 has run.
  EXPECT_EQ(Run({ORVALLE_DIFF, dir_ + "old", dir_ + "diff"}), 2);
  EXPECT_NE(Run({ORVALLE_DIFF, "-old", dir_ + "diff", dir_ + "result"}), 0);
  EXPECT_NE(Run({ORVALLE_DIFF, dir_ + "missing", dir_ + "missing", dir_ + "result"}), 0);
  EXPECT_FALSE(Exists(dir_ + "result"));
}

}  // namespace
