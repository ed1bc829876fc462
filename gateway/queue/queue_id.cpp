// Envelope ids and data file names.
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "gateway/core/clock.h"
#include "gateway/queue/queue.h"

namespace {
// Serialises the random draws of every queue object; separate from the queue
// lock so that ids can be made while a manager holds that one.
std::recursive_mutex& IdLock() {
  static std::recursive_mutex lock;
  return lock;
}

// Seeds rand() once per process, so that two runs of the daemon (or two
// daemons) do not draw the same sequence of ids. Called under IdLock.
void SeedOnce() {
  static bool seeded = false;
  if (seeded) return;
  unsigned seed = 0;
  if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
    seed = static_cast<unsigned>(NowMonotonicMs()) ^ static_cast<unsigned>(getpid());
  }
  srand(seed);
  seeded = true;
}

// rand() scaled to 0 .. range-1 (RAND_MAX is 2^31 - 1).
unsigned Draw(unsigned range) { return static_cast<unsigned>((static_cast<uint64_t>(rand()) * range) >> 31); }

char Letter(uint64_t position) { return kQueueIdAlphabet[position % 60]; }
}  // namespace

bool CQueue::MakeEnvelopeId(std::string& id) {
  const time_t now = NowTime();
  tm local{};
  if (!localtime_r(&now, &local)) return false;
  const auto process = static_cast<uint64_t>(getpid());
  const auto thread = static_cast<uint64_t>(pthread_self());

  char text[14];
  text[0] = Letter(static_cast<uint64_t>(local.tm_year));
  text[1] = Letter(static_cast<uint64_t>(local.tm_hour));
  text[2] = Letter(static_cast<uint64_t>(local.tm_min));
  // A leap second (60) wraps to the first letter: the alphabet ends at 59.
  text[3] = Letter(static_cast<uint64_t>(local.tm_sec));
  text[4] = Letter(process);
  text[5] = Letter(thread);
  {
    std::lock_guard guard(IdLock());
    SeedOnce();
    text[6] = kQueueIdAlphabet[Draw(29)];
    text[7] = kQueueIdAlphabet[30 + Draw(29)];
    if (snprintf(text + 8, 6, "%05u", Draw(99999) + 1) != 5) return false;
  }
  id.assign(text, 13);
  return true;
}
