// Whole-file writes and folder syncs that reach the disk before they count,
// and the hooks a crash test stops at.
#include "gateway/queue/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "common/fd_io.h"
#include "common/file_writer.h"

namespace {
std::atomic<QueueStepHook> g_hook{nullptr};
std::atomic<DurableSyncHook> g_sync_hook{nullptr};

// Queue files are opened without waiting: a FIFO or device planted under a
// queue name would otherwise hold the thread that opens it for good.
constexpr int kOpenQueueFile = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

bool SyncFd(int fd, const std::string& path) {
  if (RetryInterrupted([&] { return fsync(fd); }) != 0) return false;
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
// discard that the disk finishes before the call returns). A link at the
// name is refused, as by every open of the file layer. False after the file
// was removed.
bool RewriteFile(FileWriter& file, const std::string& path, std::string_view text) {
  // The text goes in one write from the start, past the writer's buffer.
  if (!file.Open(path, O_WRONLY | O_CREAT, 0666)) return false;
  QueueStep("file-open");
  file.WriteAt(0, text.data(), text.size());
  if (!file.Truncate(text.size())) {
    file.Close();
    unlink(path.c_str());
    errno = file.Error();
    return false;
  }
  QueueStep("file-written");
  return true;
}

// Closes the file; one whose writing failed anywhere is removed.
bool CloseWritten(FileWriter& file, const std::string& path) {
  if (file.Close()) return true;
  unlink(path.c_str());
  errno = file.Error();
  return false;
}
}  // namespace

bool WriteFileDurably(const std::string& path, std::string_view text) {
  FileWriter file;
  if (!RewriteFile(file, path, text)) return false;
  if (file.Sync()) {
    if (DurableSyncHook hook = g_sync_hook.load()) hook(path);
    QueueStep("file-synced");
  }
  return CloseWritten(file, path);
}

bool WriteFileStarted(const std::string& path, std::string_view text) {
  FileWriter file;
  if (!RewriteFile(file, path, text)) return false;
  file.StartWriteback();
  return CloseWritten(file, path);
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
