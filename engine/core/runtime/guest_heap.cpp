// GuestHeap: guest blocks in chunks mapped on demand, with the bookkeeping
// on the host.
#include "engine/core/runtime/guest_heap.h"

#include <cstring>

namespace guest {
namespace {
// Serves guest blocks first-fit from chunks of at least 1 MiB. alloc splits the first free range
// that is large enough, or maps another chunk while the limit allows; free merges a block with the
// free ranges that touch it. Chunks are returned to the space only by the destructor, so the space
// must outlive the heap.
constexpr uint32_t kAlign = 16;
constexpr uint32_t kChunkSize = 1u << 20;
}  // namespace

GuestHeap::~GuestHeap() {
  for (const Chunk& chunk : chunks_) space_.unmap(chunk.address);
}

uint32_t GuestHeap::alloc(uint32_t size) {
  if (size == 0) size = 1;
  if (size > 0x7FFFFFF0u) return 0;
  // Rounds up to 16, so 20 bytes need 32; the size check above keeps the sum from overflowing.
  const uint32_t need = (size + kAlign - 1) & ~(kAlign - 1);
  for (Chunk& chunk : chunks_) {
    for (auto it = chunk.free.begin(); it != chunk.free.end(); ++it) {
      if (it->second < need) continue;
      const uint32_t address = it->first;
      const uint32_t rest = it->second - need;
      chunk.free.erase(it);
      if (rest != 0) chunk.free.emplace(address + need, rest);
      used_.emplace(address, need);
      // A reused range still holds its former block's bytes, while alloc promises zeroed memory.
      std::memset(space_.host_ptr(address, need, kRead | kWrite), 0, need);
      return address;
    }
  }
  const uint32_t chunk_size = need > kChunkSize ? (need + kGuestPage - 1) / kGuestPage * kGuestPage : kChunkSize;
  // The limit counts mapped chunks, not bytes in use, so freeing blocks does not lower the total.
  if (mapped_ + chunk_size > limit_) return 0;
  const uint32_t address = space_.map_anywhere(chunk_size, kRead | kWrite, kHeapWindowBase, kHeapWindowEnd);
  if (address == 0) return 0;
  mapped_ += chunk_size;
  Chunk chunk{address, chunk_size, {}};
  if (chunk_size > need) chunk.free.emplace(address + need, chunk_size - need);
  chunks_.push_back(std::move(chunk));
  used_.emplace(address, need);
  return address;  // fresh mappings are zeroed already
}

GuestHeap::Chunk* GuestHeap::chunk_of(uint32_t address) {
  for (Chunk& chunk : chunks_) {
    if (address >= chunk.address && address - chunk.address < chunk.size) return &chunk;
  }
  return nullptr;
}

uint32_t GuestHeap::size_of(uint32_t address) const {
  auto it = used_.find(address);
  return it == used_.end() ? 0 : it->second;
}

void GuestHeap::free(uint32_t address) {
  auto used = used_.find(address);
  // An unknown or already freed address ends here without effect.
  if (used == used_.end()) return;
  uint32_t start = address;
  uint32_t size = used->second;
  used_.erase(used);
  Chunk* chunk = chunk_of(address);
  if (chunk == nullptr) return;
  // Finds the first free range behind the block. With free ranges at offsets 0 and 48 of 16 bytes
  // each, freeing 32 bytes at 16 first grows to 48 bytes, then joins the front range into 64 bytes
  // at 0.
  auto next = chunk->free.lower_bound(start);
  if (next != chunk->free.end() && next->first == start + size) {
    size += next->second;
    next = chunk->free.erase(next);
  }
  if (next != chunk->free.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == start) {
      start = prev->first;
      size += prev->second;
      chunk->free.erase(prev);
    }
  }
  chunk->free.emplace(start, size);
}

}  // namespace guest
