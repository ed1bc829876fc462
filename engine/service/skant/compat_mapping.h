// Named file mappings shared between processes, as the checked-objects
// database needs them: shared memory found by name, backed by a file in the
// private folder of the engine processes.
//
// Every live user holds a shared flock on the backing file; a user that can
// take an exclusive flock without waiting knows it is the only one, so a
// backing file left by a process that died is recognised and replaced.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace compat {

// The folder of the layer's files with a trailing "/": the private folder of
// the engine processes (mode 0700); empty when it cannot be made.
std::string TempPath();

// The backing file of a named object: TempPath() + "libcompat_" + name.
std::string NamedObjectPath(const std::string& name);

class NamedMapping {
 public:
  // Creates the mapping of that name, or joins a live one (*existed true,
  // the Win32 "already exists" case). The backing file is made with
  // O_EXCL | O_NOFOLLOW; an existing one is joined only when fstat shows a
  // regular file of our uid of at least max_size bytes.
  static std::unique_ptr<NamedMapping> Create(const std::string& name, size_t max_size, bool* existed);
  // Joins a live mapping; none when there is no live user.
  static std::unique_ptr<NamedMapping> Open(const std::string& name, size_t min_size);
  ~NamedMapping();
  NamedMapping(const NamedMapping&) = delete;
  NamedMapping& operator=(const NamedMapping&) = delete;

  // Maps the first size bytes read-write and shared; nullptr on failure.
  void* Map(size_t size);
  size_t FileSize() const;

 private:
  NamedMapping(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

void UnmapView(void* view, size_t size);

}  // namespace compat
