// Engine file handles over the shared cache of 64 KB blocks, least
// recently used first out.
#include "engine/core/support/efile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/core/file/system_failure.h"

namespace zumio {
namespace {

// Buffers file reads and writes in blocks that all open handles share. Each read or write asks
// GetBlock for the block at the handle's position; on a miss it takes the least recently used
// block, writes it back through its owner if dirty, and fills it from the file. Changed data
// reaches the file on such an eviction or through FlushHandle. A failed write sets the handle's
// failed flag, which later calls report. The cache lives from the first acquire to the last
// release, so handles must flush before they let go.
struct Block {
  uint32_t offset = 0;
  bool dirty = false;
  uint32_t valid = 0;
  EFile* owner = nullptr;
  std::unique_ptr<uint8_t[]> data;
};

struct BlockCache {
  Block blocks[kEFileBlocks];
  // Holds each block index exactly once; Touch moves entries but never adds or loses one.
  std::vector<int> order;  // least recently used first
};

BlockCache* g_cache = nullptr;
int g_cache_uses = 0;

// With the order 2, 0, 1, touching 0 as most recent gives 2, 1, 0; otherwise it gives 0, 2, 1, and
// block 0 is the next to be reused.
void Touch(int index, bool most_recent) {
  auto& order = g_cache->order;
  order.erase(std::find(order.begin(), order.end(), index));
  if (most_recent)
    order.push_back(index);
  else
    order.insert(order.begin(), index);
}

bool MoveFile(EFile* f, uint32_t offset) {
  // Saves the seek when the file already stands there. This works only while file_position follows
  // each transfer, so code that moves the file must update it.
  if (f->file_position == offset) return true;
  if (SetFilePointer(f->file, static_cast<int32_t>(offset), nullptr, FILE_BEGIN) != offset) return false;
  f->file_position = offset;
  return true;
}

void WriteBack(Block& block) {
  if (!block.dirty || block.owner == nullptr) return;
  // Cleared before the write, so a failed block is not tried again; the handle's failed flag keeps
  // the error.
  block.dirty = false;
  EFile* f = block.owner;
  // A block at or past the end was cut off by a truncation, and writing it would make the file
  // grow again.
  if (block.offset >= f->size) return;
  // Stops at the file size so that the last block is not padded out: with a size of 70000, the
  // block at 65536 writes 4464 bytes.
  uint32_t length = std::min(f->size - block.offset, kEFileBlock);
  if (!MoveFile(f, block.offset)) {
    f->failed = true;
    return;
  }
  uint32_t written = 0;
  bool ok = WriteFile(f->file, block.data.get(), length, &written, nullptr);
  f->file_position += written;
  if (!ok || written != length) f->failed = true;
}

// Writes back the handle's blocks before its size; drops those at or beyond
// it, and the others too when `drop`.
void FlushHandle(EFile* f, bool drop) {
  if (g_cache == nullptr) return;
  bool any_left = false;
  for (int i = 0; i < kEFileBlocks; ++i) {
    Block& block = g_cache->blocks[i];
    if (block.owner != f) continue;
    if (block.offset < f->size) WriteBack(block);
    if (drop || block.offset >= f->size) {
      block.owner = nullptr;
      block.dirty = false;
      // Puts the freed block at the front, so it is reused before one that still holds data. The
      // loop goes by block index, so the changed order does not disturb it.
      Touch(i, false);
    } else {
      any_left = true;
    }
  }
  // cache_state is 0 with no blocks held, 1 with clean blocks and 2 after a write.
  if (!any_left)
    f->cache_state = 0;
  else if (f->cache_state == 2)
    f->cache_state = 1;
}

uint32_t Fill(EFile* f, Block& block) {
  uint32_t have = 0;
  if (MoveFile(f, block.offset)) {
    // One read may return less than asked for, so it goes on until the block is full or nothing
    // more comes.
    while (have < kEFileBlock) {
      uint32_t n = 0;
      if (!ReadFile(f->file, block.data.get() + have, kEFileBlock - have, &n, nullptr) || n == 0) break;
      have += n;
    }
    f->file_position += have;
  }
  std::memset(block.data.get() + have, 0, kEFileBlock - have);
  return have;
}

// Returns the block that covers `position`. The pointer is good only until the next GetBlock call,
// which may give the block to another position or handle.
Block* GetBlock(EFile* f, uint32_t position, bool for_write) {
  if (g_cache == nullptr) return nullptr;
  // Clearing the low bits needs a power-of-two block size: position 70000 gives 65536.
  uint32_t base = position & ~(kEFileBlock - 1);
  auto& order = g_cache->order;
  int found = -1;
  for (auto it = order.rbegin(); it != order.rend() && found < 0; ++it) {
    const Block& block = g_cache->blocks[*it];
    if (block.owner == f && block.offset == base) found = *it;
  }
  if (found < 0) {
    found = order.front();
    Block& block = g_cache->blocks[found];
    // The block may belong to another handle, so it is saved through its old owner before the
    // fields change.
    WriteBack(block);
    block.owner = f;
    block.offset = base;
    block.dirty = false;
    block.valid = Fill(f, block);
  }
  Touch(found, true);
  Block& block = g_cache->blocks[found];
  if (for_write) {
    // The whole block counts as valid because Fill has set the bytes past the file's data to zero.
    block.valid = kEFileBlock;
    block.dirty = true;
    f->cache_state = 2;
  } else if (f->cache_state == 0) {
    f->cache_state = 1;
  }
  return &block;
}

// Neither flushes nor closes the file; callers do what is needed first, as `f` is gone afterwards.
void ReleaseFile(EFile* f) {
  delete f;
  block_cache_release();
}

}  // namespace

void block_cache_acquire() {
  if (g_cache_uses++ > 0) return;
  g_cache = new BlockCache;
  for (int i = 0; i < kEFileBlocks; ++i) {
    g_cache->blocks[i].data = std::make_unique<uint8_t[]>(kEFileBlock);
    g_cache->order.push_back(i);
  }
}

void block_cache_release() {
  // Only the last user frees the cache, and a release without a matching acquire does nothing.
  if (g_cache_uses == 0 || --g_cache_uses > 0) return;
  delete g_cache;
  g_cache = nullptr;
}

EFile* efile_open(const char* path, uint32_t access, uint32_t share, void* security, uint32_t creation, uint32_t flags,
                  HANDLE borrowed) {
  auto* f = new (std::nothrow) EFile;
  if (f == nullptr) {
    NoteSystemFailure(ENOMEM);
    return nullptr;
  }
  try {
    block_cache_acquire();
  } catch (const std::bad_alloc&) {
    NoteSystemFailure(ENOMEM);
    delete f;
    return nullptr;
  }
  if (path == nullptr && borrowed != nullptr && borrowed != INVALID_HANDLE_VALUE) {
    f->file = borrowed;
    f->borrowed = true;
    // The caller's position is remembered here and restored when the handle closes.
    f->borrowed_position = SetFilePointer(borrowed, 0, nullptr, FILE_CURRENT);
    SetFilePointer(borrowed, 0, nullptr, FILE_BEGIN);
  } else {
    // Read access is added even for a file opened to write, because a block is filled from the
    // file before part of it is changed.
    f->file = CreateFile(path, access | GENERIC_READ, share, security, creation, flags, nullptr);
  }
  if (f->file == INVALID_HANDLE_VALUE) {
    ReleaseFile(f);
    return nullptr;
  }
  uint32_t high = 0;
  f->size = GetFileSize(f->file, &high);
  // Offsets are 32-bit and seeks from the start stop below 2 GiB: a larger
  // file would be read only in part, so it does not open at all.
  if (high != 0 || f->size > uint32_t(INT32_MAX)) {
    if (f->borrowed)
      SetFilePointer(f->file, static_cast<int32_t>(f->borrowed_position), nullptr, FILE_BEGIN);
    else
      CloseHandle(f->file);
    ReleaseFile(f);
    // Set last, since the clean-up calls could change errno.
    errno = EFBIG;
    return nullptr;
  }
  return f;
}

bool efile_close(EFile* f) {
  if (f == nullptr) return false;
  FlushHandle(f, true);
  bool ok = !f->failed;
  if (f->size_changed) {
    // Makes the file length match `size`, after the flush has written the data. The calls stand to
    // the left of `&& ok` so that they run even after an earlier failure.
    ok = SetFilePointer(f->file, static_cast<int32_t>(f->size), nullptr, FILE_BEGIN) == f->size && ok;
    ok = SetEndOfFile(f->file) && ok;
  }
  if (f->borrowed)
    SetFilePointer(f->file, static_cast<int32_t>(f->borrowed_position), nullptr, FILE_BEGIN);
  else
    ok = CloseHandle(f->file) && ok;
  ReleaseFile(f);
  return ok;
}

bool efile_read(EFile* f, void* buffer, uint32_t count, uint32_t* done) {
  if (done != nullptr) *done = 0;
  if (f == nullptr || f->failed) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t total = 0;
  while (total < count && f->position < f->size) {
    uint32_t want = std::min(count - total, f->size - f->position);
    Block* block = GetBlock(f, f->position, false);
    if (block == nullptr) return false;
    uint32_t in_block = f->position - block->offset;
    // The file gave fewer bytes than its size promised. The read ends with a short count in `done`
    // and still returns true.
    if (block->valid <= in_block) break;
    uint32_t take = std::min(want, block->valid - in_block);
    std::memcpy(out + total, block->data.get() + in_block, take);
    total += take;
    f->position += take;
    if (take < want && block->valid < kEFileBlock) break;
  }
  if (done != nullptr) *done = total;
  return true;
}

bool efile_write(EFile* f, const void* buffer, uint32_t count, uint32_t* done) {
  if (done != nullptr) *done = 0;
  if (f == nullptr || f->failed) return false;
  if (static_cast<uint64_t>(f->position) + count > 0xFFFFFFFFu) return false;
  const auto* in = static_cast<const uint8_t*>(buffer);
  uint32_t total = 0;
  while (total < count) {
    Block* block = GetBlock(f, f->position, true);
    if (block == nullptr) return false;
    uint32_t in_block = f->position - block->offset;
    // A write is split at block borders: 1000 bytes at position 65000 put 536 in the first block
    // and 464 in the next.
    uint32_t take = std::min(count - total, kEFileBlock - in_block);
    std::memcpy(block->data.get() + in_block, in + total, take);
    total += take;
    f->position += take;
    if (f->position > f->size) {
      f->size = f->position;
      f->size_changed = true;
    }
  }
  if (done != nullptr) *done = total;
  if (!f->written) {
    // The first write goes out at once, so a file that cannot be written
    // shows it early.
    f->written = true;
    FlushHandle(f, false);
  }
  // True may only mean that the data is in the cache; a later failure shows at a following call, a
  // flush or the close.
  return !f->failed;
}

uint32_t efile_seek(EFile* f, uint32_t offset, int origin) {
  if (f == nullptr) return kEFileError;
  int64_t target;
  if (origin == 0) {
    if (offset & 0x80000000u) return kEFileError;
    target = offset;
  } else if (origin == 1 || origin == 2) {
    // Here the offset is signed: 0xFFFFFFF6 is -10, so from the end of a 100-byte file the
    // position becomes 90. A position past the end is allowed and changes the size only with a
    // write or truncate.
    target = static_cast<int64_t>(origin == 1 ? f->position : f->size) + static_cast<int32_t>(offset);
  } else {
    return kEFileError;
  }
  if (target < 0 || target > 0xFFFFFFFFLL) return kEFileError;
  f->position = static_cast<uint32_t>(target);
  return f->position;
}

bool efile_truncate(EFile* f) {
  if (f == nullptr || f->failed) return false;
  // Set before the flush, so that blocks beyond the new end are dropped and not written. If the
  // position lies past the old end, the file grows.
  f->size = f->position;
  f->size_changed = true;
  FlushHandle(f, false);
  // A kept block that straddles the new end must read zeros past it if the
  // file grows again.
  if (g_cache != nullptr) {
    for (Block& block : g_cache->blocks) {
      if (block.owner != f || block.offset >= f->size || f->size - block.offset >= kEFileBlock) continue;
      // With a new size of 70000, the block at 65536 keeps 4464 bytes and the rest becomes zero.
      uint32_t keep = f->size - block.offset;
      std::memset(block.data.get() + keep, 0, kEFileBlock - keep);
      block.valid = std::min(block.valid, keep);
    }
  }
  if (!MoveFile(f, f->size)) return false;
  return SetEndOfFile(f->file) && !f->failed;
}

uint32_t efile_size(const EFile* f) { return f == nullptr ? kEFileError : f->size; }

bool efile_flush(EFile* f) {
  if (f == nullptr) return false;
  // Also drops the blocks, so the next read fetches them from the file again.
  FlushHandle(f, true);
  return !f->failed;
}

// Destroys the handle but leaves the file open; closing it is now up to the caller.
HANDLE efile_detach(EFile* f) {
  if (f == nullptr) return INVALID_HANDLE_VALUE;
  FlushHandle(f, true);
  HANDLE file = f->file;
  ReleaseFile(f);
  return file;
}

}  // namespace zumio
