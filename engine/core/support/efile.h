#pragma once
// The engine's cached file handles.

#include <cstdint>

#include "engine/core/file/file_layer.h"

// Engine file handles: every object and base-file read of the engine goes
// through these, over one process-wide cache of sixteen 64 KB blocks.

namespace zumio {

struct EFile {
  HANDLE file = INVALID_HANDLE_VALUE;
  uint32_t position = 0;
  uint32_t size = 0;
  uint32_t file_position = 0;
  uint32_t borrowed_position = 0;
  int cache_state = 0;  // 0 no blocks, 1 clean blocks, 2 dirty blocks
  bool written = false;
  bool failed = false;
  bool borrowed = false;
  bool size_changed = false;
};

inline constexpr uint32_t kEFileBlock = 65536;
inline constexpr int kEFileBlocks = 16;
inline constexpr uint32_t kEFileError = 0xFFFFFFFFu;

void block_cache_acquire();
void block_cache_release();

// Opens `path` (read access is always added) or, with no path, wraps the
// borrowed file. Null when nothing opens.
EFile* efile_open(const char* path, uint32_t access, uint32_t share, void* security, uint32_t creation, uint32_t flags,
                  HANDLE borrowed);
bool efile_close(EFile* file);
bool efile_read(EFile* file, void* buffer, uint32_t count, uint32_t* done);
bool efile_write(EFile* file, const void* buffer, uint32_t count, uint32_t* done);
uint32_t efile_seek(EFile* file, uint32_t offset, int origin);
bool efile_truncate(EFile* file);
uint32_t efile_size(const EFile* file);
bool efile_flush(EFile* file);
// Flushes, frees the engine handle and gives back the underlying file.
HANDLE efile_detach(EFile* file);

}  // namespace zumio
