// The report log, log_message and the engine's Unix_Log.
#include "updater/frontend/report_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "updater/frontend/run_state.h"
#include "common/fd_io.h"
#include "common/syslog_priority.h"
#include "common/unique_fd.h"
#include "updater/model/no_follow.h"

namespace {

// Longest text of one report line and of one log_message.
constexpr size_t kLineBuffer = 1023;
constexpr size_t kMessageBuffer = 16380;
constexpr size_t kPrefixBuffer = 128;
constexpr mode_t kReportMode = 0640;

char LevelLetter(unsigned level) {
  static const struct {
    unsigned bound;
    char letter;
  } kLetters[] = {{0, 'F'}, {1, 'E'}, {2, 'W'}, {3, 'I'}, {4, 'A'}, {9, 'D'}};
  for (const auto& row : kLetters) {
    if (level <= row.bound) return row.letter;
  }
  return 'D';
}

}  // namespace

ZumLog& Report() {
  static ZumLog log;
  return log;
}

ZumLog::~ZumLog() {
  if (syslogOpen_) closelog();
}

int ZumLog::SetTarget(const std::string& ident, const std::string& target) {
  if (syslogOpen_) closelog();
  target_ = target;
  ident_ = ident;
  if (target == kSyslogTarget) {
    // openlog keeps the pointer: ident_ lives as long as this object.
    openlog(ident_.c_str(), LOG_PID, LOG_DAEMON);
    syslogOpen_ = true;
    return 0;
  }
  syslogOpen_ = false;
  return 1;
}

void ZumLog::SetFormats(const std::string& dateFormat, const std::string& timeFormat) {
  dateFormat_ = dateFormat;
  timeFormat_ = timeFormat;
}

void ZumLog::SetDefaultFormats() {
  if (dateFormat_.empty()) dateFormat_ = "%d-%m-%Y";
  if (timeFormat_.empty()) timeFormat_ = "%H:%M:%S";
}

void ZumLog::Write(bool prefix, unsigned level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteV(prefix, level, format, args);
  va_end(args);
}

void ZumLog::WriteV(bool prefix, unsigned level, const char* format, va_list args) {
  if (level > threshold_) return;
  char text[kLineBuffer];
  std::vsnprintf(text, sizeof text, format, args);
  if (syslogOpen_) {
    syslog(SyslogPriority(static_cast<int>(level)), "%s", text);
    return;
  }
  if (target_.empty()) return;
  std::string line;
  if (prefix) {
    char stamp[kPrefixBuffer] = "";
    const std::string stampFormat = "[" + dateFormat_ + " " + timeFormat_;
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    size_t length = strftime(stamp, sizeof stamp, stampFormat.c_str(), &local);
    std::snprintf(stamp + length, sizeof stamp - length, " %c]", LevelLetter(level));
    line = std::string(stamp) + " ";
  }
  line += text;
  line += "\n";
  // Opened without following a link, and written only when it is a file of
  // this user: a line never lands in a file someone else put in its place.
  // The report is readable by its owner and group only: it names the sites
  // and folders of the updater. A report made before is made so too.
  const UniqueFd fd = OpenNoFollow(target_, O_WRONLY | O_APPEND | O_CREAT, kReportMode);
  struct stat st {};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & S_IRWXO) != 0) ::fchmod(fd.get(), st.st_mode & 07770);
  WriteAll(fd.get(), line.data(), line.size());
}

void log_message(int level, const char* format, ...) {
  std::vector<char> text(kMessageBuffer);
  va_list args;
  va_start(args, format);
  std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  Report().Write(true, static_cast<unsigned>(level), "%s", text.data());
  if (!FrontEnd().SilentMode) {
    std::puts(text.data());
    std::fflush(stdout);
  }
}

Unix_Log::Unix_Log(int flags, ZumLog* report)
    : Log(0, nullptr, false),
      toReport_((flags & kToReport) != 0),
      toStderr_((flags & kToStderr) != 0),
      toStdout_((flags & kToStdout) != 0),
      report_(report) {}

void Unix_Log::Write(const char*, int level, const char* format, ...) {
  const int saved = errno;
  char text[kLineBuffer];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (toStderr_) std::fputs(text, stderr);
  if (toStdout_) std::fputs(text, stdout);
  if (toReport_ && report_ != nullptr) report_->Write(true, static_cast<unsigned>(level), "%s", text);
  errno = saved;
}

void Unix_Log::SetLevel(int level) {
  if (report_ != nullptr) report_->SetLevel(static_cast<unsigned>(level));
}

int Unix_Log::SetLogFile(const char* target) {
  if (report_ != nullptr) report_->SetTarget(kReportIdent, target != nullptr ? target : "");
  return 1;
}

int Unix_Log::GetLevel() const { return report_ != nullptr ? static_cast<int>(report_->GetLevel()) : 0; }
