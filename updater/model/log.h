// Log: the updater's abstract logger. Every unit writes through a Log* it
// was given and tests it for null first; a null Log* means "write nothing".
#pragma once

// Level at which the data model, the transfer layer and the update engine
// write every diagnostic line.
inline constexpr int kLogDiagnostic = 9;
// Levels of the lines an operator must see whatever the report level: a
// failure, and a note of what the updater did on its own.
inline constexpr int kLogError = 1;
inline constexpr int kLogWarning = 2;
inline constexpr int kLogInfo = 3;

class Log {
 public:
  // The three values are kept but read by no operation; the front end's
  // logger passes 0, no name and false.
  Log(int id, const char* name, bool flag);
  virtual ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // One message from the source unit at the level (smaller is more
  // important). A text composed at run time goes in as a "%s" argument,
  // never as the format.
  virtual void Write(const char* unit, int level, const char* format, ...) __attribute__((format(printf, 4, 5))) = 0;
  // Messages whose level is above this are dropped.
  virtual void SetLevel(int level) = 0;
  // A file path, or "syslog".
  virtual int SetLogFile(const char* target) = 0;

 private:
  [[maybe_unused]] int id_;
  char* name_;
  [[maybe_unused]] bool flag_;
};
