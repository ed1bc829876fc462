// Durable copies and moves of the file transactions.
#include "updater/transaction/durable_install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "common/fd_io.h"
#include "common/unique_fd.h"

namespace {

constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kExecuteBits = 0111;

std::atomic<TransactionStepHook> g_hook{nullptr};
std::atomic<TransactionFaultHook> g_faultHook{nullptr};

// A folder given as a path that ends with "/", or "." when it names none.
STRING FolderOrDot(const STRING& folder) { return folder.empty() ? STRING(".") : folder; }

}  // namespace

void SetTransactionStepHook(TransactionStepHook hook) { g_hook.store(hook); }

void TransactionStep(const char* step) {
  if (TransactionStepHook hook = g_hook.load()) hook(step);
}

void SetTransactionFaultHook(TransactionFaultHook hook) { g_faultHook.store(hook); }

bool TransactionFault(const char* point) {
  const TransactionFaultHook hook = g_faultHook.load();
  return hook != nullptr && hook(point);
}

mode_t InstallMode(const STRING& replaced, const STRING& source) {
  struct stat st {};
  if (::stat(replaced.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  if (::stat(source.c_str(), &st) == 0) return kNewFileMode | (st.st_mode & kExecuteBits);
  return kNewFileMode;
}

bool PathExists(const STRING& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool SyncFolder(const STRING& folder) {
  UniqueFd fd(::open(FolderOrDot(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

bool InstallCopy(const STRING& source, const STRING& folder, const STRING& name, mode_t mode) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  STRING temp = folder + kInstallTemporaryPrefix + "XXXXXX";
  UniqueFd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (out.get() < 0) return false;
  TransactionStep("install-temp-created");
  bool ok = CopyAll(in.get(), out.get()) >= 0;
  if (ok) TransactionStep("install-temp-written");
  ok = ok && ::fchmod(out.get(), mode) == 0 && ::fsync(out.get()) == 0;
  if (ok) TransactionStep("install-temp-synced");
  ok = ::close(out.release()) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), (folder + name).c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  TransactionStep("install-renamed");
  SyncFolder(folder);
  TransactionStep("install-synced");
  return true;
}

bool MoveOver(const STRING& from, const STRING& folder, const STRING& name) {
  if (::rename(from.c_str(), (folder + name).c_str()) == 0) {
    TransactionStep("move-renamed");
    SyncFolder(folder);
    TransactionStep("move-synced");
    return true;
  }
  if (errno != EXDEV) return false;
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return false;
  if (!InstallCopy(from, folder, name, st.st_mode & 07777)) return false;
  ::unlink(from.c_str());
  return true;
}

STRING FolderPart(const STRING& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? STRING() : STRING(path.substr(0, slash + 1));
}

STRING NamePart(const STRING& path) { return STRING(path.substr(FolderPart(path).size())); }

void RemoveLeftoverTemporaries(const STRING& folder, const STRING& prefix) {
  constexpr size_t kRandomPart = 6;
  DIR* dir = ::opendir(FolderOrDot(folder).c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() != prefix.size() + kRandomPart || name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat st {};
    const STRING path = folder + name;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  }
  ::closedir(dir);
}
