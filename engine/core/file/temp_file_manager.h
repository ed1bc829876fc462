// The temporary-file manager: the nodes behind file handles, the registry of
// temporary names, the memory limit and the spill of memory files to disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/file/mem_file.h"

namespace zumio {

// The object behind a file handle: a memory file or a disk descriptor.
struct TFileNode {
  std::string path;
  std::unique_ptr<TMemFile> memory;
  int descriptor = -1;
  TFileNode* next = nullptr;
  bool registered = false;
  // A temporary name whose disk file this process has made; until then the
  // file is created exclusively so nothing placed there beforehand is used.
  bool created_on_disk = false;
  // The process that registered the name. A forked process inherits the
  // registry; only the owner removes the disk file, so a child that clears
  // or exits does not take its parent's files away.
  int owner = 0;
  // The size counted for this file in the manager's temp_bytes().
  uint64_t counted_size = 0;

  TFileNode() = default;
  explicit TFileNode(std::string p) : path(std::move(p)) {}
  ~TFileNode();
  TFileNode(const TFileNode&) = delete;
  TFileNode& operator=(const TFileNode&) = delete;
  void CloseDescriptor();
};

// Keeps the temporary files the layer named in memory up to a limit and
// moves the largest to disk beyond it.
class TTempFileManager : public IMemFile_Allocator {
 public:
  static constexpr int32_t kDefaultLimit = 32 * 1024 * 1024;
  // Pages of memory files that went back and are kept for the next ones: a
  // page fresh from the system costs a page fault, and an entry extracted
  // from an archive takes thousands. Under AddressSanitizer a kept page is
  // poisoned until it is handed out again, so that a use of it after its
  // file freed it is still caught.
  static constexpr size_t kSparePages = 2048;

  TTempFileManager() { spare_pages_.reserve(kSparePages); }
  ~TTempFileManager() override;
  TTempFileManager(const TTempFileManager&) = delete;
  TTempFileManager& operator=(const TTempFileManager&) = delete;

  void* AllocPage(size_t size, TMemFile* asking) override;
  void FreePage(void* block, size_t size) override;

  TFileNode* FindNode(const char* path) const;
  void AddNode(TFileNode* node);
  bool RemoveNode(TFileNode* node);
  void Clear();
  bool CanKeepInMemory() const;
  void SetLimit(int32_t bytes);
  int32_t GetFreeBytes() const { return limit_ - in_use_; }
  int32_t limit() const { return limit_; }
  int32_t in_use() const { return in_use_; }

  // Bytes of all registered temporary files together, in memory or on disk:
  // what the temporary files alive right now take.
  uint64_t temp_bytes() const { return temp_bytes_; }
  // A registered file's size changed (a write past its end, a new end).
  void CountSize(TFileNode* node, uint64_t size);

 private:
  TFileNode* head_ = nullptr;
  uint64_t temp_bytes_ = 0;
  int32_t limit_ = kDefaultLimit;
  int32_t in_use_ = 0;
  std::vector<void*> spare_pages_;  // never grows past its reserve
};

// The process's one manager.
TTempFileManager& TempFileManager();

// Writes a node's memory file to its path and continues on disk.
bool SpillNode(TFileNode* node);

// The free-space check before a write of n bytes to the file at `path`.
bool DiskWriteAllowed(const std::string& path, uint32_t n);
// Resets the process-wide counter of bytes written since the last check.
void ResetDiskWriteCounter();

}  // namespace zumio
