// Durable copies and moves of the file transactions.
#include "updater/transfer/durable_install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "updater/model/fd_io.h"

namespace {

constexpr size_t kCopyBlock = 65536;
constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kExecuteBits = 0111;

// Null until SetTransactionStepHook stores a hook; until then TransactionStep does nothing.
std::atomic<TransactionStepHook> g_hook{nullptr};

// Folder of a path that ends with "/" (or "." when it names none).
STRING FolderOf(const STRING& folder) { return folder.empty() ? STRING(".") : folder; }

// Copies every byte of source into fd; false on a read or write error.
bool CopyBytes(int source, int fd) {
  std::unique_ptr<char[]> block(new char[kCopyBlock]);
  for (;;) {
    ssize_t n = ReadSome(source, block.get(), kCopyBlock);
    if (n < 0) return false;
    if (n == 0) return true;
    if (!WriteAll(fd, block.get(), static_cast<size_t>(n))) return false;
  }
}

}  // namespace

void SetTransactionStepHook(TransactionStepHook hook) { g_hook.store(hook); }

void TransactionStep(const char* step) {
  // The pointer is loaded once and kept, so a hook cleared by another thread between the test and
  // the call cannot lead to a call through null.
  if (TransactionStepHook hook = g_hook.load()) hook(step);
}

// A regular file at replaced passes on its own permission bits, setuid, setgid and sticky
// included. Otherwise the result is 0644 plus the execute bits of source: a source of 0700 gives
// 0744.
mode_t InstallMode(const STRING& replaced, const STRING& source) {
  struct stat st {};
  if (::stat(replaced.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  if (::stat(source.c_str(), &st) == 0) return kNewFileMode | (st.st_mode & kExecuteBits);
  return kNewFileMode;
}

bool PathExists(const STRING& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link whose target is gone still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// Flushes the folder's entries: a rename is sure to outlast a power loss only once the folder
// holding the name is on disk too.
bool SyncFolder(const STRING& folder) {
  FdCloser fd{::open(FolderOf(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  return fd.fd >= 0 && ::fsync(fd.fd) == 0;
}

// The copy grows under a temporary name in the target folder itself, so the final rename stays on
// one file system and swaps the file in one step: readers see the old file or the whole new one.
// The folder is joined to the names as it is, so it must end with "/" or be empty.
bool InstallCopy(const STRING& source, const STRING& folder, const STRING& name, mode_t mode) {
  FdCloser in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st {};
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  STRING temp = folder + kInstallTemporaryPrefix + "XXXXXX";
  FdCloser out{::mkostemp(temp.data(), O_CLOEXEC)};
  if (out.fd < 0) return false;
  TransactionStep("install-temp-created");
  bool ok = CopyBytes(in.fd, out.fd);
  if (ok) TransactionStep("install-temp-written");
  // mkostemp makes the file with mode 0600, hence the fchmod. The bytes are flushed before the
  // rename; otherwise a crash could leave the final name on a file whose content never reached the
  // disk.
  ok = ok && ::fchmod(out.fd, mode) == 0 && ::fsync(out.fd) == 0;
  if (ok) TransactionStep("install-temp-synced");
  // close stands before ok in the expression so that it runs after an earlier failure as well; an
  // error it reports also stops the rename.
  ok = ::close(out.Release()) == 0 && ok;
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
  // EXDEV means the two paths lie on different file systems, where rename cannot work. The file is
  // then copied with its mode, and the old one is unlinked only after the copy is in place.
  if (errno != EXDEV) return false;
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return false;
  if (!InstallCopy(from, folder, name, st.st_mode & 07777)) return false;
  ::unlink(from.c_str());
  return true;
}

// Keeps the slash, so FolderPart and NamePart joined give the path again: "a/b.txt" splits into
// "a/" and "b.txt", and "b.txt" into "" and "b.txt".
STRING FolderPart(const STRING& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? STRING() : STRING(path.substr(0, slash + 1));
}

STRING NamePart(const STRING& path) { return STRING(path.substr(FolderPart(path).size())); }

void RemoveLeftoverTemporaries(const STRING& folder, const STRING& prefix) {
  constexpr size_t kRandomPart = 6;
  DIR* dir = ::opendir(FolderOf(folder).c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // Only names of exactly the prefix plus six characters match, the form mkostemp gives to a
    // template ending in "XXXXXX".
    if (name.size() != prefix.size() + kRandomPart || name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat st {};
    const STRING path = folder + name;
    // Links and folders that happen to match the pattern are left alone.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  }
  ::closedir(dir);
}
