// CSMTPPenalty: the counts of suspicious commands and the sleeps they cost.
#include "gateway/smtp/smtp_penalty.h"

#include <unistd.h>

#include "gateway/smtp/smtp_exceptions.h"

namespace {

// Highest counts still allowed: the ninth unknown command, the fourth of another counted kind or
// the 25th in total throws.
constexpr int32_t kMaxUnknown = 8;
constexpr int32_t kMaxPerKind = 3;
constexpr int32_t kMaxTotal = 24;

unsigned Cube(int32_t n) { return static_cast<unsigned>(n) * static_cast<unsigned>(n) * static_cast<unsigned>(n); }

}  // namespace

// A signal can cut sleep short; it then returns the seconds left, and the loop sleeps those too.
void PenaltySleep(unsigned seconds) {
  while (seconds > 0) seconds = sleep(seconds);
}

void CSMTPPenalty::Hit(int kind) {
  int32_t* counter = nullptr;
  switch (kind) {
    case kHelo:
      counter = &helo;
      break;
    case kRset:
      counter = &rset;
      break;
    case kVrfy:
      counter = &vrfy;
      break;
    case kHelp:
      counter = &help;
      break;
    case kNoop:
      counter = &noop;
      break;
    case kFailed:
      counter = &failed;
      break;
    case kMessage:
      unknown = failed = helo = rset = vrfy = help = noop = total = 0;
      break;
    default:
      break;
  }
  unsigned pause = 0;
  if (counter) {
    // The count before this hit: the first is free, the next three cost 1, 8 and 27 seconds.
    const int32_t n = (*counter)++;
    ++total;
    if (n > 0) pause = Cube(n);
  } else if (kind == kUnknown) {
    // Halving makes pairs: hits 1 and 2 are free, 3 and 4 cost 1 second each, the ninth 64.
    const int32_t n = unknown++;
    ++total;
    if (n / 2 > 0) pause = Cube(n / 2);
  }
  if (pause > 0 && sleeper) sleeper(pause);
  // Tested after the pause, so the hit that breaks a limit waits first.
  if (unknown > kMaxUnknown || failed > kMaxPerKind || helo > kMaxPerKind || rset > kMaxPerKind || vrfy > kMaxPerKind ||
      help > kMaxPerKind || noop > kMaxPerKind || total > kMaxTotal) {
    throw ESMTPError_421();
  }
}
