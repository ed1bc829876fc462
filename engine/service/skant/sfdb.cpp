// The checked-objects database's table: records by fingerprint, the shared
// working copy, and its save.
#include "engine/service/skant/sfdb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/fd_io.h"
#include "common/file_open.h"
#include "engine/service/skant/compat_files.h"
#include "engine/service/skant/compat_mapping.h"
#include "engine/service/skant/md5.h"
#include "engine/service/skant/sfdb_files.h"

namespace skant {

// Header words (offset / 4).
enum HeaderWord : size_t {
  kMagic = 0,
  kVersion = 1,
  kDigest = 2,
  kBits = 6,
  kMask = 7,
  kBuckets = 8,
  kFirstBucket = 9,
  // Bytes of the working copy in use, header area included; a handle whose mapped differs from it
  // must call Remap before it touches a bucket.
  kCopySize = 10,
  kBucketSize = 11,
  kCountSize = 12,
  kFormat = 13,
  kKeySize = 14,
  kValueSize = 15,
  kSlotSize = 16,
  kSlots = 17,
  kOpenCount = 18,
  kFlags = 19,
  kHeaderWords = 20
};

namespace {

constexpr uint32_t kMagicWord = 0x42444653;  // "SFDB"
constexpr uint32_t kVersionWord = 0x00010000;
constexpr size_t kHeaderSize = 80;
// Room for one 4096-byte header area and 4096 buckets of 4096 bytes: 0x1000 + 0x1000000. With that
// page size a new table can double 12 times.
constexpr size_t kMaxCopy = 0x1001000;
constexpr uint32_t kFlagDigest = 1, kFlagScramble = 2, kFlagPurge = 4;

uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
// On a little-endian host bytes 4 to 7 are the upper half of this number. BucketOf takes its bits
// from there, so sorting by Key64 also sorts by the bits that Grow splits on.
uint64_t Key64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

size_t PageSize() {
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096;
}

// The shape words of a header are consistent and fit within limit bytes.
bool ShapeValid(const uint32_t* h, size_t limit) {
  const uint32_t bits = h[kBits];
  if (bits > 24 || h[kBuckets] != (1u << bits)) return false;
  // Zero bits are handled apart, since shifting a 32-bit value by 32 is undefined; 3 bits give
  // 0xE0000000.
  if (h[kMask] != (bits == 0 ? 0 : ~0u << (32 - bits))) return false;
  if (h[kFirstBucket] < kHeaderSize || h[kFirstBucket] > 65536) return false;
  if (h[kBucketSize] < 64 || h[kBucketSize] > 65536 || h[kBucketSize] % 4 != 0) return false;
  if (h[kCountSize] != 4 || h[kKeySize] != 8 || h[kValueSize] % 4 != 0 || h[kValueSize] > 1024) return false;
  // A slot is key (8), value, day stamp (4) and hit count (4). With 16-byte values and 4096-byte
  // buckets that is 32 bytes a slot and 4092 / 32 = 127 slots.
  if (h[kSlotSize] != 16 + h[kValueSize] || h[kSlots] != (h[kBucketSize] - 4) / h[kSlotSize] || h[kSlots] == 0)
    return false;
  // Computed in 64 bits, as 2^24 buckets of 65536 bytes would overflow 32.
  const uint64_t size = uint64_t{h[kBuckets]} * h[kBucketSize] + h[kFirstBucket];
  return size == h[kCopySize] && size <= limit;
}

// Each word is XORed with a running key that then mixes in the stored word, so encoding and
// decoding step alike. The key for the next block comes from this block's first plain word and
// starting key, so blocks must be read in the order they were written. With key 3, a block of the
// one word 5 is stored as 6 and leaves key 5 ^ 8 = 13; decoding 6 gives 5 and key 13 again.
class Scrambler {
 public:
  explicit Scrambler(uint32_t key) : key_(key) {}
  // Scrambles (encode) or unscrambles one block in place.
  void Block(uint8_t* data, size_t n, bool encode) {
    const uint32_t start = key_;
    const uint32_t first_plain = n >= 4 && encode ? Load32(data) : 0;
    for (size_t i = 0; i + 4 <= n; i += 4) {
      const uint32_t word = Load32(data + i);
      const uint32_t stored = encode ? word ^ key_ : word;
      Store32(data + i, stored ^ (encode ? 0 : key_));
      key_ = (key_ + stored) ^ stored;
    }
    // Both directions need the plain first word: encoding saved it before the loop, decoding finds
    // it in data now.
    const uint32_t b = encode ? first_plain : (n >= 4 ? Load32(data) : 0);
    key_ = b ^ (b + start);
  }

 private:
  uint32_t key_;
};

}  // namespace

struct SfdbHandle {
  std::string path;
  uint32_t value_size = 0;
  uint32_t format = 0;
  int lock_fd = -1;
  std::string copy_name;
  std::unique_ptr<compat::NamedMapping> mapping;
  uint8_t* view = nullptr;
  size_t mapped = 0;
  uint32_t flags = kFlagDigest | kFlagScramble;
  uint32_t operations = 0;
  uint32_t day_stamp = 0;
  uint32_t max_age = 180;
  size_t max_size = kMaxCopy;

  uint32_t* header() { return reinterpret_cast<uint32_t*>(view); }
  // Depends on the current view, so a bucket pointer is stale after Remap or Grow.
  uint8_t* bucket(uint32_t i) { return view + header()[kFirstBucket] + size_t{i} * header()[kBucketSize]; }
  uint32_t BucketOf(const uint8_t* key) {
    const uint32_t bits = header()[kBits];
    // The top bits of the key's upper word: with 3 bits, 0xA0000000 & 0xE0000000, shifted right by
    // 29, is bucket 5.
    return bits == 0 ? 0 : (Load32(key + 4) & header()[kMask]) >> (32 - bits);
  }
  uint32_t Stamp() {
    // The clock is read on the first call and then on each 256th; the stamp itself changes only in
    // ten-day steps.
    if (operations++ % 256 == 0) day_stamp = SfdbDayStamp(::time(nullptr));
    return day_stamp;
  }
};

namespace {

// Temporary database files that a process left behind: removed whenever a
// working copy is named or left.
void DeleteStaleFiles() {
  const std::string folder = compat::TempPath();
  if (!folder.empty()) compat::DeleteMatchingFiles(folder + "SFDB*.tmp");
}

void Detach(SfdbHandle* h) {
  if (h->view != nullptr) {
    // The count lives in the shared view, so it is lowered before unmapping. Without a view this
    // is skipped, so a second Detach does not lower it twice.
    if (h->header()[kOpenCount] > 0) --h->header()[kOpenCount];
    compat::UnmapView(h->view, h->mapped);
  }
  h->view = nullptr;
  h->mapped = 0;
  h->mapping.reset();
  DeleteStaleFiles();
}

// Re-maps the view when another process grew the table.
uint32_t Remap(SfdbHandle* h) {
  if (h->view == nullptr) return kSfdbNoCopy;
  // The header lies at the start of the shared file, so even a view that is too short shows the
  // new size.
  const size_t size = h->header()[kCopySize];
  if (size == h->mapped) return kSfdbOk;
  if (!ShapeValid(h->header(), std::min(h->max_size, h->mapping->FileSize()))) return kSfdbIoError;
  compat::UnmapView(h->view, h->mapped);
  h->view = static_cast<uint8_t*>(h->mapping->Map(size));
  // On failure the handle is left without a view, and later calls answer kSfdbNoCopy.
  h->mapped = h->view != nullptr ? size : 0;
  return h->view != nullptr ? kSfdbOk : kSfdbIoError;
}

uint32_t AttachLive(SfdbHandle* h) {
  h->copy_name = SfdbCopyName(h->path);
  h->mapping = compat::NamedMapping::Open(h->copy_name, kMaxCopy);
  if (!h->mapping) return kSfdbIoError;
  auto* head = static_cast<uint8_t*>(h->mapping->Map(kHeaderSize));
  if (head == nullptr) return kSfdbIoError;
  uint32_t words[kHeaderWords];
  // The words are copied out first, so the size that is checked is also the size that is mapped,
  // whatever another process writes meanwhile.
  std::memcpy(words, head, kHeaderSize);
  compat::UnmapView(head, kHeaderSize);
  if (words[kMagic] != kMagicWord || !ShapeValid(words, std::min(h->max_size, h->mapping->FileSize()))) {
    h->mapping.reset();
    return kSfdbIoError;
  }
  h->view = static_cast<uint8_t*>(h->mapping->Map(words[kCopySize]));
  if (h->view == nullptr) {
    h->mapping.reset();
    return kSfdbIoError;
  }
  h->mapped = words[kCopySize];
  ++h->header()[kOpenCount];
  return kSfdbOk;
}

uint32_t CreateCopy(SfdbHandle* h, const uint32_t* words) {
  Detach(h);
  h->copy_name = SfdbCopyName(h->path);
  bool existed = false;
  h->mapping = compat::NamedMapping::Create(h->copy_name, kMaxCopy, &existed);
  if (!h->mapping) return kSfdbIoError;
  // A live copy already bears this name; its table is joined and words is not used.
  if (existed) {
    h->mapping.reset();
    return AttachLive(h);
  }
  h->view = static_cast<uint8_t*>(h->mapping->Map(words[kCopySize]));
  if (h->view == nullptr) {
    h->mapping.reset();
    return kSfdbIoError;
  }
  h->mapped = words[kCopySize];
  // Only the header is written: the rest of a new backing file reads as zero, so each bucket
  // starts with no records.
  std::memcpy(h->view, words, kHeaderSize);
  // A header that came from a file carries the open count of the moment it was saved.
  h->header()[kOpenCount] = 1;
  return kSfdbOk;
}

void Digest(SfdbHandle* h, uint8_t out[16]) {
  const uint32_t* w = h->header();
  std::vector<uint8_t> head(w[kFirstBucket], 0);
  std::memcpy(head.data(), h->view, kHeaderSize);
  // Bytes 8 to 23 are the four words from kDigest. They and the open count are zeroed, since a
  // digest cannot cover itself and the count changes with each attach.
  std::memset(head.data() + 8, 0, 16);
  Store32(head.data() + kOpenCount * 4, 0);
  Md5 md5;
  md5.Update(head.data(), head.size());
  // The hit count, the slot's last 4 bytes, stays out of the digest and of the file.
  const uint32_t record = w[kSlotSize] - 4;
  for (uint32_t i = 0; i < w[kBuckets]; ++i) {
    const uint8_t* b = h->bucket(i);
    const uint32_t n = std::min(Load32(b), w[kSlots]);
    for (uint32_t s = 0; s < n; ++s) md5.Update(b + 4 + size_t{s} * w[kSlotSize], record);
  }
  md5.Final(out);
}

// Reads the database file into a new working copy.
uint32_t LoadFile(SfdbHandle* h) {
  // Neither a link nor a FIFO put in its place meanwhile may redirect or
  // hold the open; only a regular file is read.
  const UniqueFd file = OpenFile(h->path, O_RDONLY);
  if (!file.ok()) return kSfdbIoError;
  const int fd = file.get();
  struct stat st {};
  uint32_t words[kHeaderWords];
  // Only a file no other user could have written is read: a forged record
  // would answer "clean" for anything.
  if (::fstat(fd, &st) != 0 || !SfdbFileTrusted(st) || !ReadAll(fd, words, kHeaderSize)) return kSfdbIoError;
  if (words[kMagic] != kMagicWord) return kSfdbBadMagic;
  if (words[kVersion] != kVersionWord) return kSfdbBadVersion;
  // Every size is checked before anything is mapped: the file can hold at
  // most its size in records, and the copy never exceeds the maximum.
  if (!ShapeValid(words, h->max_size)) return kSfdbIoError;
  const uint32_t stored_flags = words[kFlags];
  uint8_t stored_digest[16];
  std::memcpy(stored_digest, words + kDigest, 16);
  const uint32_t result = CreateCopy(h, words);
  if (result != kSfdbOk) return result;
  const uint32_t* w = h->header();
  const uint32_t record = w[kSlotSize] - 4;
  Scrambler scrambler(Load32(stored_digest));
  // The flags of the file, not those of the handle, say how it was written.
  const bool scrambled = (stored_flags & kFlagScramble) != 0;
  for (uint32_t i = 0; i < w[kBuckets]; ++i) {
    uint8_t* b = h->bucket(i);
    // In the file the buckets follow the 80 header bytes directly, each as a count and only its
    // used records.
    if (!ReadAll(fd, b, 4)) return kSfdbIoError;
    if (scrambled) scrambler.Block(b, 4, false);
    const uint32_t n = Load32(b);
    // A larger count would make the loop write past the bucket.
    if (n > w[kSlots]) return kSfdbIoError;
    for (uint32_t s = 0; s < n; ++s) {
      uint8_t* slot = b + 4 + size_t{s} * w[kSlotSize];
      if (!ReadAll(fd, slot, record)) return kSfdbIoError;
      if (scrambled) scrambler.Block(slot, record, false);
      Store32(slot + record, 0);
    }
  }
  if ((stored_flags & kFlagDigest) != 0) {
    uint8_t digest[16];
    Digest(h, digest);
    if (std::memcmp(digest, stored_digest, 16) != 0) return kSfdbIoError;
  }
  return kSfdbOk;
}

uint32_t Recreate(SfdbHandle* h) {
  if (AttachLive(h) == kSfdbOk) return kSfdbOk;
  const auto page = static_cast<uint32_t>(PageSize());
  uint32_t w[kHeaderWords] = {};
  w[kMagic] = kMagicWord;
  w[kVersion] = kVersionWord;
  w[kBuckets] = 1;
  // Rounds the header up to whole pages: (80 + 4095) / 4096 * 4096 = 4096, so the copy begins with
  // 8192 bytes. Bits and mask stay 0 for the single bucket.
  w[kFirstBucket] = (kHeaderSize + page - 1) / page * page;
  w[kCopySize] = page + w[kFirstBucket];
  w[kBucketSize] = page;
  w[kCountSize] = 4;
  w[kFormat] = h->format;
  w[kKeySize] = 8;
  w[kValueSize] = h->value_size;
  w[kSlotSize] = 16 + h->value_size;
  w[kSlots] = (page - 4) / w[kSlotSize];
  w[kOpenCount] = 1;
  return CreateCopy(h, w);
}

// ShapeValid shows only that a header agrees with itself; this compares it with what the opener
// asked for.
bool ShapeAsAsked(SfdbHandle* h) {
  const uint32_t* w = h->header();
  return w[kFormat] == h->format && w[kKeySize] == 8 && w[kValueSize] == h->value_size;
}

// Binary search: the slot index of the key, or where it would go (*found false).
uint32_t Search(SfdbHandle* h, uint8_t* bucket, const uint8_t* key, bool* found) {
  const uint64_t wanted = Key64(key);
  // The count is capped at the slots, so a damaged one cannot lead outside the bucket. For keys
  // 10, 20, 30 and wanted 25 the steps are mid 1, low 2, mid 2, high 2: index 2, where 25 keeps
  // the order.
  uint32_t low = 0, high = std::min(Load32(bucket), h->header()[kSlots]);
  while (low < high) {
    const uint32_t mid = (low + high) / 2;
    const uint64_t here = Key64(bucket + 4 + size_t{mid} * h->header()[kSlotSize]);
    if (here == wanted) {
      *found = true;
      return mid;
    }
    if (here < wanted) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  *found = false;
  return low;
}

// A slot ends with the day stamp and then the hit count; the stamp is what Evict and the purge go
// by.
void Touch(SfdbHandle* h, uint8_t* slot) {
  const uint32_t size = h->header()[kSlotSize];
  Store32(slot + size - 8, h->Stamp());
  Store32(slot + size - 4, Load32(slot + size - 4) + 1);
}

// Removes up to 10 records whose stamp is among the noted ones. The smallest stamp is always
// noted, so a full bucket loses at least one record and sfdb_put gets a free slot; closing the
// gaps keeps the key order.
void Evict(SfdbHandle* h, uint8_t* bucket) {
  const uint32_t size = h->header()[kSlotSize];
  uint32_t n = Load32(bucket);
  uint32_t minima[3];
  int count = 0;
  for (uint32_t s = 0; s < n; ++s) {
    const uint32_t stamp = Load32(bucket + 4 + size_t{s} * size + size - 8);
    if (count == 0 || stamp < minima[0]) {
      minima[2] = minima[1];
      minima[1] = minima[0];
      minima[0] = stamp;
      count = std::min(count + 1, 3);
    }
  }
  int deleted = 0;
  for (uint32_t s = 0; s < n && deleted < 10;) {
    uint8_t* slot = bucket + 4 + size_t{s} * size;
    const uint32_t stamp = Load32(slot + size - 8);
    bool oldest = false;
    for (int i = 0; i < count; ++i) oldest = oldest || stamp == minima[i];
    if (oldest) {
      std::memmove(slot, slot + size, size_t{n - s - 1} * size);
      --n;
      ++deleted;
    } else {
      ++s;
    }
  }
  Store32(bucket, n);
}

uint32_t Grow(SfdbHandle* h) {
  uint32_t* w = h->header();
  const uint32_t bits = w[kBits] + 1;
  if (bits > 24) return kSfdbCannotGrow;
  const uint64_t size = (uint64_t{w[kBuckets]} * 2) * w[kBucketSize] + w[kFirstBucket];
  if (size > h->max_size) return kSfdbCannotGrow;
  // The backing file already has its full size, so growing only maps more of it. Header and bucket
  // pointers taken before are stale afterwards, hence the reload of w.
  compat::UnmapView(h->view, h->mapped);
  h->view = static_cast<uint8_t*>(h->mapping->Map(size));
  if (h->view == nullptr) {
    h->mapped = 0;
    return kSfdbIoError;
  }
  h->mapped = size;
  w = h->header();
  const uint32_t old_count = w[kBuckets];
  const uint32_t slot_size = w[kSlotSize];
  // Split from the highest bucket down so nothing is overwritten unmoved.
  for (uint32_t i = old_count; i-- > 0;) {
    uint8_t* old_bucket = h->view + w[kFirstBucket] + size_t{i} * w[kBucketSize];
    const uint32_t n = Load32(old_bucket);
    uint32_t prefix = 0;
    // The first key bit that the old bucket number did not use. Records are sorted, so those with
    // it clear come first and form the prefix: bucket i splits into 2i and 2i + 1.
    const uint32_t bit = 1u << (31 - w[kBits]);
    while (prefix < n && (Load32(old_bucket + 4 + size_t{prefix} * slot_size + 4) & bit) == 0) ++prefix;
    uint8_t* high = h->view + w[kFirstBucket] + size_t{2 * i + 1} * w[kBucketSize];
    uint8_t* low = h->view + w[kFirstBucket] + size_t{2 * i} * w[kBucketSize];
    std::memmove(high + 4, old_bucket + 4 + size_t{prefix} * slot_size, size_t{n - prefix} * slot_size);
    Store32(high, n - prefix);
    if (low != old_bucket) std::memmove(low + 4, old_bucket + 4, size_t{prefix} * slot_size);
    Store32(low, prefix);
  }
  // The shape words change only now, since the loop above works with the old bits.
  w[kBits] = bits;
  w[kMask] = ~0u << (32 - bits);
  w[kBuckets] = old_count * 2;
  w[kCopySize] = static_cast<uint32_t>(size);
  return kSfdbOk;
}

// The bytes of the database file for the working copy, under the exclusive
// lock (the purge, the digest and the zeroed hit counters change the copy).
uint32_t Snapshot(SfdbHandle* h, std::vector<uint8_t>* file) {
  if (h->view == nullptr) return kSfdbNoCopy;
  if (Remap(h) != kSfdbOk) return kSfdbIoError;
  uint32_t* w = h->header();
  if ((h->flags & kFlagPurge) != 0 && h->max_age != 0) {
    const uint32_t today = h->Stamp();
    for (uint32_t i = 0; i < w[kBuckets]; ++i) {
      uint8_t* b = h->bucket(i);
      uint32_t n = std::min(Load32(b), w[kSlots]);
      for (uint32_t s = 0; s < n;) {
        uint8_t* slot = b + 4 + size_t{s} * w[kSlotSize];
        // Stamps are day numbers: with max_age 180, today 739000 drops a record of 738810 (190
        // days) and keeps one of 738820 (180).
        if (today - Load32(slot + w[kSlotSize] - 8) > h->max_age) {
          std::memmove(slot, slot + w[kSlotSize], size_t{n - s - 1} * w[kSlotSize]);
          --n;
        } else {
          ++s;
        }
      }
      Store32(b, n);
    }
  }
  // Set before Digest, which covers this word; LoadFile reads it to choose how to decode.
  w[kFlags] = h->flags;
  const uint32_t record = w[kSlotSize] - 4;
  for (uint32_t i = 0; i < w[kBuckets]; ++i) {
    uint8_t* b = h->bucket(i);
    const uint32_t n = Load32(b);
    if (n > w[kSlots]) return kSfdbIoError;
    for (uint32_t s = 0; s < n; ++s) Store32(b + 4 + size_t{s} * w[kSlotSize] + record, 0);
  }
  std::memset(w + kDigest, 0, 16);
  if ((h->flags & kFlagDigest) != 0) {
    uint8_t digest[16];
    Digest(h, digest);
    std::memcpy(w + kDigest, digest, 16);
  }
  // The key is the first digest word, or 0 without a digest; the header is written plain, so
  // LoadFile can find it there.
  Scrambler scrambler(w[kDigest]);
  const bool scramble = (h->flags & kFlagScramble) != 0;
  std::vector<uint8_t>& out = *file;
  out.assign(h->view, h->view + kHeaderSize);
  for (uint32_t i = 0; i < w[kBuckets]; ++i) {
    const uint8_t* b = h->bucket(i);
    const uint32_t n = Load32(b);
    // Scrambled in a private block, because the view is shared and must stay plain.
    std::vector<uint8_t> block(b, b + 4);
    if (scramble) scrambler.Block(block.data(), 4, true);
    out.insert(out.end(), block.begin(), block.end());
    for (uint32_t s = 0; s < n; ++s) {
      const uint8_t* slot = b + 4 + size_t{s} * w[kSlotSize];
      block.assign(slot, slot + record);
      if (scramble) scrambler.Block(block.data(), record, true);
      out.insert(out.end(), block.begin(), block.end());
    }
  }
  return kSfdbOk;
}

void ReleaseLockFile(SfdbHandle* h) {
  SfdbReleaseLockFile(h->path, h->lock_fd);
  h->lock_fd = -1;
}

bool OpenLockFile(SfdbHandle* h) {
  h->lock_fd = SfdbOpenLockFile(h->path);
  return h->lock_fd >= 0;
}

}  // namespace

void SfdbDeleter::operator()(SfdbHandle* handle) const {
  if (handle == nullptr) return;
  if (handle->view != nullptr && handle->lock_fd >= 0) {
    // Without the lock (held too long by another) the open count, which
    // only tells who is attached, may be off by one; the detach goes on.
    SfdbTableLock lock(handle->lock_fd, F_WRLCK);
    Detach(handle);
  }
  // If the locked branch ran, the view is already gone and the open count is not lowered again;
  // otherwise this is the detach for a handle without a view or a lock file.
  Detach(handle);
  ReleaseLockFile(handle);
  delete handle;
}

uint32_t SfdbDayStamp(int64_t unix_seconds) {
  const auto now = static_cast<time_t>(unix_seconds);
  struct tm local {};
  ::localtime_r(&now, &local);
  const int64_t seconds = unix_seconds + local.tm_gmtoff;
  int64_t days = seconds / 86400;
  // Division rounds towards zero, so times before 1970 need one less: second -1 is day -1, not 0.
  if (seconds < 0 && seconds % 86400 != 0) --days;
  const int64_t from_year_one = days + 719162;  // 0001-01-01 to 1970-01-01
  // Cut to ten-day steps: day 719162 becomes 719160.
  return static_cast<uint32_t>(from_year_one / 10 * 10);
}

std::string SfdbCopyName(const std::string& path) {
  DeleteStaleFiles();
  Md5 md5;
  // The bytes of the path are hashed as given, so two spellings of one path lead to two working
  // copies.
  md5.Update(path.data(), path.size());
  uint8_t digest[16];
  md5.Final(digest);
  const uint32_t folded = Load32(digest) ^ Load32(digest + 4) ^ Load32(digest + 8) ^ Load32(digest + 12);
  char name[16];
  std::snprintf(name, sizeof name, "SFDB%08X", folded);
  return name;
}

uint32_t sfdb_open(const std::string& path, uint32_t value_size, uint32_t format, SfdbPtr* out) {
  out->reset();
  if (value_size % 4 != 0) return kSfdbBadValueSize;
  if (path.empty() || path.size() >= 260 || value_size == 0 || value_size > 1024) return kSfdbBadArgument;
  SfdbPtr h(new SfdbHandle);
  h->path = path;
  h->value_size = value_size;
  h->format = format;
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0 && !SfdbFileTrusted(existing)) {
    SfdbRefuse(path, SfdbDistrust(existing));
    return kSfdbIoError;
  }
  if (!OpenLockFile(h.get())) return kSfdbIoError;
  uint32_t result;
  {
    SfdbTableLock lock(h->lock_fd, F_WRLCK);
    if (!lock.held()) return kSfdbLockFailed;
    SfdbRemoveLeftOverCopies(path);
    // A live copy comes before the file, since it may hold records not saved yet.
    result = AttachLive(h.get());
    if (result != kSfdbOk) result = LoadFile(h.get());
    if (result == kSfdbOk && !ShapeAsAsked(h.get())) result = kSfdbShapeDiffers;
    if (result != kSfdbOk) {
      // A file that cannot be used becomes an empty table, which the next
      // save writes over it; the reason goes to the log.
      struct stat st {};
      // A missing or empty file is not reported as damage.
      if (::lstat(path.c_str(), &st) == 0 && st.st_size > 0) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%x", result);
        SfdbReport("checked-objects database file " + path + " is damaged (" + code +
                   "): not loaded, replaced by an empty one");
      }
      // LoadFile may have left a half-filled copy, which Recreate would otherwise find alive and
      // join.
      Detach(h.get());
      result = Recreate(h.get());
      // Recreate may join a copy that others hold with another shape; that one is not replaced,
      // and the open fails.
      if (result == kSfdbOk && !ShapeAsAsked(h.get())) result = kSfdbShapeDiffers;
      if (result != kSfdbOk) Detach(h.get());
    }
  }
  if (result != kSfdbOk) return result;
  *out = std::move(h);
  return kSfdbOk;
}

uint32_t sfdb_find_key(SfdbHandle* h, const uint8_t key[8], void* value, uint32_t value_size) {
  if (h->view == nullptr) return kSfdbNoCopy;
  if (value_size != h->value_size) return kSfdbBadArgument;
  SfdbTableLock lock(h->lock_fd, F_RDLCK);
  if (!lock.held()) return kSfdbLockFailed;
  if (Remap(h) != kSfdbOk) return kSfdbIoError;
  bool found = false;
  uint8_t* bucket = h->bucket(h->BucketOf(key));
  const uint32_t index = Search(h, bucket, key, &found);
  // A missing key is kSfdbOk as well and leaves value untouched, so a caller tells a hit by what
  // it put there before.
  if (found) {
    uint8_t* slot = bucket + 4 + size_t{index} * h->header()[kSlotSize];
    std::memcpy(value, slot + 8, value_size);
    Touch(h, slot);
  }
  return kSfdbOk;
}

uint32_t sfdb_find(SfdbHandle* h, uint32_t value_size, const FingerprintFile& file, uint8_t key[8], void* value) {
  if (h->view == nullptr) return kSfdbNoCopy;
  if (value_size != h->value_size) return kSfdbBadArgument;
  // The whole file is hashed before sfdb_find_key takes the lock. The key stays filled even when
  // no record is found, ready for sfdb_put.
  const uint32_t result = file_fingerprint(file, key, 8, nullptr, 0, 0);
  if (result != kSfdbOk) return result;
  return sfdb_find_key(h, key, value, value_size);
}

uint32_t sfdb_put(SfdbHandle* h, const uint8_t key[8], const void* value, uint32_t value_size) {
  if (h->view == nullptr) return kSfdbNoCopy;
  if (value_size != h->value_size) return kSfdbBadArgument;
  SfdbTableLock lock(h->lock_fd, F_WRLCK);
  if (!lock.held()) return kSfdbLockFailed;
  if (Remap(h) != kSfdbOk) return kSfdbIoError;
  const uint32_t slot_size = h->header()[kSlotSize];
  uint8_t* bucket = h->bucket(h->BucketOf(key));
  bool found = false;
  uint32_t index = Search(h, bucket, key, &found);
  if (found) {
    uint8_t* slot = bucket + 4 + size_t{index} * slot_size;
    std::memcpy(slot + 8, value, value_size);
    Touch(h, slot);
    return kSfdbReplaced;
  }
  uint32_t n = Load32(bucket);
  if (n > h->header()[kSlots]) return kSfdbIoError;
  if (n == h->header()[kSlots]) {
    Evict(h, bucket);
    // Evict shifts the records, so the place for the key is searched again.
    index = Search(h, bucket, key, &found);
    n = Load32(bucket);
  }
  uint8_t* slot = bucket + 4 + size_t{index} * slot_size;
  // Opens a gap at index; n is below the slot count here, so the last record stays within the
  // bucket.
  std::memmove(slot + slot_size, slot, size_t{n - index} * slot_size);
  std::memcpy(slot, key, 8);
  std::memcpy(slot + 8, value, value_size);
  Store32(slot + slot_size - 4, 0);
  Store32(bucket, n + 1);
  Touch(h, slot);
  // Leaves a free slot for the next insert; one split may put all records into the same half,
  // hence the loop. When the table cannot grow, the record stays, and the next new key for that
  // full bucket makes Evict run. A failed mapping leaves no view, which is the error returned
  // below.
  while (Load32(h->bucket(h->BucketOf(key))) == h->header()[kSlots]) {
    if (Grow(h) != kSfdbOk) break;
  }
  return h->view != nullptr ? kSfdbOk : kSfdbIoError;
}

uint32_t sfdb_remove(SfdbHandle* h, const uint8_t key[8]) {
  if (h->view == nullptr) return kSfdbNoCopy;
  SfdbTableLock lock(h->lock_fd, F_WRLCK);
  if (!lock.held()) return kSfdbLockFailed;
  if (Remap(h) != kSfdbOk) return kSfdbIoError;
  uint8_t* bucket = h->bucket(h->BucketOf(key));
  bool found = false;
  const uint32_t index = Search(h, bucket, key, &found);
  if (!found) return kSfdbNotFound;
  const uint32_t slot_size = h->header()[kSlotSize];
  const uint32_t n = Load32(bucket);
  uint8_t* slot = bucket + 4 + size_t{index} * slot_size;
  std::memmove(slot, slot + slot_size, size_t{n - index - 1} * slot_size);
  Store32(bucket, n - 1);
  return kSfdbOk;
}

uint32_t sfdb_get_info(SfdbHandle* h, SfdbInfo* info) {
  if (h->view == nullptr) return kSfdbNoCopy;
  SfdbTableLock lock(h->lock_fd, F_RDLCK);
  if (!lock.held()) return kSfdbLockFailed;
  // No Remap is needed: the header is in each view, and Grow leaves these three words unchanged.
  info->format = h->header()[kFormat];
  info->key_size = h->header()[kKeySize];
  info->value_size = h->header()[kValueSize];
  return kSfdbOk;
}

uint32_t sfdb_flush(SfdbHandle* h) {
  if (h->view == nullptr) return kSfdbNoCopy;
  std::vector<uint8_t> file;
  {
    SfdbTableLock lock(h->lock_fd, F_WRLCK);
    if (!lock.held()) return kSfdbLockFailed;
    if (const uint32_t result = Snapshot(h, &file); result != kSfdbOk) return result;
  }
  // Written without the lock: the other processes go on meanwhile, and two
  // saves at once each leave a whole file.
  SfdbRemoveLeftOverCopies(h->path);
  return SfdbReplaceFile(h->path, file.data(), file.size()) ? kSfdbOk : kSfdbIoError;
}

uint32_t sfdb_close(SfdbPtr handle) {
  if (!handle) return kSfdbNoCopy;
  // The save must come before the reset, which detaches and frees the handle; a failed save is
  // returned, but the handle is closed all the same.
  const uint32_t result = sfdb_flush(handle.get());
  handle.reset();
  return result;
}

}  // namespace skant
