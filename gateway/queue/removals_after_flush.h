#pragma once
// Files to remove once a flush of a folder, begun after they were handed
// over, has ended: the data file of a finished envelope may go only when the
// removal of its envelope file is on disk, and waiting for the next flush
// that the queue makes anyway costs nothing where one flush of its own would.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

class RemovalsAfterFlush {
 public:
  void Add(const std::string& folder, std::string path);
  // Taken before a flush of a folder begins: what Due gives after it.
  uint64_t Mark();
  // After a flush of `folder` that began at `mark`: the paths handed over
  // for it before then, now the caller's to remove.
  std::vector<std::string> Due(const std::string& folder, uint64_t mark);
  // The folders with a path waiting for at least `age_ms`.
  std::vector<std::string> Waiting(int64_t age_ms);

 private:
  struct Entry {
    std::string folder;
    std::string path;
    uint64_t number;
    int64_t added_ms;
  };

  std::mutex lock_;
  std::deque<Entry> entries_;
  uint64_t next_ = 0;
};
