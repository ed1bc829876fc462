// The writer: bytes arrive whole through EINTR and short writes, and the
// first failure of any step is what its close reports.
#include "common/file_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/file_open.h"
#include "common/file_read.h"
#include "common/testing/file_faults.h"
#include "common/testing/temp_folder.h"

namespace {

constexpr int kCreate = O_WRONLY | O_CREAT | O_TRUNC;

// Small and large writes, a write at an offset and a copy: every path by
// which bytes leave the writer.
std::string WriteSample(FileWriter& writer, int source) {
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    const std::string line = "line " + std::to_string(i) + "\r\n";
    writer.Write(line);
    expected += line;
  }
  const std::string large(100000, 'L');
  writer.Write(large);
  expected += large;
  writer.WriteAt(0, "W", 1);
  expected[0] = 'W';
  if (source >= 0) {
    writer.CopyFrom(source);
    expected += "copied bytes";
  }
  return expected;
}

class FileWriterTest : public testing::Test {
 protected:
  std::string Read(const std::string& name) {
    std::string text;
    EXPECT_TRUE(ReadWholeFile(dir_ / name, text));
    return text;
  }

  void SetUp() override {
    FileWriter source;
    ASSERT_TRUE(source.Open(dir_ / "source", kCreate, 0600));
    source.Write("copied bytes");
    ASSERT_TRUE(source.Close());
  }

  // Opened while a rule is armed, so that its reads are the rule's.
  UniqueFd Source() { return OpenFile(dir_ / "source", O_RDONLY); }

  TempFolder dir_{"file-writer"};
};

// Interrupted and short writes (and reads of the copy's source), and
// interrupted cuts and flushes, are carried on: the file holds every
// byte, and nothing reads as a failure.
TEST_F(FileWriterTest, InterruptedAndShortTransfersAreCarriedOn) {
  const struct {
    const char* what;
    unsigned calls;
    int error;
    long count;
  } cases[] = {
      {"writes interrupted", kFaultWrite, EINTR, 50}, {"writes cut short", kFaultWrite, kFaultShort, -1},
      {"reads interrupted", kFaultRead, EINTR, 5},    {"reads cut short", kFaultRead, kFaultShort, -1},
      {"cuts interrupted", kFaultTruncate, EINTR, 3}, {"flushes interrupted", kFaultSync, EINTR, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string("out-") + std::to_string(&c - cases);
    FileWriter writer;
    std::string expected;
    {
      FileFaults faults(c.calls, dir_.path() + "/*", c.error, 0, c.count);
      const UniqueFd source = Source();
      ASSERT_TRUE(writer.Open(dir_ / name, kCreate, 0600));
      expected = WriteSample(writer, source.get());
      EXPECT_TRUE(writer.Truncate(expected.size()));
      EXPECT_TRUE(writer.SyncData());
      EXPECT_TRUE(writer.Sync());
      EXPECT_TRUE(writer.Close()) << std::strerror(writer.Error());
      EXPECT_GT(faults.Failed(), 0);
    }
    EXPECT_EQ(writer.Error(), 0);
    EXPECT_EQ(Read(name), expected);
  }
}

// Whichever step fails first, the close reports its error, and the later
// steps answer false without writing.
TEST_F(FileWriterTest, TheFirstFailureOfAnyStepIsKept) {
  const struct {
    const char* what;
    unsigned calls;
    const char* file;
    int error;
  } cases[] = {
      {"open", kFaultOpenWrite, "failing", EMFILE}, {"write", kFaultWrite, "failing", ENOSPC},
      {"sync", kFaultSync, "failing", EIO},         {"cut", kFaultTruncate, "failing", EDQUOT},
      {"copy's read", kFaultRead, "source", EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FileWriter writer;
    {
      FileFaults faults(c.calls, dir_ / c.file, c.error);
      const UniqueFd source = Source();
      writer.Open(dir_ / "failing", kCreate, 0600);
      WriteSample(writer, source.get());
      writer.Sync();
      writer.Truncate(10);
    }
    EXPECT_FALSE(writer.Write("more"));
    EXPECT_FALSE(writer.Close());
    EXPECT_EQ(writer.Error(), c.error);
    EXPECT_FALSE(writer.Close()) << "a second close repeats the answer";
  }
}

TEST_F(FileWriterTest, AWriterWithoutAFileFails) {
  FileWriter writer;
  EXPECT_FALSE(writer.Write("x"));
  EXPECT_FALSE(writer.Close());
  EXPECT_EQ(writer.Error(), EBADF);

  ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), (dir_ / "link").c_str()), 0);
  EXPECT_FALSE(writer.Open(dir_ / "link", kCreate, 0600));
  EXPECT_EQ(writer.Error(), ELOOP);
  EXPECT_NE(::access((dir_ / "elsewhere").c_str(), F_OK), 0);
}

// A file written over from its start is cut where the writing ended.
TEST_F(FileWriterTest, PositionCountsBufferedBytesAndCutsThere) {
  FileWriter writer;
  ASSERT_TRUE(writer.Open(dir_ / "cut", kCreate, 0600));
  writer.Write(std::string(50, 'x'));
  ASSERT_TRUE(writer.Close());
  ASSERT_TRUE(writer.Open(dir_ / "cut", O_WRONLY));
  writer.Write("short");
  EXPECT_EQ(writer.Position(), 5u);
  EXPECT_TRUE(writer.Truncate(writer.Position()));
  EXPECT_TRUE(writer.Close());
  EXPECT_EQ(Read("cut"), "short");
}

}  // namespace
