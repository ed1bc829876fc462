// The executable-page manager's chunks and their protection changes.
#include "engine/core/runtime/exec_pages.h"

#include <cstring>

namespace {

// Hands out code blocks by moving a free position forward through chunks of guest pages. alloc
// takes the first chunk with room or maps a new one, and write_head copies the host record into
// the chunk's first 16 bytes. Decisions rest on the host records alone, since the guest copy is
// not read back. protect switches the existing chunks and sets the mode for later ones.
uint32_t perms_of(uint32_t mode) {
  switch (mode) {
    case kExecRead:
      return guest::kRead;
    case kExecReadWrite:
      return guest::kRead | guest::kWrite;
    case kExecReadExecute:
      return guest::kRead | guest::kExec;
    default:
      return 0;
  }
}

}  // namespace

void ExecPages::write_head(size_t index) {
  const Chunk& chunk = chunks_[index];
  // The host writes the head even while the guest may not.
  uint8_t* head = space_.host_ptr(chunk.address, kHeadSize, 0);
  if (head == nullptr) return;
  const uint32_t next = index + 1 < chunks_.size() ? chunks_[index + 1].address : 0;
  const uint32_t fields[4] = {chunk.pages, next, chunk.address + chunk.free_pos, chunk.free_units};
  std::memcpy(head, fields, sizeof fields);
}

uint32_t ExecPages::alloc(uint32_t size) {
  if (size > 0x7FFFFFF0u) return 0;
  // Space is counted in 2-byte units, rounded up: 5 bytes take 3 units, so a new chunk's free
  // position becomes 16 + 6 = 22.
  const uint32_t units = (size + 1) / 2;
  for (size_t i = 0; i < chunks_.size(); ++i) {
    Chunk& chunk = chunks_[i];
    if (chunk.free_units < units) continue;
    const uint32_t block = chunk.address + chunk.free_pos;
    chunk.free_pos += units * 2;
    chunk.free_units -= units;
    write_head(i);
    return block;
  }
  const uint32_t pages = (size + kHeadSize + guest::kGuestPage - 1) / guest::kGuestPage;
  const uint32_t bytes = pages * guest::kGuestPage;
  const uint32_t address = space_.map_anywhere(bytes, perms_of(mode_), guest::kExecWindowBase, guest::kExecWindowEnd);
  if (address == 0) return 0;
  chunks_.push_back({address, pages, kHeadSize + units * 2, (bytes - kHeadSize) / 2 - units});
  // The previous last chunk must now name the new one as its successor.
  if (chunks_.size() > 1) write_head(chunks_.size() - 2);
  write_head(chunks_.size() - 1);
  return address + kHeadSize;
}

bool ExecPages::protect(uint32_t mode) {
  bool ok = true;
  // The call stands left of the &&, so the remaining chunks are still switched after one fails.
  for (const Chunk& chunk : chunks_) ok = space_.protect(chunk.address, perms_of(mode)) && ok;
  mode_ = mode;
  return ok;
}

void ExecPages::destroy() {
  for (const Chunk& chunk : chunks_) space_.unmap(chunk.address);
  chunks_.clear();
}
