// The 8-byte key of a file in the checked-objects database.
//
// The key is a SHA-256 over the lower-cased name and every byte of the file,
// cut to 8 bytes: a key over sampled parts would let a file changed outside
// the samples, or a file made to collide, reuse the clean record of another.
// Only files of a recognised format get a key; any other file is always
// scanned and never remembered.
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

// 0, or kSfdbBadArgument (key size other than 8), kSfdbIoError (a read
// failed), kSfdbNotSupported (format not recognised).
uint32_t file_fingerprint(const FingerprintFile& file, uint8_t* key, size_t key_size, const void* extra,
                          size_t extra_size, uint32_t flags);

// Whether the fingerprint accepts a file that begins with these bytes (the
// first min(4096, size) bytes of a file of the given size and name).
bool FingerprintFormatKnown(const uint8_t* head, size_t read, int64_t size, const std::string& name,
                            uint32_t flags);

}  // namespace skant
