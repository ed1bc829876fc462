// ZIP records made by hand for the tests of the bundled ZIP archiver:
// little-endian fields, CRC-32, local headers and local entries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/sign/sha1.h"

namespace bundled {

inline std::string Le16(uint32_t v) { return {char(v), char(v >> 8)}; }
inline std::string Le32(uint32_t v) { return Le16(v) + Le16(v >> 16); }

inline uint32_t Crc32(const std::string& data) { return ~zumsign::crc32_update(data.size(), data.data(), 0xffffffffu); }

// A local header without extra field, its packed size and size apart.
inline std::string LocalHeader(uint32_t flags, uint32_t method, uint32_t crc, uint32_t packed, uint32_t size,
                               const std::string& name) {
  return "PK\3\4" + Le16(20) + Le16(flags) + Le16(method) + Le32(0) + Le32(crc) + Le32(packed) + Le32(size) +
         Le16(uint32_t(name.size())) + Le16(0) + name;
}

// ... of as many packed bytes as the size.
inline std::string LocalHeader(uint32_t flags, uint32_t method, uint32_t crc, uint32_t size, const std::string& name) {
  return LocalHeader(flags, method, crc, size, size, name);
}

constexpr uint32_t kStored = 0;
constexpr uint32_t kDeflated = 8;
constexpr uint32_t kEncrypted = 0x1;   // the flag
constexpr uint32_t kDescriptor = 0x8;  // the flag: the sizes follow the data

// A deflate stream of one stored block: what inflate gives back is `data`.
inline std::string StoredBlockStream(const std::string& data) {
  const auto size = uint32_t(data.size());
  return std::string("\1", 1) + Le16(size) + Le16(~size & 0xffffu) + data;
}

// A local entry of `data`: stored, or deflated (one stored block); with the
// descriptor flag its header's sizes are 0 and a data descriptor with its
// signature follows the data.
inline std::string LocalEntry(const std::string& name, const std::string& data, uint32_t method = kStored,
                              uint32_t flags = 0) {
  const std::string packed = method == kDeflated ? StoredBlockStream(data) : data;
  const uint32_t crc = Crc32(data);
  if ((flags & kDescriptor) == 0) {
    return LocalHeader(flags, method, crc, uint32_t(packed.size()), uint32_t(data.size()), name) + packed;
  }
  return LocalHeader(flags, method, 0, 0, 0, name) + packed + "PK\7\x08" + Le32(crc) + Le32(uint32_t(packed.size())) +
         Le32(uint32_t(data.size()));
}

// A central directory record of an entry whose local header stands at
// `offset`, its data `data` packed as `packed`.
inline std::string CentralHeader(const std::string& name, const std::string& data, const std::string& packed,
                                 uint32_t method, uint32_t flags, uint32_t offset) {
  return "PK\1\2" + Le16(20) + Le16(20) + Le16(flags) + Le16(method) + Le32(0) + Le32(Crc32(data)) +
         Le32(uint32_t(packed.size())) + Le32(uint32_t(data.size())) + Le16(uint32_t(name.size())) + Le16(0) + Le16(0) +
         Le16(0) + Le16(0) + Le32(0) + Le32(offset) + name;
}

// An end record of a single-disk archive without comment.
inline std::string EndRecord(uint32_t count, uint32_t size, uint32_t offset) {
  return "PK\5\6" + Le32(0) + Le16(count) + Le16(count) + Le32(size) + Le32(offset) + Le16(0);
}

struct ZipEntry {
  std::string name;
  std::string data;
  uint32_t method = kStored;
  uint32_t flags = 0;
};

// A whole archive of the entries (as LocalEntry writes them), its central
// directory saying what their local headers say.
inline std::string Zip(const std::vector<ZipEntry>& entries) {
  std::string file, central;
  for (const ZipEntry& e : entries) {
    const std::string packed = e.method == kDeflated ? StoredBlockStream(e.data) : e.data;
    central += CentralHeader(e.name, e.data, packed, e.method, e.flags, uint32_t(file.size()));
    file += LocalEntry(e.name, e.data, e.method, e.flags);
  }
  return file + central + EndRecord(uint32_t(entries.size()), uint32_t(central.size()), uint32_t(file.size()));
}

}  // namespace bundled
