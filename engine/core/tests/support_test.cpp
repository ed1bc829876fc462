// The engine's support code: cached file handles, the pointer list, and a
// floppy image's geometry and sectors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/temp_folder.h"
#include "engine/core/support/disk.h"
#include "engine/core/support/efile.h"
#include "engine/core/support/plist.h"

namespace zumio {
namespace {

// Drives the cached file handles, the pointer list and the disk functions and compares their
// return values and stored data with worked-out numbers. Tests that change a file also read it
// back with a plain stream, so a mistake shared by the tested read and write paths still shows.
// The file tests run between acquiring and releasing the block cache, which their fixture does.
// The test bytes repeat every 251 positions, out of step with 512-byte sectors, so a neighbouring
// sector does not match by chance.
std::string Pattern(size_t size, int seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 13 + static_cast<size_t>(seed)) % 251);
  return data;
}

// Reads through a separate stream, past the block cache, so it sees only what has reached the
// file. A file that cannot be opened gives an empty string.
std::string FileContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class EFileTest : public ::testing::Test {
 protected:
  // The cache must be held before a test opens its first handle; TearDown gives it back while the
  // temporary folder still exists, since members are destroyed later.
  void SetUp() override { block_cache_acquire(); }
  void TearDown() override { block_cache_release(); }
  // Opens for writing and, by default, creates a file that is absent. Tests pass OPEN_EXISTING
  // when a missing file must fail.
  EFile* Open(const std::string& name, uint32_t creation = OPEN_ALWAYS) {
    return efile_open((dir_ + "/" + name).c_str(), GENERIC_WRITE, 0, nullptr, creation, 0, nullptr);
  }
  // Declared before dir_, which is initialized from it.
  const TempFolder folder_{"efile"};
  const std::string dir_ = folder_.path();
};

TEST_F(EFileTest, AByteFarOutGrowsTheFileAndCloseSetsItsLength) {
  EFile* f = Open("far");
  ASSERT_NE(f, nullptr);
  // A seek past the end succeeds. The one byte written at offset 70000 then makes the size 70001,
  // with zeros in the gap.
  EXPECT_EQ(efile_seek(f, 70000, 0), 70000u);
  uint32_t done = 0;
  ASSERT_TRUE(efile_write(f, "x", 1, &done));
  EXPECT_EQ(efile_size(f), 70001u);
  // The content is compared only after the close, because written data may still sit in cache
  // blocks until then.
  EXPECT_TRUE(efile_close(f));
  std::string content = FileContent(dir_ + "/far");
  ASSERT_EQ(content.size(), 70001u);
  EXPECT_EQ(content, std::string(70000, '\0') + "x");
}

TEST_F(EFileTest, BlocksWriteBackAcrossBoundariesAndEviction) {
  // More handles than cache blocks, each writing across a block boundary.
  std::vector<EFile*> files;
  // All 20 handles stay open together, so writing through the later ones forces blocks of the
  // earlier ones out of the cache.
  for (int i = 0; i < 20; ++i) {
    files.push_back(Open("f" + std::to_string(i)));
    ASSERT_NE(files.back(), nullptr);
  }
  for (int i = 0; i < 20; ++i) {
    // The loop index is the seed, so a block written back to the wrong file would show as
    // different bytes.
    std::string data = Pattern(70000, i);
    uint32_t done = 0;
    ASSERT_TRUE(efile_write(files[static_cast<size_t>(i)], data.data(), 70000, &done));
    EXPECT_EQ(done, 70000u);
  }
  for (int i = 0; i < 20; ++i) {
    EFile* f = files[static_cast<size_t>(i)];
    // The write left the position at 70000; without going back to 0 the read would find no data.
    EXPECT_EQ(efile_seek(f, 0, 0), 0u);
    std::string back(70000, '\0');
    uint32_t done = 0;
    ASSERT_TRUE(efile_read(f, back.data(), 70000, &done));
    EXPECT_EQ(done, 70000u);
    EXPECT_EQ(back, Pattern(70000, i));
    EXPECT_TRUE(efile_close(f));
    EXPECT_EQ(FileContent(dir_ + "/f" + std::to_string(i)), Pattern(70000, i));
  }
}

TEST_F(EFileTest, ReadsSeeksAndTruncation) {
  std::ofstream(dir_ + "/three", std::ios::binary) << "abc";
  EFile* f = efile_open((dir_ + "/three").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, nullptr);
  // The last argument is the origin: 0 start, 1 current position, 2 end. Five bytes before the end
  // of a 3-byte file is offset -2, which is refused, as is 0x80000000, past the signed 32-bit
  // range.
  EXPECT_EQ(efile_seek(f, static_cast<uint32_t>(-5), 2), kEFileError);
  EXPECT_EQ(efile_seek(f, 0x80000000u, 0), kEFileError);
  EXPECT_EQ(efile_seek(f, static_cast<uint32_t>(-1), 2), 2u);
  char buffer[100];
  uint32_t done = 0;
  // From offset 2 only one of the 100 bytes asked for exists; a short read still succeeds and
  // reports its length in done.
  EXPECT_TRUE(efile_read(f, buffer, 100, &done));
  EXPECT_EQ(done, 1u);
  EXPECT_EQ(buffer[0], 'c');
  // The read ended at position 3, so 10 further gives 13. Reading past the end is a success with 0
  // bytes, not an error.
  EXPECT_EQ(efile_seek(f, 10, 1), 13u);
  EXPECT_TRUE(efile_read(f, buffer, 100, &done));
  EXPECT_EQ(done, 0u);
  EXPECT_TRUE(efile_close(f));

  std::ofstream(dir_ + "/long", std::ios::binary) << Pattern(1000, 1);
  f = Open("long", OPEN_EXISTING);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(efile_seek(f, 990, 0), 990u);
  EXPECT_TRUE(efile_read(f, buffer, 100, &done));
  EXPECT_EQ(done, 10u);
  EXPECT_EQ(efile_seek(f, 500, 0), 500u);
  // Cuts at the current position, 500. The file is compared while the handle is still open, so the
  // cut must reach the disk without waiting for the close.
  EXPECT_TRUE(efile_truncate(f));
  EXPECT_EQ(FileContent(dir_ + "/long"), Pattern(500, 1));
  // Growing again shows zeros where the cut bytes were.
  EXPECT_EQ(efile_seek(f, 600, 0), 600u);
  // One byte at 600 gives 601 bytes: 500 of the pattern, 100 zeros and the z.
  EXPECT_TRUE(efile_write(f, "z", 1, &done));
  EXPECT_TRUE(efile_close(f));
  EXPECT_EQ(FileContent(dir_ + "/long"), Pattern(500, 1) + std::string(100, '\0') + "z");
  // A null handle gives the error value instead of a crash.
  EXPECT_EQ(efile_size(nullptr), kEFileError);
  EXPECT_EQ(Open("missing", OPEN_EXISTING), nullptr);
}

TEST_F(EFileTest, BorrowedFilesGetTheirPositionBack) {
  std::string path = dir_ + "/borrowed";
  std::ofstream(path, std::ios::binary) << Pattern(5000, 3);
  HANDLE h = CreateFile(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Leaves the borrowed handle at a position that is neither the start nor the end, so its return
  // can be told apart from a reset.
  SetFilePointer(h, 1234, nullptr, FILE_BEGIN);
  // With no name, the EFile works on the handle passed last. Its own position starts at 0, not
  // 1234, as the first four bytes read show.
  EFile* f = efile_open(nullptr, 0, 0, nullptr, 0, 0, h);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(efile_size(f), 5000u);
  char buffer[4];
  uint32_t done = 0;
  ASSERT_TRUE(efile_read(f, buffer, 4, &done));
  EXPECT_EQ(std::string(buffer, 4), Pattern(4, 3));
  EXPECT_TRUE(efile_close(f));
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 1234u);
  // Closing the EFile leaves the borrowed handle open; its owner still has to close it.
  EXPECT_TRUE(CloseHandle(h));
}

// Offsets are 32-bit: a file of 2 GiB or more does not open rather than
// being read in part (sparse files, no disk space used).
TEST_F(EFileTest, FilesOf2GiBOrMoreDoNotOpen) {
  struct Case {
    uint64_t size;
    bool opens;
  };
  // The sizes are the largest that opens, the first that does not, and one that would look like
  // 100 bytes if cut to 32 bits.
  const Case cases[] = {{0x7FFFFFFFull, true}, {0x80000000ull, false}, {(1ull << 32) + 100, false}};
  for (const Case& c : cases) {
    const std::string path = dir_ + "/sparse";
    std::ofstream(path, std::ios::binary | std::ios::trunc).close();
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.size)), 0) << c.size;
    EFile* f = efile_open(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(f != nullptr, c.opens) << c.size;
    if (f == nullptr) continue;
    EXPECT_EQ(efile_size(f), c.size) << c.size;
    EXPECT_TRUE(efile_close(f));
  }
}

TEST(PList, GrowsInsertsAndRemoves) {
  PList list;
  plist_init(&list);
  int items[10];
  // The list stores the addresses only, so the integers need no values. An append returns the
  // index of the new item.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(plist_append(&list, &items[i]), i);
  EXPECT_EQ(list.capacity, 12);  // automatic growth by 4 below 32 items
  // Places three null items at index 2. The count goes from 10 to 13, past the capacity of 12, and
  // the old item 2 moves to index 5.
  ASSERT_TRUE(plist_insert(&list, 2, nullptr, 3));
  EXPECT_EQ(list.count, 13);
  EXPECT_EQ(list.items[1], &items[1]);
  EXPECT_EQ(list.items[4], nullptr);
  EXPECT_EQ(list.items[5], &items[2]);
  EXPECT_EQ(plist_remove(&list, 2, 3), 10);
  EXPECT_EQ(list.items[2], &items[2]);
  // A count past the end is cut short: only items 8 and 9 go, and 8 remain.
  EXPECT_EQ(plist_remove(&list, 8, 100), 8);

  PList other;
  plist_init(&other);
  ASSERT_TRUE(plist_assign(&other, &list));
  // Returns the index of the first item added, which is the old count.
  EXPECT_EQ(plist_append_all(&list, &other), 8);
  EXPECT_EQ(list.count, 16);
  EXPECT_EQ(list.items[15], &items[7]);
  // The list is inserted into itself: 16 items become 32, and the old first item lands at index
  // 16.
  ASSERT_TRUE(plist_insert_all(&list, 0, &list));
  EXPECT_EQ(list.count, 32);
  EXPECT_EQ(list.items[16], &items[0]);
  // Setting past the end extends the count to 41 and fills indexes 32 to 39 with null.
  ASSERT_TRUE(plist_set(&list, 40, &items[9]));
  EXPECT_EQ(list.count, 41);
  EXPECT_EQ(list.items[39], nullptr);
  ASSERT_TRUE(plist_shrink(&list));
  EXPECT_EQ(list.capacity, 41);
  // The last argument is the growth step. The step of 7 is kept by the later -1, so a request for
  // 101 grows from 100 to 107.
  ASSERT_TRUE(plist_resize(&list, 100, 7));
  EXPECT_EQ(list.capacity, 100);
  ASSERT_TRUE(plist_resize(&list, 101, -1));
  EXPECT_EQ(list.capacity, 107);
  // A size of 0 releases the array, so only the other list is left to free.
  ASSERT_TRUE(plist_resize(&list, 0, -1));
  EXPECT_EQ(list.items, nullptr);
  plist_free(&other);
}

TEST(Disk, FloppyImageGeometryAndSectors) {
  std::string image = ::testing::TempDir() + "/floppy-" + std::to_string(::getpid()) + ".img";
  {
    std::ofstream out(image, std::ios::binary);
    // 80 cylinders * 2 heads * 18 sectors * 512 bytes = 1474560. The block closes the stream, so
    // the full size is on disk before the image is opened.
    out << std::string(1474560, '\0');
  }
  ASSERT_TRUE(disk_open(image.c_str()));
  const DiskGeometry& g = disk_current_geometry();
  EXPECT_EQ(g.heads, 2);
  EXPECT_EQ(g.sectors, 18);
  EXPECT_EQ(g.cylinders, 80u);
  EXPECT_EQ(g.sector_size, 512u);
  uint16_t cx = 0;
  uint8_t dh = 0;
  ASSERT_TRUE(disk_max_chs(&cx, &dh));
  // The high byte 0x4F is the last cylinder, 79, and the low byte 0x12 is the last sector, 18.
  // Cylinders and heads count from 0, sectors from 1.
  EXPECT_EQ(cx, 0x4F12);
  EXPECT_EQ(dh, 1);

  std::string sector = Pattern(512, 9);
  ASSERT_TRUE(disk_write_lba(0x80, 0, 1, sector.data()));
  std::string back(512, '\0');
  ASSERT_TRUE(disk_read_chs(0x80, 0x0001, 0, 1, back.data()));  // C0 H0 S1 is sector 0
  EXPECT_EQ(back, sector);

  // Cylinder 1, head 1, sector 3 is sector 3 + (1 + 1*2)*18 - 1 = 56.
  std::string two = Pattern(1024, 4);
  ASSERT_TRUE(disk_write_chs(0x80, 0x0103, 1, 2, two.data()));
  std::string content;
  {
    std::ifstream in(image, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    content = s.str();
  }
  // Looks at the raw image at byte 28672, so that a wrong address formula used by both reads and
  // writes cannot pass.
  EXPECT_EQ(content.substr(56 * 512, 1024), two);
  EXPECT_FALSE(disk_read_chs(0x80, 0x0000, 0, 1, back.data()));  // sector 0 of a track does not exist

  std::string too_long(kDiskPathMax + 1, 'a');
  // Cleared first, so that the value checked below comes from this call.
  errno = 0;
  EXPECT_FALSE(disk_open(too_long.c_str()));
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_FALSE(disk_open("/nonexistent/disk"));
  ::unlink(image.c_str());

  EXPECT_NE(folder_free_space("/tmp/some-file"), 0u);
  // The folder is the part before the last slash. Without a slash, or with a folder that does not
  // exist, the result is 0xFFFFFFFF.
  EXPECT_EQ(folder_free_space("no-slash"), 0xFFFFFFFFu);
  EXPECT_EQ(folder_free_space("/nonexistent/folder/file"), 0xFFFFFFFFu);
  EXPECT_EQ(disk_space_ok(), 0);
}

}  // namespace
}  // namespace zumio
