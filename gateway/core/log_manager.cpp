// CLogManager: the thread that writes queued log lines to syslog or the log
// file and applies the statistics events.
#include "gateway/core/log_manager.h"

#include "common/file_open.h"
#include "common/file_writer.h"
#include "common/syslog_priority.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "gateway/core/clock.h"
#include "gateway/core/log_queue.h"
#include "gateway/core/stats_queue.h"

namespace {
constexpr const char* kSyslogTarget = "syslog";
// Statistics events are applied once a second; log lines as they come.
constexpr int kStatPeriodMs = 1000;
constexpr size_t kStampBuffer = 100;  // the date and time stamp: at most 99 characters

char LevelLetter(int level) {
  // Indexed by level: 1 gives 'E' and 4 gives 'A'. Levels from 5 up share 'D', and 0 or below
  // gives 'F', so the index stays within the array.
  static constexpr char kLetters[] = {'F', 'E', 'W', 'I', 'A'};
  if (level <= 0) return 'F';
  return level < 5 ? kLetters[level] : 'D';
}

// The log file as every write of lines opens it: appended to, made when
// missing, links followed as the administrator laid them; a FIFO without a
// reader fails rather than holds the log.
UniqueFd OpenLogFile(const std::string& name) { return OpenGivenOutput(name, O_WRONLY | O_APPEND | O_CREAT, 0666); }

bool CanAppendTo(const std::string& name) {
  // Neither an empty name nor syslog needs a file, so both count as usable.
  if (name.empty() || name == kSyslogTarget) return true;
  // The trial opens the file exactly as a later write does, so it also creates a missing file.
  return OpenLogFile(name).ok();
}
}  // namespace

std::string FormatLogLine(const LogRecord& record, const std::string& date_format, const std::string& time_format,
                          int pid) {
  char stamp[kStampBuffer];
  const std::string format = date_format + " " + time_format;
  // strftime returns 0 when the stamp does not fit and leaves the buffer undefined, so it is
  // emptied; a level 1 line then starts with "[ E]".
  if (std::strftime(stamp, sizeof stamp, format.c_str(), &record.time) == 0) stamp[0] = '\0';
  std::string line = "[";
  line += stamp;
  line += ' ';
  line += LevelLetter(record.level);
  line += "] [";
  line += std::to_string(pid);
  line += "] ";
  line += record.text;
  return line;
}

CLogManager::CLogManager(LogSettingsSource& source, CDataComponent* component, SyslogSink* syslog)
    : CManagerTask(component), source_(source), syslog_(syslog ? *syslog : SystemSyslog()) {}

CLogManager::~CLogManager() {
  // From here on no writer applies a level, so lines of every level are queued again.
  QueueEveryLogLevel();
  if (!syslog_open_ && !fallback_syslog_open_) return;
  errno = 0;
  syslog_.Close();
  TraceMessage(5, "SYSLOG closed with errno = %d\n", errno);
}

// Each pass flushes the lines, applies statistics when their second is up, and sleeps until the
// next line or the next statistics time, whichever comes first.
int CLogManager::Run() {
  SetLogWriter(true);
  int64_t next_stats = NowMonotonicMs() + kStatPeriodMs;
  for (;;) {
    // The stop request is read before the flush, so lines queued before the request was seen are
    // still written in this last pass.
    const bool stop = stopping_ || WaitStop(0);
    FlushLog();
    const int64_t now = NowMonotonicMs();
    if (stop || now >= next_stats) {
      ApplyStatEvents(statistics_);
      next_stats = now + kStatPeriodMs;
    }
    if (stop) break;
    // A line queued meanwhile set the event: the wait returns at once.
    LogWakeup().Wait(static_cast<int>(std::max<int64_t>(0, next_stats - now)));
  }
  // Releases producers waiting for room, since no later pass of the loop will take the queue.
  SetLogWriter(false);
  // Once more, so that the lines and statistics of the shut-down are written.
  FlushLog();
  ApplyStatEvents(statistics_);
  return 0;
}

void CLogManager::Stop() {
  // The flag must be set before the event: the writer woken by it then finds the request, instead
  // of sleeping on until the next statistics time.
  stopping_ = true;
  LogWakeup().Set();
  CManagerTask::Stop();
}

void CLogManager::ApplySettings() {
  if (!ReloadSettings()) {
    SetReady(kLogFileError);
    return;
  }
  // Remembered so that the destructor closes syslog and the fallback does not open it a second
  // time.
  syslog_open_ = log_target_ == kSyslogTarget;
  if (syslog_open_) {
    errno = 0;
    syslog_.Open("vestra", LOG_PID, LOG_MAIL);
    TraceMessage(5, "SYSLOG opened with errno = %d\n", errno);
  }
  SetReady(0);
}

bool CLogManager::ReloadSettings() {
  ConfigLock lock(source_);
  const CLogSettings settings = source_.GetLogSettings();
  // Checked before any member changes, so a failure leaves all the previous settings in force
  // together.
  if (!CanAppendTo(settings.log_filename)) {
    TraceMessage(5, "Cannot open log file: %s\n", settings.log_filename.c_str());
    LogMessage(kLogAlways, kLogChannelSystem, "Cannot open log file: %s", settings.log_filename.c_str());
    return false;
  }
  TraceMessage(5, "- Log Manager reload parameters -----\n");
  log_level_ = settings.log_level;
  // Lets LogMessage drop lines above the level before it formats them.
  SetQueuedLogLevel(log_level_);
  TraceMessage(5, "log_level = %d\n", log_level_);
  log_target_ = settings.log_filename;
  TraceMessage(5, "log_file_name = %s\n", log_target_.c_str());
  time_format_ = settings.time_format;
  date_format_ = settings.date_format;
  TraceMessage(5, "date/time format = %s %s\n", date_format_.c_str(), time_format_.c_str());
  {
    // Other threads may use the statistics while the settings are reloaded, so the file name
    // changes under their lock.
    std::lock_guard guard(StatLock());
    statistics_.file_name = settings.stat_filename;
  }
  TraceMessage(5, "stat_file_name = %s\n", settings.stat_filename.c_str());
  TraceMessage(5, "-------------------------------------\n");
  return true;
}

void CLogManager::FlushLog() {
  std::deque<LogRecord> queue;
  {
    std::lock_guard guard(LogLock());
    // The swap takes the whole batch without copying lines, which keeps the lock short; the file
    // work follows after it is released.
    queue.swap(LogQueue());
    // Must run while the log lock is still held, because it reads the size of the shared queue,
    // now empty, to let waiting producers go on.
    LogQueueTaken();
  }
  if (!queue.empty()) WriteQueue(queue);
}

void CLogManager::WriteQueue(std::deque<LogRecord>& queue) {
  const bool to_syslog = log_target_ == kSyslogTarget;
  FileWriter file;
  if (!to_syslog) {
    // The batch is discarded here: the lines have already left the shared queue.
    if (log_target_.empty()) return;  // no log wanted
    file.Adopt(OpenLogFile(log_target_));
    if (!file.is_open()) return WriteElsewhere(queue, file.Error());
  }
  // First batch after a run of failures. The notice goes in front of the waiting lines and keeps
  // the default level 0, so the level filter below lets it through.
  if (file_failed_) {
    file_failed_ = false;
    LogRecord back;
    back.text = "Log file " + log_target_ + " written again.";
    const time_t now = NowTime();
    localtime_r(&now, &back.time);
    queue.push_front(std::move(back));
  }
  const int pid = static_cast<int>(getpid());
  while (!queue.empty()) {
    const LogRecord record = std::move(queue.front());
    queue.pop_front();
    // Filtered again because a line may have been queued before the present level was set. At
    // level 3, a line of level 4 is skipped and one of level 0 is written.
    if (record.level != 0 && record.level > log_level_) continue;
    if (to_syslog) {
      syslog_.Write(SyslogPriority(record.level), record.text.c_str());
    } else {
      file.Write(FormatLogLine(record, date_format_, time_format_, pid) + "\n");
    }
  }
  if (file.is_open()) file.Close();
}

void CLogManager::WriteElsewhere(std::deque<LogRecord>& queue, int error) {
  if (!file_failed_) {
    // Said once for each run of failures, in front of the lines it concerns.
    file_failed_ = true;
    LogRecord failed;
    failed.text = "Cannot open log file " + log_target_ + ": " + std::strerror(error) +
                  ": log lines go to stderr and syslog until it opens.";
    const time_t now = NowTime();
    localtime_r(&now, &failed.time);
    queue.push_front(std::move(failed));
  }
  // Opened at most once and kept open after the file recovers; the destructor closes it.
  if (!fallback_syslog_open_ && !syslog_open_) {
    syslog_.Open("vestra", LOG_PID, LOG_MAIL);
    fallback_syslog_open_ = true;
  }
  const int pid = static_cast<int>(getpid());
  // The lines are only read here; the caller's queue is freed when FlushLog returns.
  for (const LogRecord& record : queue) {
    if (record.level != 0 && record.level > log_level_) continue;
    syslog_.Write(SyslogPriority(record.level), record.text.c_str());
    const std::string line = FormatLogLine(record, date_format_, time_format_, pid);
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  std::fflush(stderr);
}
