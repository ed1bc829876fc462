#include "gateway/queue/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "common/fd_io.h"

namespace {
std::atomic<QueueStepHook> g_hook{nullptr};
std::atomic<DurableSyncHook> g_sync_hook{nullptr};

// Queue files are opened without waiting: a FIFO or device planted under a
// queue name would otherwise hold the thread that opens it for good.
constexpr int kOpenQueueFile = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

bool SyncFd(int fd, const std::string& path) {
  if (fsync(fd) != 0) return false;
  if (DurableSyncHook hook = g_sync_hook.load()) hook(path);
  return true;
}

}  // namespace

void SetQueueStepHook(QueueStepHook hook) { g_hook.store(hook); }
void SetDurableSyncHook(DurableSyncHook hook) { g_sync_hook.store(hook); }

void QueueStep(const char* step) {
  if (QueueStepHook hook = g_hook.load()) hook(step);
}

namespace {
// Opens the file (made when missing) and writes the text over what it held,
// cut to the text's length: the blocks of a file written before are written
// again in place, not freed and allocated anew (freeing blocks may cost a
// discard that the disk finishes before the call returns). The descriptor,
// or -1 after the file was removed.
int RewriteFile(const std::string& path, std::string_view text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  QueueStep("file-open");
  if (!WriteAll(fd, text) || ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
    close(fd);
    unlink(path.c_str());
    return -1;
  }
  QueueStep("file-written");
  return fd;
}

bool CloseWritten(int fd, const std::string& path, bool ok) {
  ok = (close(fd) == 0) && ok;
  if (!ok) unlink(path.c_str());
  return ok;
}
}  // namespace

bool WriteFileDurably(const std::string& path, std::string_view text) {
  const int fd = RewriteFile(path, text);
  if (fd < 0) return false;
  const bool ok = SyncFd(fd, path);
  if (ok) QueueStep("file-synced");
  return CloseWritten(fd, path, ok);
}

void StartWriteback(int fd) { sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

bool WriteFileStarted(const std::string& path, std::string_view text) {
  const int fd = RewriteFile(path, text);
  if (fd < 0) return false;
  StartWriteback(fd);
  return CloseWritten(fd, path, true);
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (link(from.c_str(), to.c_str()) != 0) return false;
  if (unlink(from.c_str()) == 0) return true;
  // Both names would stay: a later scan could take the old one again.
  const int error = errno;
  unlink(to.c_str());
  errno = error;
  return false;
}

UniqueFd OpenRegularFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), kOpenQueueFile | O_NOFOLLOW));
  if (!fd.ok()) return fd;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return UniqueFd();
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return UniqueFd();
  }
  // A regular file never waits; its readers expect a blocking descriptor.
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return UniqueFd();
  return fd;
}

bool ReadWholeFile(const std::string& path, std::string& text) {
  const UniqueFd fd = OpenRegularFile(path);
  if (!fd.ok()) return false;
  std::string read;
  char block[8192];
  ssize_t n;
  while ((n = ReadSome(fd.get(), block, sizeof block)) > 0) read.append(block, static_cast<size_t>(n));
  if (n < 0) return false;
  text = std::move(read);
  return true;
}

bool SyncPath(const std::string& path) {
  const int fd = open(path.c_str(), kOpenQueueFile);
  if (fd < 0) return false;
  const bool ok = SyncFd(fd, path);
  close(fd);
  return ok;
}

bool SyncPathIfPresent(const std::string& path) {
  const int fd = open(path.c_str(), kOpenQueueFile);
  if (fd < 0) return errno == ENOENT;
  const bool ok = SyncFd(fd, path);
  close(fd);
  return ok;
}
