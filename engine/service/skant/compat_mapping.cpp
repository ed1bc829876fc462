// Named shared mappings backed by files in the engine's private folder.
#include "engine/service/skant/compat_mapping.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_open.h"
#include "engine/core/file/process_temp_folder.h"

namespace compat {
namespace {

constexpr size_t kPathLimit = 4095;

// flock belongs to the open file, not to the process, so a second descriptor opened by this same
// process counts as another user too. Any failure is taken as being in use. The probe can cost fd
// the lock it held, so a caller that stays a user must take LOCK_SH afterwards, as Create and Open
// do.
bool NoOtherUser(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  ::flock(fd, LOCK_UN);
  return true;
}

enum class Found { kLive, kLeftOver, kRefused };

// What an existing backing file is: refused unless it is ours and plain; a
// leftover when nobody holds it, whatever its size (a creator killed before
// it sized the file leaves it empty); live when held and large enough.
Found Examine(int fd, size_t min_size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return Found::kRefused;
  if (NoOtherUser(fd)) return Found::kLeftOver;
  return static_cast<size_t>(st.st_size) >= min_size ? Found::kLive : Found::kRefused;
}

}  // namespace

std::string TempPath() {
  const std::string& folder = zumio::PrivateTempFolder();
  // Without a folder the result stays empty; a lone "/" would send the files to the root.
  return folder.empty() ? std::string() : folder + "/";
}

std::string NamedObjectPath(const std::string& name) {
  const std::string folder = TempPath();
  if (folder.empty()) return {};
  return (folder + "libcompat_" + name).substr(0, kPathLimit);
}

std::unique_ptr<NamedMapping> NamedMapping::Create(const std::string& name, size_t max_size, bool* existed) {
  *existed = false;
  const std::string path = NamedObjectPath(name);
  if (path.empty()) return nullptr;
  // Each pass either ends with an answer or removes a leftover and tries to create again; another
  // process may take the name in between, so the tries are bounded.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = OpenFile(path, O_RDWR | O_CREAT | O_EXCL, 0660).release();
    if (fd >= 0) {
      // The file gets its full size at once, filled with zero bytes, so a later and larger Map
      // needs no resizing.
      if (::ftruncate(fd, static_cast<off_t>(max_size)) != 0 || ::flock(fd, LOCK_SH) != 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return nullptr;
      }
      return std::unique_ptr<NamedMapping>(new NamedMapping(fd, path));
    }
    if (errno != EEXIST) return nullptr;
    fd = OpenFile(path, O_RDWR).release();
    if (fd < 0) return nullptr;
    const Found found = Examine(fd, max_size);
    if (found == Found::kLeftOver) {
      // Left by a process that ended without closing: start afresh.
      ::unlink(path.c_str());
      ::close(fd);
      continue;
    }
    if (found == Found::kRefused) {
      ::close(fd);
      return nullptr;
    }
    ::flock(fd, LOCK_SH);
    *existed = true;
    return std::unique_ptr<NamedMapping>(new NamedMapping(fd, path));
  }
  return nullptr;
}

std::unique_ptr<NamedMapping> NamedMapping::Open(const std::string& name, size_t min_size) {
  const std::string path = NamedObjectPath(name);
  if (path.empty()) return nullptr;
  const int fd = OpenFile(path, O_RDWR).release();
  if (fd < 0) return nullptr;
  const Found found = Examine(fd, min_size);
  if (found != Found::kLive) {
    // Unlike in Create, a leftover is only removed here, not replaced, and the caller gets
    // nullptr.
    if (found == Found::kLeftOver) ::unlink(path.c_str());
    ::close(fd);
    return nullptr;
  }
  ::flock(fd, LOCK_SH);
  return std::unique_ptr<NamedMapping>(new NamedMapping(fd, path));
}

// The own lock goes first, then the last user removes the file. Views handed out by Map are not
// unmapped here; their holder passes them to UnmapView.
NamedMapping::~NamedMapping() {
  ::flock(fd_, LOCK_UN);
  if (NoOtherUser(fd_)) ::unlink(path_.c_str());
  ::close(fd_);
}

void* NamedMapping::Map(size_t size) {
  // Touching a page wholly beyond the end of the file would raise SIGBUS, so such a size is turned
  // down.
  if (size == 0 || size > FileSize()) return nullptr;
  void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  return view == MAP_FAILED ? nullptr : view;
}

size_t NamedMapping::FileSize() const {
  struct stat st {};
  return ::fstat(fd_, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

void UnmapView(void* view, size_t size) {
  if (view != nullptr) {
    ::msync(view, size, MS_SYNC);
    ::munmap(view, size);
  }
}

}  // namespace compat
