// The checked-objects database under the real engine processes: what the
// scanning children remember, and every way a remembered "clean" could be
// made to answer for something it was not made for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "engine/service/rpc/rpc_call.h"
#include "engine/service/skant/sfdb.h"
#include "engine/service/skant/sfdb_files.h"
#include "engine/service/skant/skanter.h"
#include "engine/service/tests/support/engine_processes_fixture.h"
#include "engine/service/tests/support/recording_callback.h"
#include "engine/service/tests/support/skanter_lookup.h"

namespace fs = std::filesystem;

namespace {

using namespace enginetest;
using Clock = std::chrono::steady_clock;

class CheckedObjectsTest : public EngineProcessesTest {
 protected:
  void SetUp() override {
    EngineProcessesTest::SetUp();
    db_ = dir_ + "/objects.db";
  }

  void StartWithDatabase() {
    StartEngineManager();
    Load();
  }
  // A new facade loads the bases, as the daemon's engine bridge does at
  // start and at every reload.
  void Load() {
    engine_ = std::make_unique<ZUMEngine>(0, 0, bases_);
    engine_->SetSkanter(db_, 14, false);
    engine_->Init();
    engine_->LoadBases();
  }
  // Drops the facade once the scanning child of the synchronous checks has
  // saved the database, as it does when its connection ends.
  void Drop() {
    const pid_t child = rpc_last_server_pid();
    engine_.reset();
    EXPECT_TRUE(Eventually([&] { return ProcessGone(child); }));
  }
  void Stop() {
    Drop();
    StopEngineManager();
  }

  std::string Zip(const std::string& name, const std::string& entry, const std::string& content) const {
    return Write(name, testbase::stored_entry(entry, content));
  }
  std::string InfectedZip(const std::string& name, size_t zeros = 0) const {
    std::string zip = zeros > 0 ? testbase::stored_entry("zeros", std::string(zeros, '\0')) : "";
    return Write(name, zip + testbase::stored_entry("eicar.com", testbase::kEicar));
  }

  // The whole fingerprint of a file as the cache makes it.
  static std::array<uint8_t, skant::kFingerprintSize> FingerprintOf(const std::string& path) {
    std::array<uint8_t, skant::kFingerprintSize> digest{};
    const int fd = open(path.c_str(), O_RDONLY);
    const skant::FingerprintFile file{fd, lseek(fd, 0, SEEK_END), path};
    EXPECT_EQ(skant::file_fingerprint(file, digest.data(), digest.size(), nullptr, 0, 0), skant::kSfdbOk);
    close(fd);
    return digest;
  }

  // The record stored for the file, read while no engine runs.
  std::optional<Skant::CleanRecord> RecordOf(const std::string& path) const {
    skant::SfdbPtr handle;
    EXPECT_EQ(skant::sfdb_open(db_, Skant::kRecordSize, Skant::kDatabaseFormat, &handle), skant::kSfdbOk);
    if (!handle) return std::nullopt;
    const auto digest = FingerprintOf(path);
    Skant::CleanRecord record{};
    EXPECT_EQ(skant::sfdb_find_key(handle.get(), digest.data(), &record, Skant::kRecordSize), skant::kSfdbOk);
    skant::sfdb_close(std::move(handle));
    if (std::memcmp(record.fingerprint_rest, digest.data() + 8, sizeof record.fingerprint_rest) != 0) {
      return std::nullopt;
    }
    return record;
  }

  // Runs the check on another thread and waits for it at most `bound`;
  // `release` frees a check still held after that, so the thread can end.
  // The check's code, or -1 when it failed or was still held.
  int BoundedCheck(const std::string& path, Clock::duration bound, const std::function<void()>& release) {
    std::atomic<bool> done{false};
    std::atomic<int> code{-1};
    std::thread checker([&] {
      try {
        code = Check(path).ResultCode;
      } catch (const ZumEngineError&) {
      }
      done = true;
    });
    const auto start = Clock::now();
    while (!done && Clock::now() - start < bound) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool in_time = done;
    if (!in_time) release();
    checker.join();
    EXPECT_TRUE(in_time) << "the check of " << path << " was held";
    return in_time ? code.load() : -1;
  }

  std::string db_;
};

// Whether a process holds the file open.
bool HoldsOpen(pid_t pid, const std::string& path) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    if (fs::read_symlink(entry.path(), error) == path) return true;
  }
  return false;
}

// A clean file checked to its end, with a time-out or without, is
// remembered with the identity of the loaded set and the check's flags, and
// the next check skips it; an infected file is not. The record is in the
// database file as soon as the check answered: a scanning child killed
// afterwards (as a stop of the daemon ends them) loses nothing.
TEST_F(CheckedObjectsTest, CleanFilesAreRememberedForTheLoadedSetAndOutliveAKill) {
  StartWithDatabase();
  const std::string zip = Zip("clean.zip", "note.txt", "nothing to see here\n");
  const std::string timed = Zip("timed.zip", "other.txt", "nothing either\n");
  const std::string infected = InfectedZip("infected.zip");
  EXPECT_EQ(Check(zip).ResultCode, kZumClean);
  EXPECT_EQ(Check(zip).ResultCode, kZumClean);
  EXPECT_EQ(Check(timed, 30).ResultCode, kZumClean);
  ExpectInfected(Check(infected));
  const pid_t child = rpc_last_server_pid();
  ASSERT_EQ(kill(child, SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] { return ProcessGone(child); }));
  engine_.reset();
  StopEngineManager();

  const auto stored = RecordOf(zip);
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(stored->bases, Skant::BasesIdentity{});
  EXPECT_NE(stored->flags, 0u);
  EXPECT_TRUE(RecordOf(timed).has_value());
  EXPECT_FALSE(RecordOf(infected).has_value());
}

// A scan cut short by a cancellation returns what it got through, clean so
// far; it is never remembered, and the next check finds what it missed.
TEST_F(CheckedObjectsTest, ACancelledCheckIsNeverRemembered) {
  StartWithDatabase();
  // A ZIP of many clean entries, and EICAR after them.
  std::string entries;
  for (int i = 0; i < 30000; ++i) entries += testbase::stored_entry("f" + std::to_string(i), "clean");
  const std::string zip = Write("late.zip", entries + testbase::stored_entry("eicar.com", testbase::kEicar));
  ExpectInfected(Check(eicar_));
  const pid_t group = getpgid(rpc_last_server_pid());
  RecordingCallback callback;
  engine_->SetCheckCallback(&callback);
  engine_->CheckFileAsync(zip, 1, kFlags);
  // The scan server's group runs a tenth of the time, so the scan is still
  // in the first entry when the cancellation comes.
  std::atomic<bool> cancelled{false};
  slowcheck::Throttle(-group, cancelled, [&] {
    EXPECT_TRUE(engine_->CancelCheck(1));
    cancelled = true;
  });
  // A throttled group under a sanitizer on a loaded machine may take long
  // to answer the cancellation; the bound only keeps a lost reply from
  // hanging the test.
  EXPECT_TRUE(Eventually([&] { return engine_->ProcessAsyncReplies(nullptr, nullptr) == 0; }, 60000));
  EXPECT_TRUE(callback.done.empty());
  ExpectInfected(Check(zip));
  Stop();
  EXPECT_FALSE(RecordOf(zip).has_value());
}

// The file is opened once for its check: the fingerprint and the scan read
// the same bytes, so a file renamed over the path meanwhile is neither
// scanned in its place nor remembered under the other's fingerprint.
TEST_F(CheckedObjectsTest, ARenameDuringTheCheckChangesNothing) {
  StartWithDatabase();
  const std::string path = InfectedZip("race.zip", 64 << 20);
  const std::string infected_copy = dir_ + "/race.copy";
  fs::copy_file(path, infected_copy);
  const std::string clean = Zip("clean.zip", "note.txt", "nothing to see here\n");
  ExpectInfected(Check(eicar_));
  const pid_t child = rpc_last_server_pid();  // it serves the next check too
  std::atomic<int> code{-1};
  std::thread checker([&] { code = Check(path).ResultCode; });
  const bool caught = Eventually([&] { return HoldsOpen(child, path); }, 20000);
  if (caught) {
    kill(child, SIGSTOP);
    EXPECT_EQ(rename(clean.c_str(), path.c_str()), 0);
    kill(child, SIGCONT);
  }
  checker.join();
  ASSERT_TRUE(caught) << "the child never had the file open";
  EXPECT_EQ(code.load(), kZumInfected);
  // The infected bytes at the path again: scanned, not answered from memory.
  ASSERT_EQ(rename(infected_copy.c_str(), path.c_str()), 0);
  ExpectInfected(Check(path));
  Stop();
  EXPECT_FALSE(RecordOf(path).has_value());
}

// Two sets of the same date, the second with one record more: what the
// first found clean is scanned again under the second, after a reload and
// after a restart, since the set is known by its identity, not its date.
TEST_F(CheckedObjectsTest, NewBasesOfTheSameDateNeverReuseOldVerdicts) {
  const std::string late = Zip("late.zip", "late.txt", testbase::kLateTarget);
  StartWithDatabase();
  const ZumBasesInfo first = engine_->GetBasesInfo();
  EXPECT_EQ(Check(late).ResultCode, kZumClean);
  EXPECT_EQ(Check(late).ResultCode, kZumClean);

  testbase::ScanBasesOptions newer;
  newer.late_record = true;
  testbase::write_scan_bases(bases_, newer);
  Drop();
  Load();
  const ZumBasesInfo second = engine_->GetBasesInfo();
  EXPECT_EQ(second.records_count, first.records_count + 1);
  EXPECT_EQ(std::tie(second.year, second.month, second.day), std::tie(first.year, first.month, first.day));
  ZumCheckResult result = Check(late);
  EXPECT_EQ(result.ResultCode, kZumInfected);
  EXPECT_EQ(result.VirusNames, std::vector<std::string>{"Late.Target"});

  Stop();
  StartWithDatabase();
  EXPECT_EQ(Check(late).ResultCode, kZumInfected);
}

// A database file another user could have written is not read: a forged
// record of an infected file, made as the cache would make it, answers
// nothing. A lock another process holds on the lock file, however long,
// delays a check by a bounded wait at most.
TEST_F(CheckedObjectsTest, AForgedDatabaseOrAHeldLockNeverAnswersOrHolds) {
  StartWithDatabase();
  const std::string clean = Zip("clean.zip", "note.txt", "nothing to see here\n");
  const std::string infected = InfectedZip("infected.zip");
  EXPECT_EQ(Check(clean).ResultCode, kZumClean);
  Stop();
  const auto genuine = RecordOf(clean);
  ASSERT_TRUE(genuine.has_value());
  {
    // The forged record, under the loaded set and the same flags.
    const auto digest = FingerprintOf(infected);
    Skant::CleanRecord forged = *genuine;
    std::memcpy(forged.fingerprint_rest, digest.data() + 8, sizeof forged.fingerprint_rest);
    skant::SfdbPtr handle;
    ASSERT_EQ(skant::sfdb_open(db_, Skant::kRecordSize, Skant::kDatabaseFormat, &handle), skant::kSfdbOk);
    ASSERT_EQ(skant::sfdb_put(handle.get(), digest.data(), &forged, Skant::kRecordSize), skant::kSfdbOk);
    ASSERT_EQ(skant::sfdb_close(std::move(handle)), skant::kSfdbOk);
    Skant::Skanter cache(db_, forged.flags, forged.bases, 14);
    ASSERT_TRUE(LookupPath(cache, infected));
    ASSERT_EQ(cache.NeedsScan(), 0) << "the forged record would answer for the file";
  }
  ASSERT_EQ(chmod(db_.c_str(), 0666), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(db_.c_str(), 65534, 65534), 0);
  }
  StartWithDatabase();
  ExpectInfected(Check(infected));
  Stop();

  // A lock file of the engine's user, locked by another process.
  ASSERT_EQ(chown(db_.c_str(), geteuid(), getegid()), 0);
  ASSERT_EQ(chmod(db_.c_str(), 0640), 0);
  StartWithDatabase();
  EXPECT_EQ(Check(clean).ResultCode, kZumClean);  // the child has the database open
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    const int fd = open((db_ + "_Lock").c_str(), O_RDWR);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    const char byte = fd >= 0 && fcntl(fd, F_SETLK, &whole) == 0 ? 1 : 0;
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1);
  const auto bound = std::chrono::milliseconds(2 * skant::kSfdbLockWaitMs + 4000);
  auto release = [&] { kill(holder, SIGKILL); };
  EXPECT_EQ(BoundedCheck(infected, bound, release), kZumInfected);
  EXPECT_EQ(BoundedCheck(clean, bound, release), kZumClean);
  kill(holder, SIGKILL);
  close(ready[0]);
  close(ready[1]);
}

// With the database configured, a FIFO is refused as any non-file is: no
// open or read waits for a writer that never comes.
TEST_F(CheckedObjectsTest, AFifoNeverHoldsTheCheck) {
  StartWithDatabase();
  const std::string fifo = dir_ + "/part.zip";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  auto release = [&] {
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) close(writer);
  };
  EXPECT_EQ(BoundedCheck(fifo, std::chrono::seconds(5), release), kZumError);
  ExpectInfected(Check(eicar_));
}

}  // namespace
