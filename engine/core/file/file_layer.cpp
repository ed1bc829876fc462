// The file layer's handle calls over memory files and disk files.
#include "engine/core/file/file_layer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "common/fd_io.h"
#include "common/file_open.h"
#include "engine/core/file/system_failure.h"

namespace zumio {
namespace {

bool Valid(HANDLE file) { return file != nullptr && file != INVALID_HANDLE_VALUE; }

struct OpenMode {
  int flags;
  mode_t mode;
};

OpenMode ModeFor(uint32_t access, uint32_t creation) {
  OpenMode m{O_RDWR, 0600};
  if (access == GENERIC_WRITE)
    m = {O_WRONLY, 0200};
  else if (access == GENERIC_READ)
    m = {O_RDONLY, 0400};
  if (creation == CREATE_NEW || creation == OPEN_ALWAYS)
    m.flags |= O_CREAT;
  else if (creation == CREATE_ALWAYS)
    m.flags |= O_CREAT | O_TRUNC;
  else if (creation == TRUNCATE_EXISTING)
    m.flags |= O_TRUNC;
  return m;
}

bool WriteToDisk(TFileNode* node, const void* data, uint32_t length, uint32_t* count) {
  if (node->descriptor < 0) return false;
  if (!DiskWriteAllowed(node->path, length)) return false;
  // An interrupted or short write goes on: only a failure is one.
  if (!WriteAll(node->descriptor, data, length)) {
    NoteSystemFailure(errno);
    return false;
  }
  if (count != nullptr) *count = length;
  return true;
}

}  // namespace

HANDLE CreateFile(const char* path, uint32_t access, uint32_t /*share*/, void* /*security*/, uint32_t creation,
                  uint32_t /*flags*/, HANDLE /*template_file*/) {
  if (path == nullptr) return INVALID_HANDLE_VALUE;
  TFileNode* node = TempFileManager().FindNode(path);
  if (node != nullptr && (node->memory || node->descriptor >= 0)) return node;

  OpenMode m = ModeFor(access, creation);
  // A temporary name is made exclusively the first time.
  if (node != nullptr && !node->created_on_disk && (m.flags & O_CREAT)) m.flags = (m.flags & ~O_TRUNC) | O_EXCL;
  // Through the file layer: never a wait in open (a FIFO put where a file
  // was), only a regular file, and never a write through a link (nor any
  // open of a temporary name): a cure or a deletion goes to the object
  // named, or fails. A file only read is reached as its caller named it.
  UniqueFd opened = access == GENERIC_READ && node == nullptr ? OpenGivenFile(path, m.flags, m.mode)
                                                              : OpenFile(path, m.flags, m.mode);
  if (!opened.ok()) {
    NoteSystemFailure(errno);
    if (errno == kNotRegularFile) errno = EINVAL;
    return INVALID_HANDLE_VALUE;
  }
  const int fd = opened.release();
  if (node != nullptr) {
    node->descriptor = fd;
    node->created_on_disk = true;
    return node;
  }
  TFileNode* created = new (std::nothrow) TFileNode;
  if (created == nullptr) {
    NoteSystemFailure(ENOMEM);
    ::close(fd);
    return INVALID_HANDLE_VALUE;
  }
  try {
    created->path = path;
  } catch (const std::bad_alloc&) {
    NoteSystemFailure(ENOMEM);
    delete created;
    ::close(fd);
    return INVALID_HANDLE_VALUE;
  }
  created->descriptor = fd;
  return created;
}

bool ReadFile(HANDLE file, void* buffer, uint32_t size, uint32_t* count, void* /*unused*/) {
  if (count != nullptr) *count = 0;
  if (!Valid(file)) return false;
  if (file->memory) {
    uint32_t n = file->memory->Read(buffer, size);
    if (count != nullptr) *count = n;
    return true;
  }
  if (file->descriptor < 0) return false;
  const ssize_t n = ReadSome(file->descriptor, buffer, size);
  if (n < 0) {
    NoteSystemFailure(errno);
    return false;
  }
  if (count != nullptr) *count = static_cast<uint32_t>(n);
  return true;
}

// The end of a temporary file after a write: it only grows by writing.
void CountWrite(TFileNode* node) {
  if (!node->registered) return;
  uint64_t end = 0;
  if (node->memory) {
    end = node->memory->length();
  } else if (const off_t at = ::lseek(node->descriptor, 0, SEEK_CUR); at > 0) {
    end = uint64_t(at);
  }
  if (end > node->counted_size) TempFileManager().CountSize(node, end);
}

bool WriteFile(HANDLE file, const void* data, uint32_t length, uint32_t* count, void* /*unused*/) {
  if (count != nullptr) *count = 0;
  if (!Valid(file)) return false;
  if (file->memory) {
    if (file->memory->Write(data, length)) {
      if (count != nullptr) *count = length;
      CountWrite(file);
      return true;
    }
    // No pages to be had: the file goes on on disk.
    if (!SpillNode(file)) return false;
  }
  const bool written = WriteToDisk(file, data, length, count);
  CountWrite(file);
  return written;
}

bool CloseHandle(HANDLE file) {
  if (!Valid(file)) return false;
  file->CloseDescriptor();
  if (file->memory) file->memory->set_position(0);
  if (!file->registered) delete file;
  return true;
}

uint32_t SetFilePointer(HANDLE file, int32_t distance, int32_t* /*high*/, uint32_t method) {
  if (!Valid(file)) return 0;
  if (file->memory) {
    TMemFile& m = *file->memory;
    uint32_t position = 0;
    if (method == FILE_BEGIN)
      position = static_cast<uint32_t>(distance);
    else if (method == FILE_CURRENT)
      position = m.position() + static_cast<uint32_t>(distance);
    else if (method == FILE_END)
      position = m.length() + static_cast<uint32_t>(distance);
    m.set_position(position);
    return position;
  }
  if (file->descriptor < 0 || method > FILE_END) return 0xFFFFFFFFu;
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  off_t at = ::lseek(file->descriptor, distance, kWhence[method]);
  return at < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(at);
}

bool SetEndOfFile(HANDLE file) {
  if (!Valid(file)) return false;
  if (file->memory) {
    if (!file->memory->SetLength(file->memory->position())) return false;
    TempFileManager().CountSize(file, file->memory->length());
    return true;
  }
  if (file->descriptor < 0) return false;
  off_t at = ::lseek(file->descriptor, 0, SEEK_CUR);
  if (at < 0 || RetryInterrupted([&] { return ::ftruncate(file->descriptor, at); }) != 0) {
    NoteSystemFailure(errno);
    return false;
  }
  TempFileManager().CountSize(file, uint64_t(at));
  return true;
}

uint32_t GetFileSize(HANDLE file, uint32_t* high) {
  if (high != nullptr) *high = 0;
  if (!Valid(file)) return 0;
  if (file->memory) return file->memory->length();
  struct stat st {};
  if (file->descriptor < 0 || ::fstat(file->descriptor, &st) != 0) return 0;
  if (high != nullptr) *high = static_cast<uint32_t>(static_cast<uint64_t>(st.st_size) >> 32);
  return static_cast<uint32_t>(st.st_size);
}

bool DeleteFile(const char* path) {
  if (path == nullptr) return false;
  TTempFileManager& manager = TempFileManager();
  if (TFileNode* node = manager.FindNode(path)) {
    manager.RemoveNode(node);
    delete node;
    ::unlink(path);
    return true;
  }
  return ::unlink(path) == 0;
}

uint32_t GetFileAttributes(const char* path) {
  if (path == nullptr || TempFileManager().FindNode(path) != nullptr) return 0;
  struct stat st {};
  if (::lstat(path, &st) != 0) return 0;
  uint32_t attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
  if (::access(path, W_OK) != 0) attributes |= FILE_ATTRIBUTE_READONLY;
  return attributes;
}

bool SetFileAttributes(const char* path, uint32_t attributes) {
  if (path == nullptr) return false;
  if (TempFileManager().FindNode(path) != nullptr) return true;
  // chmod would change the target of a link; the attributes of a link are
  // not changed.
  struct stat st {};
  if (::lstat(path, &st) != 0 || S_ISLNK(st.st_mode)) return false;
  mode_t mode = st.st_mode & 07777;
  // Clearing read-only gives the owner write access back, nobody else.
  mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~mode_t{0222}) : (mode | S_IWUSR);
  return ::chmod(path, mode) == 0;
}

}  // namespace zumio
