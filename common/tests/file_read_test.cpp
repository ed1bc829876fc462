// Whole-file reads with a bound, and files read as streams.
#include "common/file_read.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/file_open.h"
#include "common/file_writer.h"
#include "common/testing/file_faults.h"
#include "common/testing/temp_folder.h"

namespace {

// Writes files through FileWriter and checks that ReadWholeFile, ReadToEnd and InputFile give the
// same bytes back or fail with the expected error. SetUp puts 20000 patterned bytes into "file"
// and keeps them in content_, which most comparisons are made against. The fault tests create a
// FileFaults object for that path before they read, so that its rule is in force for both the
// whole read and the stream.
class FileReadTest : public testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 20000; ++i) content_ += static_cast<char>('a' + i % 26);
    FileWriter writer;
    ASSERT_TRUE(writer.Open(dir_ / "file", O_WRONLY | O_CREAT | O_EXCL, 0600));
    writer.Write(content_);
    ASSERT_TRUE(writer.Close());
  }

  TempFolder dir_{"file-read"};
  std::string content_;
};

// A file is read whole up to its bound and refused past it; what it could
// not read leaves the text as it was.
TEST_F(FileReadTest, AWholeFileIsReadUpToItsBound) {
  const struct {
    size_t bound;
    bool read;
  } cases[] = {{kNoSizeBound, true}, {20000, true}, {19999, false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    std::string text = "before";
    // Cleared for each case, so that the EFBIG checked below cannot be left over from an earlier
    // read.
    errno = 0;
    EXPECT_EQ(ReadWholeFile(dir_ / "file", text, c.bound), c.read);
    EXPECT_EQ(text, c.read ? content_ : "before");
    if (!c.read) {
      EXPECT_EQ(errno, EFBIG);
    }
  }
  std::string empty = "before";
  FileWriter writer;
  ASSERT_TRUE(writer.Open(dir_ / "empty", O_WRONLY | O_CREAT, 0600));
  ASSERT_TRUE(writer.Close());
  EXPECT_TRUE(ReadWholeFile(dir_ / "empty", empty, 0));
  EXPECT_EQ(empty, "");
}

// The room of each read grows with what was read: files of every size
// around those steps are read whole, as text and as bytes, and one byte
// past the bound is still told.
TEST_F(FileReadTest, FilesOfEverySizeAreReadWhole) {
  for (const size_t size : {size_t{1}, size_t{2047}, size_t{4096}, size_t{4097}, size_t{65537}, size_t{300001}}) {
    SCOPED_TRACE(size);
    std::string written;
    // The pattern repeats every 43 bytes and 4096 % 43 is 11, so a block of 4096 bytes read twice
    // or misplaced would not match its surroundings.
    for (size_t i = 0; i < size; ++i) written += static_cast<char>('0' + i % 43);
    FileWriter writer;
    ASSERT_TRUE(writer.Open(dir_ / "sized", O_WRONLY | O_CREAT | O_TRUNC, 0600));
    writer.Write(written);
    ASSERT_TRUE(writer.Close());
    for (const size_t bound : {kNoSizeBound, size, size - 1}) {
      SCOPED_TRACE(bound);
      const bool fits = bound >= size;
      std::string text;
      EXPECT_EQ(ReadWholeFile(dir_ / "sized", text, bound), fits);
      if (fits) {
        EXPECT_EQ(text, written);
      }
      // Opened anew for each bound, because reading moves the descriptor's offset and a second
      // read would start at the end.
      const UniqueFd fd = OpenFile(dir_ / "sized", O_RDONLY);
      std::vector<uint8_t> bytes;
      errno = 0;
      EXPECT_EQ(ReadToEnd(fd.get(), bytes, bound), fits);
      if (fits) {
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), written);
      } else {
        EXPECT_EQ(errno, EFBIG);
      }
    }
  }
}

TEST_F(FileReadTest, InterruptedAndShortReadsReadTheWholeFile) {
  for (const int error : {EINTR, kFaultShort}) {
    SCOPED_TRACE(error);
    // An interrupted read delivers nothing, so the interruptions need a finite count for a retry
    // to get through; short reads still make progress.
    FileFaults faults(kFaultRead, dir_ / "file", error, 1, error == EINTR ? 3 : -1);
    std::string text;
    EXPECT_TRUE(ReadWholeFile(dir_ / "file", text));
    EXPECT_EQ(text, content_);
    InputFile in(dir_ / "file");
    const std::string streamed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(streamed, content_);
    // Without this the test would also pass if no fault had reached the reads.
    EXPECT_GT(faults.Failed(), 0);
  }
}

TEST_F(FileReadTest, AFailedReadIsAnErrorNotTheEnd) {
  FileFaults faults(kFaultRead, dir_ / "file", EIO, 1);
  std::string text = "before";
  errno = 0;
  EXPECT_FALSE(ReadWholeFile(dir_ / "file", text));
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(text, "before");

  InputFile in(dir_ / "file");
  std::string streamed;
  // A last block that is only partly filled makes read() fail, so the loop also looks at gcount()
  // to keep those bytes.
  char block[4096];
  while (in.read(block, sizeof block) || in.gcount() > 0) streamed.append(block, in.gcount());
  EXPECT_TRUE(in.bad());
  EXPECT_EQ(in.Error(), EIO);
  EXPECT_LT(streamed.size(), content_.size());
}

TEST_F(FileReadTest, AStreamSeeksAndRefusesWhatIsNoRegularFile) {
  InputFile in(dir_ / "file");
  ASSERT_TRUE(in.is_open());
  char c = 0;
  // Offset 27 lies in the second run of the alphabet: 27 % 26 is 1, so the byte is 'b'.
  ASSERT_TRUE(in.seekg(27));
  ASSERT_TRUE(in.get(c));
  EXPECT_EQ(c, content_[27]);
  EXPECT_EQ(in.tellg(), 28);
  in.seekg(-1, std::ios::end);
  ASSERT_TRUE(in.get(c));
  EXPECT_EQ(c, content_.back());
  EXPECT_FALSE(in.get(c));
  EXPECT_TRUE(in.eof());
  EXPECT_FALSE(in.bad());

  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  InputFile fifo;
  // Nobody has the fifo open for writing, so an open that waits for a writer would hang here.
  EXPECT_FALSE(fifo.Open(dir_ / "fifo"));
  EXPECT_EQ(fifo.Error(), kNotRegularFile);
  std::string text;
  EXPECT_FALSE(ReadWholeFile(dir_ / "fifo", text));
}

}  // namespace
