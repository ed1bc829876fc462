#pragma once
// The daemon's 54 running counters. Threads post changes (PostStatEvent,
// stats.h); the log manager applies the queue about once a second; the
// control loop writes them to the statistics file on request.
#include <array>
#include <cstdint>
#include <string>

#include "gateway/core/stats.h"

constexpr int kStatCount = 54;

class CStatistics {
 public:
  // The counter of an id 1..54 (ids 3 and 6 are 64-bit, the others 32-bit);
  // 0 for any other id. Read under the statistics lock.
  uint64_t Counter(int id) const;
  // Applies one event by the counters' rules; ids outside 1..54 are ignored.
  void Apply(int id, int value);

  std::string file_name;

 private:
  std::array<uint64_t, kStatCount + 1> counters_{};
};

// Applies every queued event in order, under the statistics lock.
void ApplyStatEvents(CStatistics& statistics);
// Writes the statistics file (statistics.file_name), under the statistics lock.
void DumpStatistics(CStatistics& statistics);
