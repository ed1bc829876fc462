// The log manager: the form of a log line, levels, syslog, a log file that
// cannot be opened, a full queue that loses no line, and the statistics it
// applies.
#include "common/testing/temp_folder.h"
#include "gateway/core/log_manager.h"

#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "gateway/core/tests/support/fake_clock.h"
#include "gateway/core/log.h"
#include "gateway/core/log_queue.h"
#include "gateway/core/stats_queue.h"

namespace {
namespace fs = std::filesystem;

struct FakeSource : LogSettingsSource {
  void LockConfig() override { ++locks; }
  void UnlockConfig() override { --locks; }
  CLogSettings GetLogSettings() override {
    EXPECT_EQ(locks, 1) << "settings read outside the configuration lock";
    return settings;
  }
  CLogSettings settings;
  int locks = 0;
};

struct FakeSyslog : SyslogSink {
  void Open(const char* ident, int option, int facility) override {
    identity = ident;
    opened_with = {option, facility};
  }
  void Write(int priority, const char* text) override {
    std::lock_guard guard(lock);
    lines.emplace_back(priority, text);
  }
  // While the manager runs.
  size_t Count() {
    std::lock_guard guard(lock);
    return lines.size();
  }
  void Close() override { closed = true; }
  std::string identity;
  std::pair<int, int> opened_with{};
  std::mutex lock;
  std::vector<std::pair<int, std::string>> lines;
  bool closed = false;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

class LogManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCurrentClock(&clock_);
    {
      std::lock_guard guard(LogLock());
      LogQueue().clear();
    }
    {
      std::lock_guard guard(StatLock());
      StatQueue().clear();
    }
    source_.settings = {(dir_ / "vestra.log").string(), 4, "%H:%M:%S", "%d-%m-%Y", (dir_ / "stats").string()};
  }
  void TearDown() override { SetCurrentClock(nullptr); }

  // Starts the manager: its first pacing wait (1 s of the fake clock) applies
  // the settings and reports readiness.
  void Start(CLogManager& manager) {
    ASSERT_TRUE(manager.Start(false, 0));
    AdvanceUntilReady(manager);
  }

  // Moves the fake clock on a second at a time until the manager has passed
  // its pacing wait and reported readiness.
  void AdvanceUntilReady(CLogManager& manager) {
    for (int i = 0; i < 5000; ++i) {
      clock_.AdvanceMs(1000);
      if (manager.WaitReady(0)) return;
      usleep(1000);
    }
    FAIL() << "the manager never reported readiness";
  }

  FakeClock clock_{LocalTime(2004, 12, 31, 23, 59, 59)};
  const TempFolder folder_{"core-log"};
  const fs::path dir_ = folder_.path();
  FakeSource source_;
  FakeSyslog syslog_;
};
}  // namespace

TEST_F(LogManagerTest, FileLinesHaveTheExactFormAndLevelsAreFiltered) {
  CLogManager manager(source_, nullptr, &syslog_);
  Start(manager);
  EXPECT_EQ(manager.GetError(), 0);
  clock_.Set(LocalTime(2004, 12, 31, 23, 59, 59));
  LogMessage(3, 1, "Message %d", 1);
  LogMessage(5, 1, "%s", "dropped");
  LogMessage(0, 1, "%s", "fatal");
  LogMessage(4, 0, "%s", "notice\r\ninjected\x7f\x1b[2J");
  LogMessage(9, 2, "%s", "debug");
  manager.Stop();

  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(ReadFile(source_.settings.log_filename), "[31-12-2004 23:59:59 I] [" + pid +
                                                         "] Message 1\n"
                                                         "[31-12-2004 23:59:59 F] [" +
                                                         pid +
                                                         "] fatal\n"
                                                         "[31-12-2004 23:59:59 A] [" +
                                                         pid + "] notice  injected  [2J\n");
  EXPECT_TRUE(syslog_.lines.empty());
  EXPECT_EQ(source_.locks, 0);
}

// A line is in the file soon after it was logged, without a second of the
// manager's clock passing: a crash loses only what was logged just before it.
TEST_F(LogManagerTest, LinesAreWrittenAsTheyComeNotOnceASecond) {
  CLogManager manager(source_, nullptr, &syslog_);
  Start(manager);
  const auto path = source_.settings.log_filename;
  LogMessage(1, 1, "%s", "soon");
  for (int i = 0; i < 20000 && ReadFile(path).find("] soon") == std::string::npos; ++i) usleep(1000);
  EXPECT_NE(ReadFile(path).find("E] [" + std::to_string(getpid()) + "] soon"), std::string::npos);
  manager.Stop();
}

// More lines than the queue holds, from several threads at once: every one
// is written, in each thread's order.
TEST_F(LogManagerTest, AFullQueueHoldsProducersBackAndLosesNoLine) {
  CLogManager manager(source_, nullptr, &syslog_);
  Start(manager);
  constexpr int kThreads = 4;
  constexpr int kLines = static_cast<int>(kLogQueueBound);
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([t] {
      for (int n = 0; n < kLines; ++n) LogMessage(3, 1, "producer %d line %d", t, n);
    });
  }
  for (std::thread& producer : producers) producer.join();
  manager.Stop();
  std::ifstream in(source_.settings.log_filename);
  std::vector<int> next(kThreads, 0);
  for (std::string line; std::getline(in, line);) {
    int t = 0, n = 0;
    const size_t at = line.find("] producer ");
    if (at == std::string::npos) continue;
    ASSERT_EQ(std::sscanf(line.c_str() + at, "] producer %d line %d", &t, &n), 2) << line;
    ASSERT_EQ(n, next[t]) << "thread " << t;
    ++next[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

// A log file that can no longer be opened: its lines go to syslog (and
// stderr) with a line that says why, and the file takes them again later.
TEST_F(LogManagerTest, LinesTheFileCannotTakeGoToSyslogAndStderr) {
  CLogManager manager(source_, nullptr, &syslog_);
  Start(manager);
  const std::string path = source_.settings.log_filename;
  LogMessage(3, 1, "%s", "first");
  for (int i = 0; i < 20000 && ReadFile(path).empty(); ++i) usleep(1000);
  fs::rename(dir_, fs::path(dir_.string() + ".away"));
  ::testing::internal::CaptureStderr();
  LogMessage(3, 1, "%s", "while gone");
  for (int i = 0; i < 20000 && syslog_.Count() < 2; ++i) usleep(1000);
  fs::rename(fs::path(dir_.string() + ".away"), dir_);
  LogMessage(3, 1, "%s", "back");
  manager.Stop();
  // Taken once the writer has ended: a line reaches syslog just before it
  // reaches stderr.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(syslog_.lines.size(), 2u);
  EXPECT_EQ(syslog_.lines[0].second, "Cannot open log file " + path +
                                         ": No such file or directory: log lines go to stderr and syslog until "
                                         "it opens.");
  EXPECT_EQ(syslog_.lines[1], std::make_pair(LOG_INFO, std::string("while gone")));
  EXPECT_NE(err.find("I] [" + std::to_string(getpid()) + "] while gone\n"), std::string::npos) << err;
  const std::string text = ReadFile(path);
  EXPECT_NE(text.find("] first\n"), std::string::npos);
  EXPECT_EQ(text.find("while gone"), std::string::npos);
  EXPECT_NE(text.find("] Log file " + path + " written again.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] back\n"), std::string::npos);
}

TEST_F(LogManagerTest, SyslogPrioritiesAndLiteralText) {
  source_.settings.log_filename = "syslog";
  source_.settings.log_level = 6;  // the tasks' own level-9 lines stay out
  CLogManager manager(source_, nullptr, &syslog_);
  Start(manager);
  for (int level = 0; level <= 6; ++level) LogMessage(level, 1, "level %d", level);
  LogMessage(3, 1, "%s", "100%s literal");
  manager.Stop();

  EXPECT_EQ(syslog_.identity, "vestra");
  EXPECT_EQ(syslog_.opened_with, std::make_pair(LOG_PID, LOG_MAIL));
  const int expected[] = {LOG_ERR, LOG_ERR, LOG_WARNING, LOG_INFO, LOG_NOTICE, LOG_DEBUG, LOG_DEBUG};
  ASSERT_EQ(syslog_.lines.size(), 8u);
  for (int level = 0; level <= 6; ++level) {
    EXPECT_EQ(syslog_.lines[level].first, expected[level]) << "level " << level;
    EXPECT_EQ(syslog_.lines[level].second, "level " + std::to_string(level));
  }
  EXPECT_EQ(syslog_.lines[7].second, "100%s literal");
}

TEST_F(LogManagerTest, SyslogIsClosedWithTheManager) {
  source_.settings.log_filename = "syslog";
  {
    CLogManager manager(source_, nullptr, &syslog_);
    Start(manager);
    manager.Stop();
  }
  EXPECT_TRUE(syslog_.closed);
}

TEST_F(LogManagerTest, EmptyTargetDiscardsWithoutError) {
  source_.settings.log_filename = "";
  CLogManager manager(source_, nullptr, &syslog_);
  Start(manager);
  EXPECT_EQ(manager.GetError(), 0);
  LogMessage(0, 1, "%s", "gone");
  manager.Stop();
  std::lock_guard guard(LogLock());
  for (const LogRecord& r : LogQueue()) EXPECT_NE(r.text, "gone");
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_TRUE(syslog_.lines.empty());
}

TEST_F(LogManagerTest, UnopenableLogFileReports67AndKeepsThePreviousSettings) {
  CLogManager manager(source_, nullptr, &syslog_);
  Start(manager);
  const std::string good = source_.settings.log_filename;
  source_.settings.log_filename = (dir_ / "missing" / "x.log").string();
  manager.NotifySettingsChanged();
  AdvanceUntilReady(manager);
  EXPECT_EQ(manager.GetError(), 67);
  EXPECT_EQ(source_.locks, 0);
  manager.Stop();
  // The level-0 message reached the previous target.
  EXPECT_NE(ReadFile(good).find("F] [" + std::to_string(getpid()) +
                                "] Cannot open log file: " + source_.settings.log_filename),
            std::string::npos);
}

TEST_F(LogManagerTest, StatisticsAreAppliedByTheManager) {
  CLogManager manager(source_, nullptr, &syslog_);
  Start(manager);
  PostStatEvent(2, 1);
  PostStatEvent(2, 1);
  manager.Stop();
  std::lock_guard guard(StatLock());
  EXPECT_EQ(manager.GetStatistics().Counter(2), 2u);
  EXPECT_EQ(manager.GetStatistics().file_name, source_.settings.stat_filename);
}

TEST(LogLine, LevelLettersAndLongStamps) {
  LogRecord record;
  record.text = "t";
  const char letters[] = "FEWIADDDDD";
  for (int level = 0; level <= 9; ++level) {
    record.level = level;
    EXPECT_EQ(FormatLogLine(record, "", "", 12), std::string("[  ") + letters[level] + "] [12] t");
  }
  // A stamp longer than 99 characters is left empty rather than cut.
  EXPECT_EQ(FormatLogLine(record, std::string(120, 'x'), "", 1), "[ D] [1] t");
}
