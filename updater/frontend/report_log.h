// The updater's report: one process-wide ZumLog writes levelled lines to a
// report file (opened for each line, so it can be rotated between lines,
// without following a link, and written only when it is a file of the user
// orvalle runs as) or to syslog. log_message is the front end's own door to it and echoes on
// standard output; Unix_Log is the engine's door (the Log interface).
#pragma once

#include <cstdarg>
#include <string>

#include "updater/model/log.h"

// Levels the front end writes at, and the one letter each shows.
enum ReportLevel : int {
  kLevelFatal = 0,    // "F"
  kLevelError = 1,    // "E"
  kLevelWarning = 2,  // "W"
  kLevelInfo = 3,     // "I"
  kLevelAll = 4,      // "A"
};

inline constexpr const char* kReportIdent = "Orvalle";
inline constexpr const char* kSyslogTarget = "syslog";

class ZumLog {
 public:
  ZumLog() { SetDefaultFormats(); }
  ZumLog(const ZumLog&) = delete;
  ZumLog& operator=(const ZumLog&) = delete;
  virtual ~ZumLog();

  // A file path, or exactly "syslog"; 0 when syslog was opened.
  int SetTarget(const std::string& ident, const std::string& target);
  void SetLevel(unsigned level) { threshold_ = level; }
  unsigned GetLevel() const { return threshold_; }
  void SetFormats(const std::string& dateFormat, const std::string& timeFormat);
  void SetDefaultFormats();
  // One line; levels above the threshold are dropped. The text is cut at
  // 1022 characters.
  void Write(bool prefix, unsigned level, const char* format, ...) __attribute__((format(printf, 4, 5)));
  void WriteV(bool prefix, unsigned level, const char* format, va_list args) __attribute__((format(printf, 4, 0)));

  const std::string& Target() const { return target_; }

 private:
  std::string target_;
  std::string ident_;
  std::string dateFormat_;
  std::string timeFormat_;
  bool syslogOpen_ = false;
  // Until a configuration sets it, the default report level: errors met
  // while loading the configuration (with -l) still reach the report.
  unsigned threshold_ = kLevelAll;
};

// The process's one report.
ZumLog& Report();

// To the report with prefix and, unless SilentMode, the whole text on
// standard output whatever the threshold.
void log_message(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

class Unix_Log : public Log {
 public:
  enum Flags : int { kToStderr = 1, kToReport = 2, kToStdout = 4 };

  Unix_Log(int flags, ZumLog* report);
  // The unit name is not written; errno is kept across the call so that a
  // caller can still read the error it reports.
  void Write(const char* unit, int level, const char* format, ...) override __attribute__((format(printf, 4, 5)));
  void SetLevel(int level) override;
  int SetLogFile(const char* target) override;
  int GetLevel() const;

 private:
  bool toReport_;
  bool toStderr_;
  bool toStdout_;
  ZumLog* report_;
};
