#pragma once
// Where the log manager's syslog output goes: the system's syslog, or a test
// double that records what would have been sent.

class SyslogSink {
 public:
  virtual ~SyslogSink() = default;
  virtual void Open(const char* identity, int option, int facility) = 0;
  // Writes the text as the argument of "%s", never as a format.
  virtual void Write(int priority, const char* text) = 0;
  virtual void Close() = 0;
};

// The process's syslog (openlog, syslog, closelog).
SyslogSink& SystemSyslog();
