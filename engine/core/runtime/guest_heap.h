// Heap of guest memory: blocks that base code can address (module data
// sections, common blocks, "_New" blocks). Chunks are mapped on demand in the
// heap window of the guest space; the bookkeeping lives on the host, so a
// module that overruns a block cannot corrupt the allocator.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "engine/core/runtime/guest_space.h"

namespace guest {

class GuestHeap {
 public:
  explicit GuestHeap(GuestSpace& space, uint64_t limit = 512u << 20) : space_(space), limit_(limit) {}
  ~GuestHeap();
  GuestHeap(const GuestHeap&) = delete;
  GuestHeap& operator=(const GuestHeap&) = delete;

  // A zeroed block of at least `size` bytes (at least 1), 16-byte aligned;
  // 0 when the heap is exhausted.
  uint32_t alloc(uint32_t size);
  // Frees a block made by alloc; other values are ignored.
  void free(uint32_t address);
  bool owns(uint32_t address) const { return used_.count(address) != 0; }
  uint32_t size_of(uint32_t address) const;
  // Host view of a whole block.
  uint8_t* host(uint32_t address) { return space_.host_ptr(address, size_of(address), kRead | kWrite); }

 private:
  struct Chunk {
    uint32_t address;
    uint32_t size;
    std::map<uint32_t, uint32_t> free;  // address -> size
  };
  Chunk* chunk_of(uint32_t address);

  GuestSpace& space_;
  uint64_t limit_;
  uint64_t mapped_ = 0;
  std::vector<Chunk> chunks_;
  std::map<uint32_t, uint32_t> used_;  // address -> size
};

}  // namespace guest
