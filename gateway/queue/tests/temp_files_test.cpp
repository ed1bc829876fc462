// A task's temporary files: their names, removal and reuse, refused names
// and links, and the writer's first failure.
#include "gateway/queue/temp_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/testing/file_faults.h"
#include "gateway/queue/temp_file_writer.h"
#include "gateway/queue/tests/queue_test_support.h"

namespace {
TEST(TemporaryFileProducer, NamesCountUpAndRestartAfterRemoveAll) {
  CTemporaryFileProducer producer;
  producer.SetFolder("/tmp");
  EXPECT_EQ(producer.MakeName("7f_S_"), "/tmp/7f_S_000");
  EXPECT_EQ(producer.MakeName("7f_S_"), "/tmp/7f_S_001");
  EXPECT_EQ(producer.MakeName("7f_D_"), "/tmp/7f_D_002");
  producer.RemoveAll();
  EXPECT_EQ(producer.MakeName("p"), "/tmp/p000");
}

TEST(TemporaryFileProducer, CounterWidensPastThreeDigits) {
  CTemporaryFileProducer producer;
  producer.SetFolder("/x");
  std::string last;
  for (int i = 0; i <= 1234; ++i) last = producer.MakeName("p");
  EXPECT_EQ(last, "/x/p1234");
}

TEST(TemporaryFileProducer, RemovesWhatItMadeAndForgets) {
  TempFolder scratch;
  std::string a, b, c;
  {
    CTemporaryFileProducer producer;
    producer.SetFolder(scratch.path());
    for (std::string* path : {&a, &b}) {
      const int fd = producer.CreateFile("t_", *path);
      ASSERT_GE(fd, 0);
      close(fd);
    }
    producer.RemoveFile(a);
    EXPECT_EQ(FolderNames(scratch.path()), std::vector<std::string>{"t_001"});
    // The counter goes on after a single removal.
    EXPECT_EQ(producer.MakeName("t_"), scratch.path() + "/t_002");

    // A path never made is unlinked anyway; the list stays as it was.
    const std::string stranger = scratch.path() + "/stranger";
    WriteWhole(stranger, "x");
    producer.RemoveFile(stranger);
    EXPECT_EQ(access(stranger.c_str(), F_OK), -1);

    c = producer.MakeName("t_");
    WriteWhole(c, "kept");
  }
  // Destruction leaves the files.
  EXPECT_EQ(FolderNames(scratch.path()), (std::vector<std::string>{"t_001", "t_003"}));

  CTemporaryFileProducer producer;
  producer.SetFolder(scratch.path());
  std::string path;
  close(producer.CreateFile("u_", path));
  close(producer.CreateFile("u_", path));
  producer.RemoveAll();
  EXPECT_EQ(FolderNames(scratch.path()), (std::vector<std::string>{"t_001", "t_003"}));
}

// Kept for reuse: removal punches the content out (nothing of it reads
// back), the same name made again opens the same inode, and a
// TempFileWriter leaves exactly what it wrote. Past the limit files are
// removed as before.
TEST(TemporaryFileProducer, KeptFilesArePunchedOutAndTakenAgain) {
  TempFolder scratch;
  CTemporaryFileProducer producer;
  producer.SetFolder(scratch.path());
  producer.KeepFilesForReuse(2);
  const auto inode = [](const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto holds_nothing = [](const std::string& path) {
    const std::string text = ReadWhole(path);
    return text.find_first_not_of('\0') == std::string::npos;
  };
  std::string first, made;
  close(producer.CreateFile("p_", first));
  WriteWhole(first, "part of a message");
  for (int i = 0; i < 2; ++i) WriteWhole(producer.MakeName("s_"), "more of it");
  const ino_t first_inode = inode(first);
  producer.RemoveAll();
  EXPECT_EQ(FolderNames(scratch.path()), (std::vector<std::string>{"p_000", "s_001"}));
  EXPECT_TRUE(holds_nothing(first));

  const int fd = producer.CreateFile("p_", made);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(made, first);
  EXPECT_EQ(inode(made), first_inode);
  TempFileWriter out;
  ASSERT_TRUE(out.Open(made));
  out << "next";
  EXPECT_TRUE(out.Close());
  EXPECT_EQ(ReadWhole(made), "next");
  EXPECT_EQ(inode(made), first_inode);
  producer.RemoveFile(made);
  EXPECT_TRUE(holds_nothing(made));

  // A new name is made as before. Where the next byte goes counts from the
  // open, across what the buffer holds and what it wrote out.
  const std::string fresh = scratch.path() + "/fresh";
  ASSERT_TRUE(out.Open(fresh));
  out << "new";
  EXPECT_EQ(out.tellp(), 3);
  out << std::string(100000, 'x');
  EXPECT_EQ(out.tellp(), 100003);
  EXPECT_TRUE(out.Close());
  EXPECT_EQ(ReadWhole(fresh), "new" + std::string(100000, 'x'));
  ASSERT_TRUE(out.Open(fresh));
  EXPECT_EQ(out.tellp(), 0);
  out << "new";
  EXPECT_TRUE(out.Close());
  EXPECT_EQ(ReadWhole(fresh), "new");
}

// A writer knows when its file is not whole, and why: an open, a write (here
// of more than its buffer holds, and of the rest at the close), or the cut
// that failed. A file that could not be opened takes nothing in.
TEST(TempFileWriter, KeepsTheFirstFailureOfItsFile) {
  const struct {
    const char* what;
    unsigned calls;
    int error;
    size_t bytes;
  } kCases[] = {
      {"open", kFaultOpenWrite, EMFILE, 10},
      {"write of a full buffer", kFaultWrite, ENOSPC, 100000},
      {"write at the close", kFaultWrite, EDQUOT, 10},
      {"cut", kFaultTruncate, EIO, 10},
  };
  TempFolder scratch;
  const std::string path = scratch.path() + "/part";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TempFileWriter out;
    {
      FileFaults faults(c.calls, path, c.error);
      out.Open(path);
      out << std::string(c.bytes, 'x');
      EXPECT_FALSE(out.Close());
      EXPECT_EQ(faults.Failed(), 1);
    }
    EXPECT_EQ(out.Error(), c.error);
    EXPECT_EQ(out.Path(), path);
    // Written again without a fault: whole, the failure forgotten.
    ASSERT_TRUE(out.Open(path));
    out << "whole";
    EXPECT_TRUE(out.Close());
    EXPECT_EQ(out.Error(), 0);
    EXPECT_EQ(ReadWhole(path), "whole");
  }
  // A writer closed twice, or never opened, wrote no file.
  TempFileWriter out;
  ASSERT_TRUE(out.Open(path));
  EXPECT_TRUE(out.Close());
  EXPECT_FALSE(out.Close());
}

TEST(TemporaryFiles, CreationRefusesExistingNamesAndLinks) {
  TempFolder scratch;
  const std::string target = scratch.path() + "/target";
  const std::string link = scratch.path() + "/link";
  WriteWhole(target, "precious");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(CreateTemporaryFile(target), -1);
  EXPECT_EQ(CreateTemporaryFile(link), -1);
  EXPECT_EQ(ReadWhole(target), "precious");

  const int fd = CreateTemporaryFile(scratch.path() + "/fresh");
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  close(fd);
}
}  // namespace
