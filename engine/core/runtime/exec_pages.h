// The executable-page manager: chunks of guest pages that hold the code
// sections of link modules. Modules are written while the pages are
// read/write; the loader then switches them to read/execute, so no guest page
// is writable and executable at once.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/runtime/guest_space.h"

enum ExecMode : uint32_t { kExecRead = 1, kExecReadWrite = 2, kExecReadExecute = 4 };

class ExecPages {
 public:
  explicit ExecPages(guest::GuestSpace& space) : space_(space) {}
  ~ExecPages() { destroy(); }
  ExecPages(const ExecPages&) = delete;
  ExecPages& operator=(const ExecPages&) = delete;

  void init(uint32_t mode) { mode_ = mode; }
  // Guest address of a block of `size` bytes, or 0.
  uint32_t alloc(uint32_t size);
  // Blocks live as long as the manager.
  void free(uint32_t) {}
  bool protect(uint32_t mode);
  void destroy();
  uint32_t mode() const { return mode_; }
  size_t chunk_count() const { return chunks_.size(); }

  static constexpr uint32_t kHeadSize = 16;

 private:
  // The chunk head, also written into the chunk itself: page count, next
  // chunk, free position and free space in 2-byte units.
  struct Chunk {
    uint32_t address;
    uint32_t pages;
    uint32_t free_pos;
    uint32_t free_units;
  };
  void write_head(size_t index);

  guest::GuestSpace& space_;
  uint32_t mode_ = kExecReadWrite;
  std::vector<Chunk> chunks_;
};

inline void exec_pages_init(ExecPages& manager, uint32_t mode) { manager.init(mode); }
inline uint32_t exec_pages_alloc(ExecPages& manager, uint32_t size) { return manager.alloc(size); }
inline void exec_pages_free(ExecPages& manager, uint32_t block) { manager.free(block); }
inline bool exec_pages_protect(ExecPages& manager, uint32_t mode) { return manager.protect(mode); }
inline void exec_pages_destroy(ExecPages& manager) { manager.destroy(); }
