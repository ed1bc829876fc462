#pragma once
// Log and trace calls of the daemon.
//
// LogMessage queues a message for the log manager thread, which writes the
// queue once a second; TraceMessage writes a debug line at once when tracing
// was switched on at start.
#include <ctime>
#include <deque>
#include <string>

// level 0..9 (0 is always written), channel 0..2 (kept, not used for output).
void LogMessage(int level, int channel, const char* format, ...) __attribute__((format(printf, 3, 4)));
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

// Replaces control characters (below 32, except TAB) that outside input could
// bring into a line-based file; keep_final_newline keeps one trailing "\n".
std::string SanitizeLogText(std::string text, bool keep_final_newline);
