#pragma once
// The readings other readers make of one body, remembered by what they
// read, so that a reading the same as one made already is made once.
#include <cstdint>
#include <ios>
#include <string>
#include <unordered_map>

#include "common/unique_fd.h"

// A text may repeat one block thousands of times (a list of the same
// written-out part): each is a reading of other readers, but all of them
// read the same bytes the same way and find what the first found. The
// message's bound on readings counts those that read something new; a
// reading counts as made before only when its way of reading (a kind, a
// header, the encodings, as the caller writes them into one string) and
// its bytes are the same, the bytes compared in the body's file, not by
// their hash alone.
class RepeatedReadings {
 public:
  explicit RepeatedReadings(const std::string& body_file);

  // Whether the reading of bytes [start, end) of the body (end < 0: to its
  // end) read as `way` was made already; when not, it is remembered as made.
  // A body that cannot be read makes every reading new: it is then made,
  // and fails as it would have.
  bool Repeats(const std::string& way, std::streamoff start, std::streamoff end);

 private:
  struct Made {
    std::string way;
    uint64_t start;
    uint64_t size;
  };
  // The hash of bytes [start, end) and how many there are; false when they
  // cannot be read.
  bool Hash(uint64_t start, std::streamoff end, uint64_t& hash, uint64_t& size) const;
  bool SameBytes(uint64_t first, uint64_t second, uint64_t size) const;

  std::string body_file_;
  UniqueFd body_;  // opened at the first reading asked about
  bool opened_ = false;
  std::unordered_multimap<uint64_t, Made> made_;
};
