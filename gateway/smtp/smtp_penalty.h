#pragma once
// The penalty counters of one SMTP server session: suspicious commands slow
// the client down more and more and finally end the session.
#include <cstdint>
#include <functional>

// Per-session counters of suspicious commands.
struct CSMTPPenalty {
  enum Kind {
    kHelo = 0,
    kRset = 1,
    kVrfy = 2,
    kHelp = 3,
    kNoop = 4,
    kMail = 5,
    kRcpt = 6,
    kMessage = 7,
    kFailed = 8,
    kUnknown = 9,
  };

  int32_t unknown = 0;
  int32_t failed = 0;
  int32_t helo = 0;
  int32_t rset = 0;
  int32_t vrfy = 0;
  int32_t help = 0;
  int32_t noop = 0;
  int32_t total = 0;

  // Blocks the session's thread for the given seconds. Tests replace it so
  // that the penalty schedule runs without real waits.
  std::function<void(unsigned)> sleeper;

  // Counts one command of the kind, sleeps as the counters say and throws
  // ESMTPError_421 when a limit is exceeded.
  void Hit(int kind);
};

void PenaltySleep(unsigned seconds);
