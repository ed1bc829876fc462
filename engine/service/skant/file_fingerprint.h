// The fingerprint of a file in the checked-objects database.
//
// The fingerprint is a SHA-256 over the lower-cased name and every byte of
// the file: a key over sampled parts would let a file changed outside the
// samples reuse the clean record of another. The database is keyed by its
// first 8 bytes; the cache keeps the rest in the record and compares it, so
// a file made to collide in 64 bits (about 2^32 work) finds no record of
// another. Only files of a recognised format get a fingerprint; any other
// file is always scanned and never remembered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace skant {

struct FingerprintFile {
  int fd = -1;
  int64_t size = 0;  // end offset of the file
  std::string name;  // the name fed to the key ("tmp-mail" when names are hidden)
};

// Flag bit 0 leaves the archive formats out.
inline constexpr uint32_t kFingerprintNoArchives = 1;

inline constexpr size_t kFingerprintSize = 32;

// The first key_size bytes (8 to kFingerprintSize; the database's key is 8)
// of the fingerprint, all zero for an empty file. 0, or kSfdbBadArgument
// (another key size), kSfdbIoError (a read failed, or the file's size was
// not the one given), kSfdbNotSupported (format not recognised).
uint32_t file_fingerprint(const FingerprintFile& file, uint8_t* key, size_t key_size, const void* extra,
                          size_t extra_size, uint32_t flags);

// Whether the fingerprint accepts a file that begins with these bytes (the
// first min(4096, size) bytes of a file of the given size and name).
bool FingerprintFormatKnown(const uint8_t* head, size_t read, int64_t size, const std::string& name, uint32_t flags);

}  // namespace skant
