// Readings of one body remembered by their way of reading and their bytes.
#include "gateway/analysis/repeated_readings.h"

#include <fcntl.h>

#include <cstring>
#include <string_view>

#include "common/fd_io.h"
#include "common/file_open.h"

namespace {

constexpr size_t kBlock = 16384;
constexpr uint64_t kFnvBasis = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

// Folds the bytes into a running 64-bit FNV-1a hash, so hashing "ab" and then "cd" gives the same
// value as "abcd" at once. Hash() relies on this: where its blocks are split does not change the
// result. The cast to unsigned char keeps bytes above 127 from being sign-extended.
uint64_t Fnv(uint64_t hash, std::string_view bytes) {
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * kFnvPrime;
  return hash;
}

}  // namespace

RepeatedReadings::RepeatedReadings(const std::string& body_file) : body_file_(body_file) {}

bool RepeatedReadings::Repeats(const std::string& way, std::streamoff start, std::streamoff end) {
  // Most bodies have no other reading: they cost no open.
  if (!opened_) {
    body_ = OpenFile(body_file_, O_RDONLY);
    // Set even when the open failed, so it is tried once; after a failure each later call returns
    // false.
    opened_ = true;
  }
  // An empty range (end equal to start) passes.
  if (!body_.ok() || start < 0 || (end >= 0 && end < start)) return false;
  const auto from = static_cast<uint64_t>(start);
  // The way goes in without its length, so "ab" before the byte "c" hashes like "a" before "bc".
  // The loop below therefore compares size and way as well.
  uint64_t hash = Fnv(kFnvBasis, way);
  uint64_t size = 0;
  if (!Hash(from, end, hash, size)) return false;
  const auto [first, last] = made_.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    const Made& made = it->second;
    // The bytes are read again only when size and way already agree.
    if (made.size == size && made.way == way && SameBytes(made.start, from, size)) return true;
  }
  // The size stored is the one counted while reading, so a range to the end matches one that names
  // the same end.
  made_.emplace(hash, Made{way, from, size});
  return false;
}

bool RepeatedReadings::Hash(uint64_t start, std::streamoff end, uint64_t& hash, uint64_t& size) const {
  char block[kBlock];
  // A range to the end is read until the file ends.
  uint64_t left = end < 0 ? UINT64_MAX : static_cast<uint64_t>(end) - start;
  for (uint64_t at = start; left != 0;) {
    const size_t want = left < sizeof block ? static_cast<size_t>(left) : sizeof block;
    const ssize_t got = ReadAllAt(body_.get(), block, want, at);
    if (got < 0) return false;
    hash = Fnv(hash, std::string_view(block, static_cast<size_t>(got)));
    at += static_cast<uint64_t>(got);
    size += static_cast<uint64_t>(got);
    // Fewer bytes than asked for mean the file has ended: the normal finish for a range to the
    // end, a failure for one with a fixed end. With no fixed end, a 20000-byte body gives 16384
    // bytes, then 3616, and stops here.
    if (static_cast<size_t>(got) < want) return end < 0;
    left -= static_cast<uint64_t>(got);
  }
  return true;
}

bool RepeatedReadings::SameBytes(uint64_t first, uint64_t second, uint64_t size) const {
  char a[kBlock], b[kBlock];
  for (uint64_t done = 0; done < size;) {
    const size_t want = size - done < sizeof a ? static_cast<size_t>(size - done) : sizeof a;
    // A failed or short read counts as a difference, so the reading is taken as new.
    if (ReadAllAt(body_.get(), a, want, first + done) != static_cast<ssize_t>(want) ||
        ReadAllAt(body_.get(), b, want, second + done) != static_cast<ssize_t>(want) || std::memcmp(a, b, want) != 0) {
      return false;
    }
    done += want;
  }
  return true;
}
