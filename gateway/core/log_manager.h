#pragma once
// CLogManager: the manager thread that writes the queued log messages to
// syslog or a log file as they come (see log_queue.h) and applies the queued
// statistics events once a second. Lines that cannot go to the log file (it
// cannot be opened) go to stderr and syslog; none is dropped.
#include <atomic>
#include <deque>
#include <string>

#include "gateway/core/config_lock.h"
#include "gateway/core/log.h"
#include "gateway/core/statistics.h"
#include "gateway/core/syslog_sink.h"
#include "gateway/core/task.h"

// The log manager's settings, copied out of the configuration.
struct CLogSettings {
  std::string log_filename;   // LogFilename: "syslog", a file path, or empty (discard)
  int log_level = 0;          // LogLevel
  std::string time_format;    // TimeFormat (strftime)
  std::string date_format;    // DateFormat (strftime)
  std::string stat_filename;  // StatFilename
};

// What the log manager needs of the component that owns the configuration:
// its lock, and the log settings read while it is held.
class LogSettingsSource : public ConfigLockSource {
 public:
  // Called between LockConfig and UnlockConfig.
  virtual CLogSettings GetLogSettings() = 0;
};

class CLogManager : public CManagerTask {
 public:
  // `syslog` defaults to the system's syslog.
  explicit CLogManager(LogSettingsSource& source, CDataComponent* component = nullptr, SyslogSink* syslog = nullptr);
  ~CLogManager() override;

  int Run() override;
  // Wakes the writer so that it ends at once.
  void Stop() override;
  // Reports 67 (after a level-0 message) when the log file cannot be opened;
  // the previous settings then stay in force.
  void ApplySettings() override;
  // Writes the queued messages out. The log lock is held only to take them:
  // a thread that logs never waits for the file.
  void FlushLog();

  // Read and written under the statistics lock.
  CStatistics& GetStatistics() { return statistics_; }

  static constexpr int kLogFileError = 67;

 private:
  // Copies the settings under the configuration lock; false when the log
  // file cannot be opened (the previous settings stay).
  bool ReloadSettings();
  void WriteQueue(std::deque<LogRecord>& queue);
  // The log file cannot be opened (`error`): the lines go to stderr and syslog.
  void WriteElsewhere(std::deque<LogRecord>& queue, int error);

  LogSettingsSource& source_;
  SyslogSink& syslog_;
  std::string log_target_;
  int log_level_ = 0;
  CStatistics statistics_;
  std::string time_format_;
  std::string date_format_;
  bool syslog_open_ = false;
  bool fallback_syslog_open_ = false;
  // The log file could not be opened at the last batch.
  bool file_failed_ = false;
  std::atomic<bool> stopping_{false};
};

// One log-file line without its line end: "[<date> <time> <letter>] [<pid>] <text>".
std::string FormatLogLine(const LogRecord& record, const std::string& date_format, const std::string& time_format,
                          int pid);
