// The checked-objects database, the file fingerprint and the cache above them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "engine/core/file/process_temp_folder.h"
#include "common/testing/temp_folder.h"
#include "common/unique_fd.h"
#include "engine/service/skant/compat_files.h"
#include "engine/service/skant/compat_mapping.h"
#include "engine/service/skant/md5.h"
#include "engine/service/skant/sfdb.h"
#include "engine/service/skant/sfdb_files.h"
#include "engine/service/skant/sha256.h"
#include "engine/service/skant/skanter.h"
#include "engine/service/tests/support/skanter_lookup.h"

namespace fs = std::filesystem;
using namespace skant;

namespace {

// A test's folder; the shared copies live in the process's private temporary
// folder, made here so that it exists before any fork.
class TempDir : public TempFolder {
 public:
  TempDir() : TempFolder("skant") { zumio::PrivateTempFolder(); }
};

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<uint8_t> ZipLike(size_t size) {
  std::vector<uint8_t> bytes(size);
  std::mt19937 random(7);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  bytes[0] = 'P', bytes[1] = 'K', bytes[2] = 3, bytes[3] = 4;
  return bytes;
}

uint32_t Fingerprint(const std::string& path, const std::string& name, uint8_t key[8]) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  FingerprintFile file{fd, ::lseek(fd, 0, SEEK_END), name};
  const uint32_t code = file_fingerprint(file, key, 8, nullptr, 0, 0);
  ::close(fd);
  return code;
}

uint64_t KeyOf(const std::string& path, const std::string& name) {
  uint8_t key[8];
  EXPECT_EQ(Fingerprint(path, name, key), kSfdbOk);
  uint64_t value;
  std::memcpy(&value, key, 8);
  return value;
}

std::string Hex(const uint8_t* bytes, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

// Children of the test reaped by waitpid for the scope: earlier tests of
// this binary may leave SIGCHLD ignored (an automatic reaper).
class ReapedChildren {
 public:
  ReapedChildren() {
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &plain, &previous_);
  }
  ~ReapedChildren() { ::sigaction(SIGCHLD, &previous_, nullptr); }
  ReapedChildren(const ReapedChildren&) = delete;
  ReapedChildren& operator=(const ReapedChildren&) = delete;

 private:
  struct sigaction previous_ {};
};

void KeyFor(uint32_t n, uint8_t key[8]) {
  // Spread over the top bits so every bucket gets its share.
  const uint64_t value = (uint64_t{n} * 0x9E3779B97F4A7C15ull);
  std::memcpy(key, &value, 8);
}

}  // namespace

TEST(SkantHashes, KnownDigests) {
  struct Case {
    std::string input, md5, sha256;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000, 'a'), "cabe45dcc9ae5b66ba86600cca6b8ba8",
       "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (int hardware = 0; hardware < 2; ++hardware) {
    Sha256UseHardware(hardware != 0);
    for (const Case& c : cases) {
      Md5 md5;
      md5.Update(c.input.data(), c.input.size());
      uint8_t m[16];
      md5.Final(m);
      EXPECT_EQ(Hex(m, 16), c.md5);
      Sha256 sha;
      sha.Update(c.input.data(), c.input.size());
      uint8_t s[32];
      sha.Final(s);
      EXPECT_EQ(Hex(s, 32), c.sha256) << "hardware " << hardware;
    }
  }
}

TEST(FileFingerprint, FormatsNamesAndEveryByte) {
  TempDir dir;
  WriteFile(dir / "empty", {});
  uint8_t key[8] = {1};
  EXPECT_EQ(Fingerprint(dir / "empty", "empty", key), kSfdbOk);
  EXPECT_EQ(Hex(key, 8), "0000000000000000");
  const std::string text = "just some words of a letter\n";
  WriteFile(dir / "note.txt", std::vector<uint8_t>(text.begin(), text.end()));
  EXPECT_EQ(Fingerprint(dir / "note.txt", "note.txt", key), kSfdbNotSupported);
  const std::string inf = "[Version]\r\nSignature=\"$Chicago$\"\r\n\r\n[Strings]\r\nName=\"a driver\"\r\n";
  WriteFile(dir / "setup.inf", std::vector<uint8_t>(inf.begin(), inf.end()));
  EXPECT_EQ(Fingerprint(dir / "setup.inf", "setup.inf", key), kSfdbOk);

  const std::string zip = dir / "big.zip";
  auto bytes = ZipLike(300000);
  WriteFile(zip, bytes);
  const uint64_t original = KeyOf(zip, "Big.ZIP");
  EXPECT_EQ(KeyOf(zip, "big.zip"), original);  // case of A-Z does not count
  EXPECT_NE(KeyOf(zip, "other.zip"), original);
  for (size_t at : {size_t{0} + 5, bytes.size() / 2, bytes.size() - 1}) {
    auto changed = bytes;
    changed[at] ^= 1;
    WriteFile(zip, changed);
    EXPECT_NE(KeyOf(zip, "big.zip"), original) << "byte " << at;
  }
  uint8_t short_key[4];
  EXPECT_EQ(file_fingerprint(FingerprintFile{-1, 10, "x"}, short_key, 4, nullptr, 0, 0), kSfdbBadArgument);
}

TEST(Sfdb, StoreReplaceRemoveAndSavedSize) {
  TempDir dir;
  const std::string db = dir / "objects.db";
  SfdbPtr handle;
  ASSERT_EQ(sfdb_open(db, 12, 1, &handle), kSfdbOk);
  uint8_t key[8];
  KeyFor(1, key);
  const uint32_t value[3] = {1, 2, 3};
  uint32_t out[3] = {9, 9, 9};
  EXPECT_EQ(sfdb_find_key(handle.get(), key, out, 12), kSfdbOk);
  EXPECT_EQ(out[0], 9u);  // absent: the buffer stays as it was
  EXPECT_EQ(sfdb_put(handle.get(), key, value, 12), kSfdbOk);
  EXPECT_EQ(sfdb_put(handle.get(), key, value, 12), kSfdbReplaced);
  EXPECT_EQ(sfdb_put(handle.get(), key, value, 16), kSfdbBadArgument);
  EXPECT_EQ(sfdb_remove(handle.get(), key), kSfdbOk);
  EXPECT_EQ(sfdb_remove(handle.get(), key), kSfdbNotFound);
  // 146 slots fill the first bucket, which then splits; 300 records need
  // more buckets again.
  const uint32_t records = 300;
  for (uint32_t i = 0; i < records; ++i) {
    KeyFor(i, key);
    const uint32_t v[3] = {i, i + 1, 0x1E80};
    ASSERT_EQ(sfdb_put(handle.get(), key, v, 12), kSfdbOk);
  }
  for (uint32_t i = 0; i < records; ++i) {
    KeyFor(i, key);
    uint32_t v[3] = {};
    ASSERT_EQ(sfdb_find_key(handle.get(), key, v, 12), kSfdbOk);
    ASSERT_EQ(v[1], i + 1);
  }
  EXPECT_EQ(sfdb_close(std::move(handle)), kSfdbOk);
  const auto saved = ReadFile(db);
  ASSERT_GE(saved.size(), 80u);
  uint32_t header[20];
  std::memcpy(header, saved.data(), 80);
  EXPECT_EQ(header[0], 0x42444653u);
  EXPECT_EQ(header[1], 0x00010000u);
  EXPECT_GE(header[6], 2u);
  EXPECT_EQ(header[17], (header[11] - 4) / 28);
  EXPECT_EQ(saved.size(), 80 + 4 * header[8] + records * 24);
  EXPECT_FALSE(fs::exists(db + "_Lock"));

  // Reloaded, the records are there.
  ASSERT_EQ(sfdb_open(db, 12, 1, &handle), kSfdbOk);
  KeyFor(records - 1, key);
  uint32_t v[3] = {};
  EXPECT_EQ(sfdb_find_key(handle.get(), key, v, 12), kSfdbOk);
  EXPECT_EQ(v[1], records);
  EXPECT_EQ(sfdb_close(std::move(handle)), kSfdbOk);
}

TEST(Sfdb, DamagedOrForeignFilesGiveAnEmptyTable) {
  TempDir dir;
  const std::string db = dir / "objects.db";
  uint8_t key[8];
  KeyFor(5, key);
  const uint32_t value[3] = {1, 2, 3};
  auto store = [&] {
    SfdbPtr handle;
    ASSERT_EQ(sfdb_open(db, 12, 1, &handle), kSfdbOk);
    ASSERT_EQ(sfdb_put(handle.get(), key, value, 12), kSfdbOk);
    ASSERT_EQ(sfdb_close(std::move(handle)), kSfdbOk);
  };
  auto found = [&](uint32_t value_size) {
    SfdbPtr handle;
    EXPECT_EQ(sfdb_open(db, value_size, 1, &handle), kSfdbOk);
    if (!handle) return false;
    uint32_t out[4] = {};
    sfdb_find_key(handle.get(), key, out, value_size);
    sfdb_close(std::move(handle));
    return out[1] == 2;
  };
  store();
  EXPECT_TRUE(found(12));
  const auto good = ReadFile(db);
  struct Damage {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Damage> damages;
  auto flipped = good;
  flipped[good.size() - 3] ^= 0x40;
  damages.push_back({"flipped body byte", flipped});
  damages.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.end() - 5)});
  auto huge = good;
  huge[24] = 30;  // directory bits far beyond the file
  damages.push_back({"oversized header", huge});
  auto magic = good;
  magic[0] = 'X';
  damages.push_back({"foreign magic", magic});
  damages.push_back({"empty", {}});
  for (const Damage& damage : damages) {
    WriteFile(db, damage.bytes);
    EXPECT_FALSE(found(12)) << damage.what;
    store();
  }
  // Another value size recreates the table empty.
  EXPECT_FALSE(found(16));

  // A database that is a symbolic link is neither followed nor replaced.
  const std::string target = dir / "target";
  WriteFile(target, good);
  fs::remove(db);
  fs::create_symlink(target, db);
  SfdbPtr handle;
  EXPECT_EQ(sfdb_open(db, 12, 1, &handle), kSfdbIoError);
  EXPECT_EQ(ReadFile(target), good);
  EXPECT_TRUE(fs::is_symlink(db));
}

// The folder search matches names by the mask alone; opening a database
// removes the stale temporary database files of the private folder, and
// nothing else there.
TEST(Sfdb, FolderSearchAndStaleTemporaryFiles) {
  TempDir dir;
  for (const char* name : {"SFDB0001.tmp", "SFDBabc.tmp", "SFDB0001.txt", "xSFDB.tmp"}) WriteFile(dir / name, {1});
  fs::create_directory(dir / "SFDBdir.tmp");
  auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(sorted(compat::FindFiles(dir / "SFDB*.tmp")),
            (std::vector<std::string>{"SFDB0001.tmp", "SFDBabc.tmp", "SFDBdir.tmp"}));
  EXPECT_TRUE(compat::FindFiles(dir / "none*.tmp").empty());
  EXPECT_TRUE(compat::FindFiles(dir / "missing/SFDB*.tmp").empty());
  EXPECT_EQ(compat::DeleteMatchingFiles(dir / "SFDB*.tmp"), 2);
  EXPECT_EQ(compat::FindFiles(dir / "SFDB*"), (std::vector<std::string>{"SFDB0001.txt", "SFDBdir.tmp"}));

  const std::string stale = compat::TempPath() + "SFDB1234.tmp";
  WriteFile(stale, {1});
  SfdbPtr handle;
  ASSERT_EQ(sfdb_open(dir / "objects.db", 12, 1, &handle), kSfdbOk);
  EXPECT_FALSE(fs::exists(stale));
  sfdb_close(std::move(handle));
}

TEST(Sfdb, TwoProcessesShareOneWorkingCopy) {
  TempDir dir;
  const ReapedChildren reaped;
  const std::string db = dir / "objects.db";
  int stored[2], done[2];
  ASSERT_EQ(::pipe(stored), 0);
  ASSERT_EQ(::pipe(done), 0);
  uint8_t key[8];
  KeyFor(42, key);
  const pid_t writer = ::fork();
  if (writer == 0) {
    SfdbPtr handle;
    const uint32_t value[3] = {7, 8, 9};
    bool ok = sfdb_open(db, 12, 1, &handle) == kSfdbOk && sfdb_put(handle.get(), key, value, 12) == kSfdbOk;
    char byte = ok ? 1 : 0;
    ok = ::write(stored[1], &byte, 1) == 1 && ::read(done[0], &byte, 1) == 1;
    ok = sfdb_close(std::move(handle)) == kSfdbOk && ok;
    ::_exit(ok ? 0 : 1);
  }
  const pid_t reader = ::fork();
  if (reader == 0) {
    char byte = 0;
    bool ok = ::read(stored[0], &byte, 1) == 1 && byte == 1;
    SfdbPtr handle;
    uint32_t value[3] = {};
    ok = ok && sfdb_open(db, 12, 1, &handle) == kSfdbOk && sfdb_find_key(handle.get(), key, value, 12) == kSfdbOk &&
         value[2] == 9;
    ok = sfdb_close(std::move(handle)) == kSfdbOk && ok;
    byte = 1;
    ok = ::write(done[1], &byte, 1) == 1 && ok;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto saved = ReadFile(db);
  EXPECT_EQ(saved.size(), 80u + 4 + 24);
  // The last one out removes the working copy.
  EXPECT_FALSE(fs::exists(zumio::PrivateTempFolder() + "/libcompat_" + SfdbCopyName(db)));
}

// Files of the database that another user could have written (a forged
// "clean" record) or could lock are not used: the open fails and nothing of
// them is read or replaced.
TEST(Sfdb, FilesAnotherUserCouldWriteAreNeverUsed) {
  TempDir dir;
  const std::string db = dir / "objects.db";
  const std::string lock = db + "_Lock";
  uint8_t key[8];
  KeyFor(5, key);
  const uint32_t value[3] = {1, 2, 3};
  SfdbPtr handle;
  ASSERT_EQ(sfdb_open(db, 12, 1, &handle), kSfdbOk);
  ASSERT_EQ(sfdb_put(handle.get(), key, value, 12), kSfdbOk);
  ASSERT_EQ(sfdb_close(std::move(handle)), kSfdbOk);
  const auto good = ReadFile(db);
  struct Case {
    const char* what;
    std::string file;
    mode_t mode;
    uid_t owner;
  };
  std::vector<Case> cases = {{"database writable by others", db, 0666, ::geteuid()},
                             {"database writable by its group", db, 0660, ::geteuid()},
                             {"lock file writable by others", lock, 0666, ::geteuid()},
                             {"lock file writable by its group", lock, 0660, ::geteuid()}};
  if (::geteuid() == 0) {
    cases.push_back({"database of another user", db, 0640, 65534});
    cases.push_back({"lock file of another user", lock, 0600, 65534});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(lock);
    WriteFile(db, good);
    ASSERT_EQ(::chmod(db.c_str(), 0640), 0);
    if (c.file == lock) WriteFile(lock, {});
    ASSERT_EQ(::chmod(c.file.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(c.file.c_str(), c.owner, static_cast<gid_t>(c.owner)), 0);
    EXPECT_EQ(sfdb_open(db, 12, 1, &handle), kSfdbIoError);
    EXPECT_FALSE(handle);
    EXPECT_EQ(ReadFile(db), good);
    ASSERT_EQ(::chown(c.file.c_str(), ::geteuid(), ::getegid()), 0);
  }
  // Neither a link nor a FIFO in the database's place is followed or waited
  // on; a lock file made here is its user's alone.
  fs::remove(lock);
  fs::remove(db);
  WriteFile(dir / "elsewhere.db", good);
  fs::create_symlink(dir / "elsewhere.db", db);
  EXPECT_EQ(sfdb_open(db, 12, 1, &handle), kSfdbIoError);
  fs::remove(db);
  ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0);
  EXPECT_EQ(sfdb_open(db, 12, 1, &handle), kSfdbIoError);
  fs::remove(db);
  ASSERT_EQ(sfdb_open(db, 12, 1, &handle), kSfdbOk);
  struct stat made {};
  ASSERT_EQ(::stat(lock.c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0600u);
  sfdb_close(std::move(handle));
}

// New copies that saves cut short left beside the database are removed by
// the next open; a copy a live save still writes (locked), a file of
// another name and a link stay.
TEST(Sfdb, LeftOverCopiesOfACutSaveAreRemoved) {
  TempDir dir;
  const std::string db = dir / "objects.db";
  WriteFile(db + ".Ab12Cd", {1, 2});
  WriteFile(db + ".being", {3});
  WriteFile(db + ".Live01", {4});
  fs::create_symlink(db + ".being", db + ".Link01");
  const UniqueFd live(::open((db + ".Live01").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);
  SfdbPtr handle;
  ASSERT_EQ(sfdb_open(db, 12, 1, &handle), kSfdbOk);
  EXPECT_FALSE(fs::exists(db + ".Ab12Cd"));
  EXPECT_TRUE(fs::exists(db + ".being"));
  EXPECT_TRUE(fs::exists(db + ".Live01"));
  EXPECT_TRUE(fs::is_symlink(db + ".Link01"));
  ASSERT_EQ(sfdb_close(std::move(handle)), kSfdbOk);
}

// A lock held by another process, however long, is waited for with a bound:
// the table lock (a record lock) and the mark of a live user (a flock).
TEST(Sfdb, AHeldLockIsWaitedForWithABound) {
  TempDir dir;
  const ReapedChildren reaped;
  const std::string db = dir / "objects.db";
  for (const bool record_lock : {true, false}) {
    SCOPED_TRACE(record_lock ? "record lock" : "flock");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
      const int fd = ::open((db + "_Lock").c_str(), O_RDWR | O_CREAT, 0660);
      struct flock whole {};
      whole.l_type = F_WRLCK;
      whole.l_whence = SEEK_SET;
      const bool held = fd >= 0 && (record_lock ? ::fcntl(fd, F_SETLK, &whole) : ::flock(fd, LOCK_EX)) == 0;
      const char byte = held ? 1 : 0;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);
    const auto start = std::chrono::steady_clock::now();
    SfdbPtr handle;
    EXPECT_TRUE(SfdbFailed(sfdb_open(db, 12, 1, &handle)));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(kSfdbLockWaitMs));
    EXPECT_LT(took, std::chrono::milliseconds(kSfdbLockWaitMs + 5000))
        << "beyond the wait and a loaded machine's margin";
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // Once the holder is gone, the database opens at once.
    ASSERT_EQ(sfdb_open(db, 12, 1, &handle), kSfdbOk);
    sfdb_close(std::move(handle));
  }
}

// A process killed while it saves (as a stopped scanning child is) leaves
// the old database file or the new one, whole, never a cut one.
TEST(Sfdb, AKillDuringASaveLeavesTheOldOrTheNewFile) {
  TempDir dir;
  const ReapedChildren reaped;
  const std::string db = dir / "objects.db";
  uint8_t key[8];
  {
    SfdbPtr handle;
    ASSERT_EQ(sfdb_open(db, 12, 1, &handle), kSfdbOk);
    for (uint32_t i = 0; i < 20000; ++i) {
      KeyFor(i, key);
      const uint32_t value[3] = {i, 1, 1};
      ASSERT_EQ(sfdb_put(handle.get(), key, value, 12), kSfdbOk);
    }
    ASSERT_EQ(sfdb_close(std::move(handle)), kSfdbOk);
  }
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const pid_t saver = ::fork();
    if (saver == 0) {
      SfdbPtr handle;
      if (sfdb_open(db, 12, 1, &handle) != kSfdbOk) ::_exit(1);
      for (;;) sfdb_flush(handle.get());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + 7 * round));
    ::kill(saver, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(saver, &status, 0), saver);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver could not open the database";
    SfdbPtr handle;
    ASSERT_EQ(sfdb_open(db, 12, 1, &handle), kSfdbOk);
    KeyFor(19999, key);
    uint32_t value[3] = {};
    EXPECT_EQ(sfdb_find_key(handle.get(), key, value, 12), kSfdbOk);
    EXPECT_EQ(value[0], 19999u) << "the database was cut by the kill";
    ASSERT_EQ(sfdb_close(std::move(handle)), kSfdbOk);
    // The copy the kill cut short is gone with the next open.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      EXPECT_EQ(entry.path().filename().string().rfind("objects.db.", 0), std::string::npos) << entry.path();
    }
  }
}

// A process killed while it opens the database, between making the shared
// working copy and sizing it, leaves a backing file that nobody holds, empty
// or short: the next open takes it for the leftover it is and reads the
// database file again, rather than failing until the engine restarts.
TEST(Sfdb, AWorkingCopyCutShortByAKilledCreatorIsReplaced) {
  TempDir dir;
  const std::string db = dir / "objects.db";
  uint8_t key[8];
  KeyFor(7, key);
  {
    SfdbPtr handle;
    ASSERT_EQ(sfdb_open(db, 12, 1, &handle), kSfdbOk);
    const uint32_t value[3] = {7, 1, 1};
    ASSERT_EQ(sfdb_put(handle.get(), key, value, 12), kSfdbOk);
    ASSERT_EQ(sfdb_close(std::move(handle)), kSfdbOk);
  }
  const std::string copy = compat::NamedObjectPath(SfdbCopyName(db));
  for (const off_t size : {off_t{0}, off_t{4096}}) {
    SCOPED_TRACE(size);
    {
      const UniqueFd left(::open(copy.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660));
      ASSERT_TRUE(left.ok());
      ASSERT_EQ(::ftruncate(left.get(), size), 0);
    }
    SfdbPtr handle;
    ASSERT_EQ(sfdb_open(db, 12, 1, &handle), kSfdbOk);
    uint32_t value[3] = {};
    EXPECT_EQ(sfdb_find_key(handle.get(), key, value, 12), kSfdbOk);
    EXPECT_EQ(value[0], 7u);
    ASSERT_EQ(sfdb_close(std::move(handle)), kSfdbOk);
  }
}

const Skant::BasesIdentity kSetA{1, 2, 3};
const Skant::BasesIdentity kSetB{1, 2, 4};

// What a lookup of the file answers: -1 no record (always scanned), else
// NeedsScan: 0 skip, 1 scan.
int Answer(Skant::Skanter& skanter, const std::string& file) {
  if (LookupPath(skanter, file)) return skanter.NeedsScan();
  EXPECT_EQ(skanter.NeedsScan(), 1);
  return -1;
}

// A clean ZIP file and a database beside it.
class SkanterTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(file, ZipLike(20000)); }
  TempDir dir;
  const std::string db = dir / "objects.db";
  const std::string file = dir / "clean.zip";
};

TEST_F(SkanterTest, SkipsOnlyWhatTheStoredResultCovers) {
  {
    Skant::Skanter skanter(db, 0x1C80, kSetA, 14);
    EXPECT_EQ(Answer(skanter, file), -1);
    EXPECT_EQ(skanter.Update(), kSfdbOk);
    EXPECT_EQ(Answer(skanter, file), 0);
    skanter.SetCheck(0x1E80, kSetA);  // asks for more than was checked
    EXPECT_EQ(Answer(skanter, file), 1);
    EXPECT_EQ(skanter.Update(), kSfdbReplaced);
    skanter.SetCheck(0x1C80, kSetA);
    EXPECT_EQ(Answer(skanter, file), 0);
    skanter.SetCheck(0x0001, kSetA);  // not a subset in number order only
    EXPECT_EQ(Answer(skanter, file), 1);
  }
  // Saved at close: another child finds it. Another base set, whatever its
  // date, never skips the file, however long it has been clean; bases of
  // unknown identity neither skip nor store.
  Skant::Skanter other(db, 0x1C80, kSetB, 14);
  EXPECT_EQ(Answer(other, file), 1);
  Skant::Skanter unknown(db, 0x1C80, Skant::BasesIdentity{}, 14);
  EXPECT_EQ(Answer(unknown, file), 1);
  EXPECT_EQ(unknown.Update(), kSfdbOk);
  Skant::Skanter again(db, 0x1C80, kSetA, 14);
  EXPECT_EQ(Answer(again, file), 0);
  // A clean scan under the other set takes the record over.
  EXPECT_EQ(other.Update(), kSfdbReplaced);
  EXPECT_EQ(Answer(again, file), 1);
}

// With names hidden (the gateway's parts, each under a temporary name of its
// own) the same bytes under another name are the same file; otherwise the
// name is part of the file.
TEST_F(SkanterTest, AnotherNameIsAnotherFileUnlessNamesAreHidden) {
  const std::string copy = dir / "0a1b_D_007";
  WriteFile(copy, ZipLike(20000));
  Skant::Skanter skanter(db, 0x1C80, kSetA, 14);
  for (const bool hidden : {false, true}) {
    SCOPED_TRACE(hidden);
    EXPECT_FALSE(LookupPath(skanter, file, hidden));
    EXPECT_EQ(skanter.Update(), kSfdbOk);
    EXPECT_EQ(LookupPath(skanter, copy, hidden), hidden);
  }
}

// The database's key is 8 bytes of the fingerprint; the rest is kept in the
// record and compared, so a record of other bytes that share those 8 bytes
// (cheap to make on purpose) answers nothing for this file.
TEST_F(SkanterTest, ARecordOfOtherBytesUnderTheSameKeyIsNoRecord) {
  Skant::Skanter skanter(db, 0x1C80, kSetA, 14);
  EXPECT_EQ(Answer(skanter, file), -1);
  EXPECT_EQ(skanter.Update(), kSfdbOk);
  uint8_t key[8];
  ASSERT_EQ(Fingerprint(file, file, key), kSfdbOk);
  SfdbPtr handle;  // a second handle on the same working copy
  ASSERT_EQ(sfdb_open(db, Skant::kRecordSize, Skant::kDatabaseFormat, &handle), kSfdbOk);
  uint8_t record[Skant::kRecordSize] = {};
  ASSERT_EQ(sfdb_find_key(handle.get(), key, record, Skant::kRecordSize), kSfdbOk);
  for (const size_t at : {size_t{0}, size_t{15}, size_t{23}}) {
    SCOPED_TRACE(at);
    record[at] ^= 0x01;
    ASSERT_EQ(sfdb_put(handle.get(), key, record, Skant::kRecordSize), kSfdbReplaced);
    EXPECT_EQ(Answer(skanter, file), -1);
    record[at] ^= 0x01;
    ASSERT_EQ(sfdb_put(handle.get(), key, record, Skant::kRecordSize), kSfdbReplaced);
    EXPECT_EQ(Answer(skanter, file), 0);
  }
  sfdb_close(std::move(handle));
}

TEST(Skanter, ErrorsAndUnsupportedFiles) {
  TempDir dir;
  const std::string db = dir / "objects.db";
  const std::string text = dir / "plain.txt";
  WriteFile(text, {'h', 'i', '\n'});
  Skant::Skanter skanter(db, 0x80, kSetA, 14);
  EXPECT_EQ(Answer(skanter, text), -1);
  try {
    skanter.Update();
    ADD_FAILURE() << "an unsupported file was stored";
  } catch (const Skant::Error& error) {
    EXPECT_EQ(error.kind(), 4);
    EXPECT_EQ(error.Text(), "This file type is not supported");
  }
  const std::string zip = dir / "a.zip";
  WriteFile(zip, ZipLike(100));
  EXPECT_FALSE(LookupPath(skanter, zip));
  try {
    skanter.Remove();
    ADD_FAILURE();
  } catch (const Skant::Error& error) {
    EXPECT_EQ(error.kind(), 2);
    EXPECT_EQ(error.Text(), "Error updating file info in skanter db file err_no=8000004c");
  }
  // A file that is missing or no regular file is never read (a FIFO would
  // hold the lookup until a writer came).
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const std::string& bad : {dir / "missing", dir / "fifo"}) {
    try {
      LookupPath(skanter, bad);
      ADD_FAILURE() << bad;
    } catch (const Skant::Error& error) {
      EXPECT_EQ(error.kind(), 3);
    }
  }
  fs::create_directory(dir / "folder");
  fs::create_symlink(db, dir / "link");
  for (const std::string& bad : {dir / "folder", dir / "link"}) {
    Skant::Skanter refused(bad, 0x80, kSetA, 14);
    try {
      LookupPath(refused, zip);
      ADD_FAILURE() << bad;
    } catch (const Skant::Error& error) {
      EXPECT_EQ(error.kind(), 0);
      EXPECT_EQ(error.Text(), "Can't create skanter db file err_no=ffffffff");
    }
  }
}

// At the largest size a full bucket makes room by evicting its oldest
// records: an insert never fails and the table stops growing.
TEST(Sfdb, FullTableEvictsInsteadOfGrowing) {
  TempDir dir;
  const std::string db = dir / "objects.db";
  SfdbPtr handle;
  ASSERT_EQ(sfdb_open(db, 12, 1, &handle), kSfdbOk);
  std::mt19937_64 random(3);
  uint8_t key[8];
  const uint32_t value[3] = {1, 1, 1};
  for (int i = 0; i < 700000; ++i) {  // more than 4096 buckets of 146 hold
    const uint64_t k = random();
    std::memcpy(key, &k, 8);
    ASSERT_FALSE(SfdbFailed(sfdb_put(handle.get(), key, value, 12))) << i;
  }
  uint32_t found[3] = {};
  EXPECT_EQ(sfdb_find_key(handle.get(), key, found, 12), kSfdbOk);
  EXPECT_EQ(found[0], 1u);  // the last one stored is there
  EXPECT_EQ(sfdb_close(std::move(handle)), kSfdbOk);
  const auto saved = ReadFile(db);
  uint32_t header[20];
  std::memcpy(header, saved.data(), 80);
  EXPECT_EQ(header[10], 0x1001000u);  // the largest working copy
  EXPECT_EQ(header[8], 4096u);
  EXPECT_LE(saved.size(), 80u + 4 * 4096 + 4096u * 146 * 24);
}
