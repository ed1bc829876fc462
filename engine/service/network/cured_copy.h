// A cured copy of a checked file sent back by a remote scanning daemon: its
// bytes go to a private temporary file and count only when their MD5 equals
// the one the daemon announced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/unique_fd.h"
#include "engine/service/skant/md5.h"

namespace remote {

class CuredCopy {
 public:
  CuredCopy() = default;
  ~CuredCopy();
  CuredCopy(const CuredCopy&) = delete;
  CuredCopy& operator=(const CuredCopy&) = delete;

  // Opens a new temporary file (O_EXCL, in the engine's private folder) for
  // `size` bytes whose digest should be `md5`: 0 or a client code.
  uint32_t Begin(int64_t size, const std::string& md5);
  bool active() const { return file_.ok(); }
  // Bytes still expected.
  int64_t left() const { return left_; }
  // Takes up to left() bytes: 0, or a client code when writing failed.
  uint32_t Take(const char* data, size_t length);
  // All bytes came: 0 when the digest matches, else kCuredDigestMismatch.
  uint32_t Verify() const;
  // Puts the verified copy over `target` (see ReplaceWithCuredCopy).
  uint32_t ReplaceFile(const std::string& target) const;
  // Removes the temporary file.
  void Discard();

 private:
  UniqueFd file_;
  std::string path_;
  std::string announced_;
  skant::Md5 md5_;
  int64_t left_ = 0;
};

// Puts the verified cured copy over the checked file: through a new file in
// the checked file's folder and a rename, so the file is never half-written.
uint32_t ReplaceWithCuredCopy(const std::string& cured, const std::string& target);

}  // namespace remote
