// The engine's file layer: memory files and their spill to disk, disk
// files, forked processes, shortages, and the signature check through it.
#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/file_faults.h"
#include "engine/core/file/file_layer.h"
#include "engine/core/file/name_form.h"
#include "engine/core/file/sign_check_file.h"
#include "engine/core/file/system_failure.h"
#include "engine/core/sign/sign_codes.h"
#include "engine/core/signer/signer.h"

namespace zumio {
namespace {

// Checks a Windows-style file interface in which temporary files live in memory pages and move to
// disk when room runs short, while other paths go straight to disk. Tests write data through a
// handle, seek, read it back and look at the real disk beside the layer. Pattern supplies the
// data: it repeats every 253 bytes, which does not divide 4096, so swapped or shifted pages show
// as mismatches. TempFileManager, its limit and the noted system failure are shared between tests,
// so a test that changes the limit or depends on the noted failure has to start from a known
// value.
std::string Pattern(size_t size, int seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed)) % 253);
  return data;
}

// Asks the system directly, past the layer, so a file held only in memory counts as absent.
bool OnDisk(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

class FileLayerTest : public ::testing::Test {
 protected:
  // The limit is set anew each time because some tests lower it to 40,000 bytes, which would push
  // later tests' files to disk.
  void SetUp() override {
    TempFileManager().Clear();
    TempFileManager().SetLimit(TTempFileManager::kDefaultLimit);
    ResetDiskWriteCounter();
    char buffer[512];
    ASSERT_GT(GetTempPath(sizeof(buffer), buffer), 0u);
    folder_ = buffer;
  }
  void TearDown() override { TempFileManager().Clear(); }

  // Makes only a name. Nothing appears on disk until the file is opened or spilled.
  std::string NewTempName() {
    char name[512];
    EXPECT_EQ(GetTempFileName(folder_.c_str(), "ZEB", 0, name, sizeof(name)), 0u);
    return name;
  }
  // The default, OPEN_ALWAYS, creates a missing file; tests pass OPEN_EXISTING to prove that a
  // file is still there or is gone.
  static HANDLE Open(const std::string& path, uint32_t creation = OPEN_ALWAYS) {
    return CreateFile(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, creation, 0, nullptr);
  }
  // Writes at the current position. A failed ASSERT leaves only this helper, not the calling test.
  static void Write(HANDLE h, const std::string& data) {
    uint32_t n = 0;
    ASSERT_TRUE(WriteFile(h, data.data(), static_cast<uint32_t>(data.size()), &n, nullptr));
    ASSERT_EQ(n, data.size());
  }
  // Returns fewer bytes than asked for at the end of the file, and an empty string once there is
  // nothing left.
  static std::string Read(HANDLE h, uint32_t size) {
    std::string out(size, '\0');
    uint32_t n = 0;
    EXPECT_TRUE(ReadFile(h, out.data(), size, &n, nullptr));
    out.resize(n);
    return out;
  }

  // Has no trailing slash, so tests add "/" before a file name.
  std::string folder_;
};

TEST_F(FileLayerTest, TemporaryFilesLiveInMemoryInAPrivateFolder) {
  struct stat st {};
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string name = NewTempName();
  const std::string prefix = folder_ + "/ZEB";
  ASSERT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
  ASSERT_GT(name.size(), prefix.size() + 4);
  EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
  // The dot of ".tmp" is the first character that is not a hex digit, so finding it at size - 4
  // proves that the whole middle part is hex.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", prefix.size()), name.size() - 4) << name;

  HANDLE h = Open(name);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Write(h, Pattern(10000, 1));
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), 0u);
  // Asks for 20,000 bytes and gets the 10,000 there are; the position then stands at 10,000.
  EXPECT_EQ(Read(h, 20000), Pattern(10000, 1));
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 10000u);
  EXPECT_EQ(Read(h, 100), "");
  EXPECT_EQ(SetFilePointer(h, -16, nullptr, FILE_END), 10000u - 16);
  EXPECT_EQ(GetFileSize(h, nullptr), 10000u);
  EXPECT_FALSE(OnDisk(name));
  // 0 is also the answer for a missing name, so it does not show that a memory file exists.
  EXPECT_EQ(GetFileAttributes(name.c_str()), 0u);

  // Closing keeps the data for the next open, from position 0.
  EXPECT_TRUE(CloseHandle(h));
  h = Open(name, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Read(h, 5), Pattern(5, 1));
  EXPECT_TRUE(CloseHandle(h));

  EXPECT_TRUE(DeleteFile(name.c_str()));
  EXPECT_EQ(Open(name, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
}

TEST_F(FileLayerTest, SetEndOfFileGrowsWithZerosAndShrinks) {
  HANDLE h = Open(NewTempName());
  Write(h, Pattern(100, 2));
  SetFilePointer(h, 5000, nullptr, FILE_BEGIN);
  // Seeking past the end changes nothing by itself; SetEndOfFile makes the current position the
  // new size, here 5,000.
  ASSERT_TRUE(SetEndOfFile(h));
  EXPECT_EQ(GetFileSize(h, nullptr), 5000u);
  SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  EXPECT_EQ(Read(h, 5000), Pattern(100, 2) + std::string(4900, '\0'));

  SetFilePointer(h, 50, nullptr, FILE_BEGIN);
  ASSERT_TRUE(SetEndOfFile(h));
  EXPECT_EQ(GetFileSize(h, nullptr), 50u);
  // Old bytes past the end do not come back when the file grows again.
  SetFilePointer(h, 200, nullptr, FILE_BEGIN);
  // Leaves a gap from 50 to 199 that must read as zeros, although bytes 50 to 99 once held pattern
  // data. The read below asks for 300 bytes and gets 50 + 150 + 1 = 201.
  Write(h, "x");
  SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  EXPECT_EQ(Read(h, 300), Pattern(50, 2) + std::string(150, '\0') + "x");
  CloseHandle(h);
}

// The pages of a deleted file serve the next files (the manager keeps
// them), zeroed, and count against the limit only while a file holds them.
TEST_F(FileLayerTest, PagesOfADeletedFileServeTheNextOnesZeroed) {
  const int32_t before = TempFileManager().in_use();
  const std::string first = NewTempName();
  HANDLE a = Open(first);
  // Fills five whole pages, so the second file, of the same size, can be served entirely from
  // them.
  Write(a, Pattern(5 * 4096, 6));
  CloseHandle(a);
  ASSERT_TRUE(DeleteFile(first.c_str()));
  EXPECT_EQ(TempFileManager().in_use(), before);

  HANDLE b = Open(NewTempName());
  SetFilePointer(b, 5 * 4096, nullptr, FILE_BEGIN);
  // Grows the file without writing, so the read shows whatever the reused pages contain.
  ASSERT_TRUE(SetEndOfFile(b));
  SetFilePointer(b, 0, nullptr, FILE_BEGIN);
  EXPECT_EQ(Read(b, 5 * 4096), std::string(5 * 4096, '\0'));
  CloseHandle(b);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__, while Clang answers through __has_feature. That test sits in a
// nested #if because a preprocessor without __has_feature could not parse the call, even behind a
// defined() check.
#define VESTRA_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESTRA_ADDRESS_SANITIZER 1
#endif
#endif

// A kept page is out of bounds while no file holds it, so that a write
// through a pointer of the file that freed it is caught.
TEST(SparePages, AKeptPageIsPoisonedUntilItIsHandedOutAgain) {
#ifndef VESTRA_ADDRESS_SANITIZER
  GTEST_SKIP() << "only AddressSanitizer tracks poisoned memory";
#else
  // A separate manager starts with no kept pages, so the page handed out again can only be the one
  // freed here.
  TTempFileManager manager;
  void* page = manager.AllocPage(TMemFile::kPageSize, nullptr);
  ASSERT_NE(page, nullptr);
  EXPECT_FALSE(__asan_address_is_poisoned(page));
  manager.FreePage(page, TMemFile::kPageSize);
  EXPECT_TRUE(__asan_address_is_poisoned(page));
  // The last byte is checked too: the whole page is poisoned, not just its start.
  EXPECT_TRUE(__asan_address_is_poisoned(static_cast<char*>(page) + TMemFile::kPageSize - 1));
  // volatile keeps the compiler from dropping a write whose result is unused. The write happens in
  // the death test's child process.
  EXPECT_DEATH(static_cast<volatile char*>(page)[100] = 1, "use-after-poison");

  void* again = manager.AllocPage(TMemFile::kPageSize, nullptr);
  EXPECT_EQ(again, page) << "the kept page serves the next file";
  EXPECT_EQ(__asan_region_is_poisoned(again, TMemFile::kPageSize), nullptr);
  manager.FreePage(again, TMemFile::kPageSize);
#endif
}

TEST_F(FileLayerTest, TheLargestFileMovesToDiskBeyondTheLimit) {
  TempFileManager().SetLimit(40000);
  std::string first = NewTempName();
  std::string second = NewTempName();
  HANDLE a = Open(first);
  Write(a, Pattern(12000, 3));
  EXPECT_FALSE(OnDisk(first));
  // Page arrays hold 8-byte pointers here: 8 KiB of array and 28,000 bytes
  // of data fill the limit as far as 30,000 bytes would with 4-byte slots.
  HANDLE b = Open(second);
  // 28,000 bytes need seven pages, 28,672 bytes, and with 8,192 of array that makes 36,864. This
  // fits under 40,000 alone but not beside the three pages of the first file, which goes to disk.
  Write(b, Pattern(28000, 4));
  EXPECT_TRUE(OnDisk(first));
  EXPECT_FALSE(OnDisk(second));
  struct stat st {};
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 12000);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The open handle outlives the move and keeps its position, so "tail" lands after the 12,000
  // bytes.
  Write(a, "tail");
  SetFilePointer(a, 0, nullptr, FILE_BEGIN);
  EXPECT_EQ(Read(a, 20000), Pattern(12000, 3) + "tail");
  SetFilePointer(b, 0, nullptr, FILE_BEGIN);
  EXPECT_EQ(Read(b, 40000), Pattern(28000, 4));

  // A file that outgrows the limit alone continues on disk itself.
  Write(b, Pattern(20000, 5));
  EXPECT_TRUE(OnDisk(second));
  // The read above left the position at 28,000, so the 20,000 new bytes are appended: 48,000, more
  // than the limit.
  EXPECT_EQ(GetFileSize(b, nullptr), 48000u);
  CloseHandle(a);
  CloseHandle(b);

  TempFileManager().Clear();
  EXPECT_FALSE(OnDisk(first));
  EXPECT_FALSE(OnDisk(second));
  EXPECT_EQ(TempFileManager().in_use(), 0);
}

TEST_F(FileLayerTest, NamesMadeWithoutRoomLiveOnDiskAndAreCreatedExclusively) {
  TempFileManager().SetLimit(40000);
  HANDLE big = Open(NewTempName());
  // Uses 36,864 of the 40,000 bytes, as in the test above, leaving 3,136: less than one page.
  Write(big, Pattern(28000, 6));
  EXPECT_FALSE(TempFileManager().CanKeepInMemory());
  std::string name = NewTempName();
  EXPECT_FALSE(OnDisk(name));

  // Something placed at the name beforehand is not followed.
  std::string target = folder_ + "/target";
  std::ofstream(target) << "keep";
  ASSERT_EQ(::symlink(target.c_str(), name.c_str()), 0);
  // CREATE_ALWAYS would normally open and empty what the link points to. Exclusive creation fails
  // on any existing name, a symbolic link included.
  EXPECT_EQ(Open(name, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  ::unlink(name.c_str());
  ::unlink(target.c_str());

  // The refusal does not use up the name: once the link is gone, the same name can be created.
  HANDLE h = Open(name, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(OnDisk(name));
  Write(h, "on disk");
  EXPECT_TRUE(CloseHandle(h));
  h = Open(name, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Read(h, 100), "on disk");
  CloseHandle(h);
  CloseHandle(big);
}

TEST_F(FileLayerTest, AForkedProcessLeavesItsParentsFilesAlone) {
  std::string name = NewTempName();
  HANDLE h = Open(name);
  Write(h, "parent data");
  // The data has to be on disk for this test to mean anything. The child has its own copy of
  // memory, but a file on disk is shared with the parent.
  ASSERT_TRUE(SpillNode(h));
  ASSERT_TRUE(OnDisk(name));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child inherits the manager's records of the parent's files and must not delete those
    // files.
    TempFileManager().Clear();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(OnDisk(name));
  CloseHandle(h);
  // The same call in the process that made the file does remove it.
  TempFileManager().Clear();
  EXPECT_FALSE(OnDisk(name));
}

TEST_F(FileLayerTest, PlainDiskFilesAndAttributes) {
  std::string path = folder_ + "/plain";
  // This path did not come from GetTempFileName, so the file goes straight to disk although it
  // lies in the same folder.
  HANDLE h = CreateFile(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Write(h, "hello world");
  EXPECT_EQ(SetFilePointer(h, 5, nullptr, FILE_BEGIN), 5u);
  EXPECT_TRUE(SetEndOfFile(h));
  EXPECT_EQ(GetFileSize(h, nullptr), 5u);
  // 7 is not a valid origin; the call reports this with 0xFFFFFFFF.
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, 7), 0xFFFFFFFFu);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(CreateFile((folder_ + "/missing").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);

  struct stat st {};
  // Sets a known mode first, so that the checks below do not depend on the umask.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_TRUE(SetFileAttributes(path.c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  EXPECT_TRUE(SetFileAttributes(path.c_str(), 0));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // the owner's write bit only
  EXPECT_EQ(GetFileAttributes(folder_.c_str()) & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributes((folder_ + "/missing").c_str()), 0u);
  EXPECT_FALSE(SetFileAttributes((folder_ + "/missing").c_str(), 0));
  EXPECT_TRUE(DeleteFile(path.c_str()));
  EXPECT_FALSE(DeleteFile(path.c_str()));
}

// A shortage or an I/O error of the file layer is noted for the check in
// progress (the first one, until taken); what belongs to the object (a name
// that is not there) is not.
TEST_F(FileLayerTest, ShortagesAndIoErrorsAreNotedNotMissingNames) {
  // Takes out a failure that an earlier test may have left, since the first one noted is kept
  // until taken.
  TakeSystemFailure();
  EXPECT_EQ(CreateFile((folder_ + "/missing").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(TakeSystemFailure(), 0);

  const std::string object = folder_ + "/object";
  std::ofstream(object) << "bytes";
  {
    // The fault applies to reads only: the open succeeds and the first read fails with EIO.
    FileFaults faults(kFaultRead, object, EIO);
    HANDLE h = CreateFile(object.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char byte = 0;
    EXPECT_FALSE(ReadFile(h, &byte, 1, nullptr, nullptr));
    EXPECT_TRUE(CloseHandle(h));
  }
  // The note outlasts both the closed handle and the fault scope.
  EXPECT_EQ(TakeSystemFailure(), EIO);
  ::unlink(object.c_str());

  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Duplicating with a minimum of 0 returns the lowest free descriptor. If that is 7, then 0 to 6
  // are in use, and a limit of 7 leaves none for the next open, which fails with EMFILE.
  const int highest = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(highest, 0);
  ::close(highest);
  rlimit cut = limit;
  cut.rlim_cur = static_cast<rlim_t>(highest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &cut), 0);
  const std::string path = folder_ + "/plain";
  const HANDLE none = CreateFile(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  // The old limit comes back before anything is checked, so a failing expectation cannot leave the
  // process short of descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(none, INVALID_HANDLE_VALUE);
  EXPECT_EQ(TakeSystemFailure(), EMFILE);
  // Taking the failure also clears it.
  EXPECT_EQ(TakeSystemFailure(), 0);
}

// A checked object or a file written on disk goes through interrupted and
// short reads and writes whole: a signal during a check is no failed check.
// A FIFO under an object's name is refused without waiting for a writer.
TEST_F(FileLayerTest, InterruptedAndShortCallsReadAndWriteWhole) {
  const std::string path = folder_ + "/object";
  const std::string data = Pattern(100000, 3);
  for (const int error : {EINTR, kFaultShort}) {
    SCOPED_TRACE(error);
    {
      // EINTR gets a count of 3, because a retry loop would never end if every call were
      // interrupted. A short call still moves some bytes, so it needs no such count.
      FileFaults faults(kFaultWrite, path, error, 0, error == EINTR ? 3 : -1);
      HANDLE h = CreateFile(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      Write(h, data);
      EXPECT_TRUE(CloseHandle(h));
      // Without this check the test would also pass if no fault had been injected.
      EXPECT_GT(faults.Failed(), 0);
    }
    FileFaults faults(kFaultRead, path, error, 0, error == EINTR ? 3 : -1);
    HANDLE h = CreateFile(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::string read;
    // An empty piece marks the end: 65,536 bytes, then 34,464, then nothing.
    for (std::string piece; !(piece = Read(h, 65536)).empty();) read += piece;
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(read, data);
    EXPECT_GT(faults.Failed(), 0);
  }
  const std::string fifo = folder_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(CreateFile(fifo.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  ::unlink(fifo.c_str());
  ::unlink(path.c_str());
}

TEST(TempPath, FallsBackToTmpWhenTheVariablesAreUnusable) {
  const char* old_tmp = std::getenv("TMP");
  const char* old_temp = std::getenv("TEMP");
  // Copied at once, because a later setenv may invalidate the pointers from getenv. After this the
  // pointers serve only to tell an unset variable from an empty one.
  std::string saved_tmp = old_tmp ? old_tmp : "", saved_temp = old_temp ? old_temp : "";
  ::setenv("TMP", "/nonexistent/folder", 1);
  ::unsetenv("TEMP");
  // TMP names a folder that does not exist and TEMP is not set, so neither can be used.
  EXPECT_STREQ(ChooseTempBase(), "/tmp");
  ::setenv("TEMP", "/", 1);
  // Root can write to "/", which would make TEMP a usable choice.
  if (::geteuid() != 0) {
    EXPECT_STREQ(ChooseTempBase(), "/tmp");  // "/" is not writable
  }
  ::setenv("TMP", ::testing::TempDir().c_str(), 1);
  EXPECT_EQ(std::string(ChooseTempBase()), ::testing::TempDir());
  old_tmp ? ::setenv("TMP", saved_tmp.c_str(), 1) : ::unsetenv("TMP");
  old_temp ? ::setenv("TEMP", saved_temp.c_str(), 1) : ::unsetenv("TEMP");

  char small[4];
  // For a buffer that is too small, the result is the size needed, which is larger than the size
  // passed in.
  EXPECT_GT(GetTempPath(sizeof(small), small), sizeof(small));
}

TEST(SmallOperations, MemoryLimitFromTheEnvironment) {
  ::setenv("ZUMMAXMEMFILES", "100", 1);
  EXPECT_EQ(LoadMemoryLimit(), 1);
  // The variable counts KiB: 100 * 1024 = 102,400.
  EXPECT_EQ(TempFileManager().limit(), 102400);
  ::setenv("ZUMMAXMEMFILES", "16", 1);  // 16 KiB is below the smallest limit taken
  LoadMemoryLimit();
  // The refused value leaves the previous limit in place.
  EXPECT_EQ(TempFileManager().limit(), 102400);
  // Figures past the signed 32-bit range are clamped, never wrapped.
  for (const char* huge : {"2097152", "4194404", "9223372036854775807"}) {
    ::setenv("ZUMMAXMEMFILES", huge, 1);
    // 2097152 KiB is 2^31 bytes, one past INT32_MAX. 4194404 KiB would wrap in 32 bits to 102,400,
    // a believable limit, and the last figure overflows even a 64-bit product.
    LoadMemoryLimit();
    EXPECT_EQ(TempFileManager().limit(), INT32_MAX) << huge;
  }
  // Without the variable: the physical memory, at most INT32_MAX.
  ::unsetenv("ZUMMAXMEMFILES");
  LoadMemoryLimit();
  // Both factors are widened first, because pages times page size easily passes 32 bits.
  const uint64_t physical =
      static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(TempFileManager().limit(), physical > uint64_t(INT32_MAX) ? INT32_MAX : int32_t(physical));
  // Other tests share this manager, so the limit must not stay at the size of physical memory.
  TempFileManager().SetLimit(TTempFileManager::kDefaultLimit);
}

TEST(SmallOperations, NameFormAndFullPath) {
  // A writable array is needed, since the name is changed in place: the first letter stays and the
  // rest become lower case.
  char abc[] = "ABC";
  MakeNameForm(abc);
  EXPECT_STREQ(abc, "Abc");
  char one[] = "Q";
  MakeNameForm(one);
  EXPECT_STREQ(one, "Q");
  MakeNameForm(nullptr);

  char buffer[8];
  char* name = nullptr;
  EXPECT_EQ(GetFullPathName("/a/bc", sizeof(buffer), buffer, &name), 5u);
  // name points into buffer, just after the last slash, so it is valid only as long as buffer is.
  EXPECT_STREQ(name, "bc");
  // The 12 characters do not fit in 8 bytes. The path is cut to 7 plus the terminator, and the
  // result is the length stored, not the length needed.
  EXPECT_EQ(GetFullPathName("/folder/name", sizeof(buffer), buffer, &name), 7u);
  EXPECT_STREQ(buffer, "/folder");
  EXPECT_EQ(GetFullPathName("plain", sizeof(buffer), buffer, &name), 5u);
  // Without a slash the whole text is the name, and no working folder is put in front.
  EXPECT_EQ(name, buffer);
}

TEST_F(FileLayerTest, SignCheckFileReadsThroughTheLayer) {
  std::ifstream key_in(std::string(VESTRA_TEST_SIGN_KEY) + ".key");
  std::stringstream key_text;
  key_text << key_in.rdbuf();
  zumsign::PrivateKey key;
  ASSERT_TRUE(zumsign::ParsePrivateKey(key_text.str(), &key));

  std::string data = Pattern(30000, 7);
  // The signature is added to data itself, so the same string is the complete signed file for both
  // checks.
  ASSERT_TRUE(zumsign::AppendSignature(&data, key));
  std::string path = folder_ + "/signed.set";
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before it is checked.
  std::ofstream(path, std::ios::binary) << data;
  EXPECT_EQ(zumsign::sign_check_file(path.c_str(), true, nullptr, 0, false), zumsign::kSignOk);

  // A temporary file in memory reads the same way.
  std::string name = NewTempName();
  HANDLE h = Open(name);
  Write(h, data);
  CloseHandle(h);
  EXPECT_EQ(zumsign::sign_check_file(name.c_str(), true, nullptr, 0, false), zumsign::kSignOk);

  // Byte 100 lies in the 30,000 bytes of content, ahead of the signature, so the content no longer
  // matches an intact signature.
  data[100] ^= 0x20;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  EXPECT_EQ(zumsign::sign_check_file(path.c_str(), true, nullptr, 0, false), zumsign::kSignBadSignature);
  ::unlink(path.c_str());
  // A missing file has a code of its own, distinct from a bad signature.
  EXPECT_EQ(zumsign::sign_check_file(path.c_str(), true, nullptr, 0, false), zumsign::kSignOpenFailed);
}

}  // namespace
}  // namespace zumio
