// The signature verifier: a good file's signature text, and -1 for anything
// else.
#include "updater/model/signature_verifier.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "updater/model/tests/model_test_util.h"
#include "updater/model/tests/recording_log.h"

namespace {

class SignatureVerifierTest : public testing::Test {
 protected:
  int Text(const std::string& path, std::string* text) {
    char* out = sentinel_;
    int rc = verifier_.GetFileSignature(path.c_str(), &out);
    if (rc == 0) {
      *text = out;
      std::free(out);
    } else {
      EXPECT_EQ(out, sentinel_) << "*out must stay untouched on failure";
    }
    return rc;
  }

  TempDir dir_;
  SignatureVerifier verifier_;
  char sentinel_[1] = {0};
};

TEST_F(SignatureVerifierTest, GoodFileGivesItsLastLinesText) {
  const std::string path = dir_ / "signed.xml";
  WriteSigned(path, "<UpdateFiles/>\n");
  SignFile(path);  // two lines: the text is that of the last one
  EXPECT_EQ(verifier_.CheckFileSignature(path.c_str()), 0);
  std::string text;
  ASSERT_EQ(Text(path, &text), 0);
  EXPECT_EQ(text.size(), 58u);
  EXPECT_EQ(text, SigntoolSignature(path));
  const std::string data = ReadFile(path);
  EXPECT_EQ(text, data.substr(data.size() - 60, 58));
}

TEST_F(SignatureVerifierTest, AnythingButAGoodSignatureIsMinusOne) {
  const std::string flipped = dir_ / "flipped";
  WriteSigned(flipped, "some signed data of a file\n");
  FlipByte(flipped, 3);
  const std::string unsigned_file = dir_ / "unsigned";
  WriteFile(unsigned_file, std::string(200, 'x'));
  const std::string tiny = dir_ / "tiny";
  WriteFile(tiny, "short");
  const std::string missing = dir_ / "missing";
  for (const std::string& path : {flipped, unsigned_file, tiny, missing, dir_.path()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(verifier_.CheckFileSignature(path.c_str()), -1);
    std::string text;
    EXPECT_EQ(Text(path, &text), -1);
  }
}

// Runs act in a child; true when the child ended with act's true within
// the bound. A read that waits on a FIFO never ends: the child is then
// killed, and the test fails instead of hanging.
bool EndsInChild(const std::function<bool()>& act) {
  constexpr int kBoundMilliseconds = 60000;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(act() ? 0 : 1);
  int status = 0;
  for (int waited = 0; waited < kBoundMilliseconds; waited += 10) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const struct timespec pause { 0, 10 * 1000 * 1000 };
    ::nanosleep(&pause, nullptr);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  ADD_FAILURE() << "still waiting after " << kBoundMilliseconds << " ms";
  return false;
}

bool MakeSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return bound;
}

// What another user may put in a bases folder under the name of a signed
// file: a FIFO nobody writes to, a link to a good file, a socket. Each read
// refuses it at once, follows and waits on nothing, and names it.
TEST_F(SignatureVerifierTest, WhatIsNoRegularFileIsRefusedAtOnceAndNamed) {
  const std::string good = dir_ / "good";
  WriteSigned(good, "<UpdateFiles/>\n");
  const struct {
    const char* name;
    std::function<bool(const std::string&)> plant;
    const char* kind;
  } cases[] = {
      {"fifo", [](const std::string& path) { return ::mkfifo(path.c_str(), 0644) == 0; }, "a FIFO"},
      {"link", [&](const std::string& path) { return ::symlink(good.c_str(), path.c_str()) == 0; }, "a symbolic link"},
      {"socket", MakeSocket, "a socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / c.name;
    ASSERT_TRUE(c.plant(path));
    EXPECT_TRUE(EndsInChild([&] {
      RecordingLog log;
      SignatureVerifier verifier(&log);
      char* out = nullptr;
      std::string content, text;
      const bool refused = verifier.CheckFileSignature(path.c_str()) == -1 &&
                           verifier.GetFileSignature(path.c_str(), &out) == -1 &&
                           verifier.ReadSignedFile(path.c_str(), &content, &text) == -1;
      const std::string line = "'" + path + "' is " + c.kind + ": it is not read";
      const bool named = log.lines.size() == 3 && log.Contains(line) && log.lines[0].level == kLogError;
      if (!refused || !named) std::fprintf(stderr, "refused: %d, log:\n%s", refused, log.All().c_str());
      return refused && named;
    }));
  }
}

}  // namespace
