// Memory files of the file layer: data in 4096-byte pages that an allocator
// provides and takes back.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zumio {

class TMemFile;

// Provides and takes back the pages and page arrays of memory files.
class IMemFile_Allocator {
 public:
  virtual void* AllocPage(size_t size, TMemFile* asking) = 0;
  virtual void FreePage(void* block, size_t size) = 0;
  virtual ~IMemFile_Allocator() = default;
};

// A file held in memory, in pages of 4096 bytes. Bytes past the length of an
// existing page are kept zero, so a file that grows again reads zeros in
// the gap.
class TMemFile {
 public:
  static constexpr uint32_t kPageSize = 4096;
  static constexpr int32_t kSlotStep = 1024;

  explicit TMemFile(IMemFile_Allocator* allocator) : allocator_(allocator) {}
  ~TMemFile() { FreeAll(); }
  TMemFile(const TMemFile&) = delete;
  TMemFile& operator=(const TMemFile&) = delete;

  bool Reserve(uint64_t size);
  // Copies up to `size` bytes from the position; always succeeds.
  uint32_t Read(void* buffer, uint32_t size);
  bool Write(const void* data, uint32_t size);
  bool SetLength(uint32_t size);
  // Writes the whole content to a descriptor, page by page.
  bool WriteTo(int fd) const;
  void FreeAll();

  uint32_t length() const { return length_; }
  uint32_t position() const { return position_; }
  void set_position(uint32_t position) { position_ = position; }

 private:
  uint8_t** pages_ = nullptr;
  int32_t slots_ = 0;
  uint32_t length_ = 0;
  uint32_t position_ = 0;
  IMemFile_Allocator* allocator_;
};

}  // namespace zumio
