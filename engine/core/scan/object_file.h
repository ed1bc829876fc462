// The open object of one file scan: its engine file handle attached to the
// core's file table as the current file of link modules.
#pragma once

#include <memory>
#include <string>

#include "engine/core/scan/scan_internal.h"

namespace scan {

class ObjectFile {
 public:
  explicit ObjectFile(ScanEngineCore& core) : core_(core) {}
  ObjectFile(const ObjectFile&) = delete;
  ObjectFile& operator=(const ObjectFile&) = delete;

  // Opens the record's own handle, else its alternate path or its name,
  // read-only; makes it the current file.
  bool open(const ObjectRecord& record);
  // Reopens a file this scan opened by path (for writing when asked).
  bool reopen(bool write);
  void close();
  // Makes this file the current file of link modules again.
  void make_current();

  bool is_open() const { return attached_ != nullptr && attached_->file() != nullptr; }
  bool owned() const { return owned_; }
  zumio::EFile* file() const { return attached_ ? attached_->file() : nullptr; }
  uint32_t id() const { return attached_ ? attached_->id() : 0; }
  const std::string& path() const { return path_; }

 private:
  bool attach(zumio::EFile* file, bool owned);

  ScanEngineCore& core_;
  std::unique_ptr<AttachedFile> attached_;
  std::string path_;
  bool owned_ = false;
};

}  // namespace scan
