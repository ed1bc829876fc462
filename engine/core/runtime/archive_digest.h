// The digest (SHA-1) of an archive's bytes, from where it starts to the end
// of its file. The checksum of an archive's first 64 bytes and its length
// only finds candidates for an archive met before, and can be matched on
// purpose; an entry is taken for such an archive only when its bytes are the
// same. The digest is made when a candidate asks for it, from the archive's
// file while that file stands unchanged (the archive step that took it
// apart); after that step an archive whose digest was not made is unknown.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zumio {
struct EFile;
}

struct ArchiveDigest {
  bool known = false;
  uint8_t bytes[20] = {};
  // Until it is known: where the archive's bytes stand, or null.
  zumio::EFile* source = nullptr;
  uint32_t offset = 0;
};
