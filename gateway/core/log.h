#pragma once
// Log and trace calls of the daemon.
//
// LogMessage queues a message for the log manager thread, which writes the
// queue once a second; TraceMessage writes a debug line at once when tracing
// was switched on at start.
#include <ctime>
#include <deque>
#include <string>

// Levels a log line is written at: a line of level 0 is always written, a line
// of any other level only when that level is at most the configured LogLevel.
// Unscoped so the names pass where an int level is taken.
enum LogLevel : int {
  kLogAlways = 0,   // fatal or start-up failures, written whatever LogLevel says
  kLogError = 1,    // a failure of the daemon's own work (queue, files, templates)
  kLogWarning = 2,  // a degraded but working state
  kLogMessage = 3,  // one line per message or per refusal
  kLogNotice = 4,   // session errors and notable events
  kLogDetail = 5,   // detail of a step
  kLogDebug = 9,    // the replies sent for exceptions and other protocol detail
};

// Channel a log line is filed under; carried with the line, not used for output.
enum LogChannel : int {
  kLogChannelMessage = 0,  // what happened to a message's content (copies, notifications)
  kLogChannelSystem = 1,   // the daemon's own work: queue, delivery steps, files, start and stop
  kLogChannelSession = 2,  // SMTP sessions and per-recipient delivery results
};

// level 0..9, channel 0..2.
void LogMessage(int level, int channel, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Lines of a level above this one (0 excepted) are dropped at once, not
// formatted and queued only for the log manager to drop them. The log
// manager sets its LogLevel here; until then, and after it ends, every line
// is queued.
void SetQueuedLogLevel(int level);
void QueueEveryLogLevel();
// level 1..5; callers end their formats with "\n".
void TraceMessage(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Configures tracing once; false when already configured or level is not 1..5.
bool InitTrace(int level, const char* file);
// The trace level in force (0 when tracing is off).
int TraceLevel();

// One queued log message.
struct LogRecord {
  int level = 0;
  int channel = 0;
  std::tm time{};
  std::string text;
};

// Replaces control characters (below 32, except TAB, and DEL) that outside
// input could bring into a line-based file, where a terminal showing the log
// would act on them; keep_final_newline keeps one trailing "\n".
std::string SanitizeLogText(std::string text, bool keep_final_newline);
