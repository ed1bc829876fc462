// Files that link modules work on through the callbacks ("__Read", "__Write"
// and the others). The page area holds 32-bit handles; the core's file table
// turns them into these objects. The object scan attaches its engine file
// handles here; tests attach plain descriptors.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

namespace rt {

class ModuleFile {
 public:
  virtual ~ModuleFile() = default;
  // Bytes transferred, or -1 on failure.
  virtual int64_t read(void* buffer, uint32_t count) = 0;
  virtual int64_t write(const void* buffer, uint32_t count) = 0;
  // origin: 0 start, 1 current, 2 end. New position, or -1 on failure.
  virtual int64_t seek(int64_t offset, int origin) = 0;
  virtual int64_t size() = 0;
  virtual bool truncate(uint32_t length) = 0;
};

// Handles of module files (1 and up; 0 is "no file").
class FileTable {
 public:
  uint32_t attach(ModuleFile* file);
  void detach(uint32_t handle) { files_.erase(handle); }
  ModuleFile* get(uint32_t handle) const;

 private:
  std::map<uint32_t, ModuleFile*> files_;
  uint32_t next_ = 1;
};

}  // namespace rt
