// Durable copies and moves of the file transactions.
#include "updater/transaction/durable_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "common/file_writer.h"
#include "common/unique_fd.h"
#include "updater/model/no_follow.h"

namespace {

constexpr mode_t kNewFileMode = 0644;
constexpr char kSetListName[] = "zeb.set";
constexpr mode_t kExecuteBits = 0111;
// Never writable by all, whatever a sibling allows.
constexpr mode_t kReadWriteBits = 0664;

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

FileAttributes AttributesOf(const struct stat& st) { return {st.st_mode & 07777, st.st_uid, st.st_gid}; }

FileAttributes InstallAttributes(const STRING& folder, const STRING& name, const STRING& source) {
  struct stat st {};
  if (StatNoFollow(folder + name, &st) && S_ISREG(st.st_mode)) return AttributesOf(st);
  const mode_t execute = StatNoFollow(source, &st) ? st.st_mode & kExecuteBits : 0;
  // The set list is read by whoever loads the bases: a new file is made
  // readable as it is. Without one, the sibling is chosen by name, so that
  // every new file of one run, and of every run, follows the same one.
  const UniqueFd dir = OpenFolder(FolderOrDot(folder));
  std::string sibling;
  struct stat siblingStat {};
  if (dir.ok() && ::fstatat(dir.get(), kSetListName, &siblingStat, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(siblingStat.st_mode)) {
    sibling = kSetListName;
  } else if (dir.ok()) {
    ForEachEntry(dir.get(), [&](const char* entry) {
      struct stat est {};
      if (entry[0] == '.' || (!sibling.empty() && sibling <= entry)) return true;
      if (::fstatat(dir.get(), entry, &est, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(est.st_mode)) return true;
      sibling = entry;
      siblingStat = est;
      return true;
    });
  }
  if (sibling.empty()) return FileAttributes(kNewFileMode | execute);
  return {(siblingStat.st_mode & kReadWriteBits) | execute, siblingStat.st_uid, siblingStat.st_gid};
}

bool GiveAttributes(int fd, const FileAttributes& attributes) {
  // Only root gives a file away; a run as another user writes its own files,
  // as it always did.
  if (::geteuid() == 0 &&
      (attributes.owner != FileAttributes::kKeepOwner || attributes.group != FileAttributes::kKeepGroup)) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if ((st.st_uid != attributes.owner || st.st_gid != attributes.group) &&
        ::fchown(fd, attributes.owner, attributes.group) != 0)
      return false;
  }
  // After the owner: a change of owner clears set-id bits, and the mode is
  // set last without them anyway.
  return ::fchmod(fd, attributes.mode & kCopyModeBits) == 0;
}

bool PathExists(const STRING& path) {
  struct stat st {};
  return StatNoFollow(path, &st) || errno != ENOENT;
}

bool SyncFolder(const STRING& folder) {
  const UniqueFd fd = OpenFolder(FolderOrDot(folder));
  return fd.ok() && ::fsync(fd.get()) == 0;
}

bool InstallCopy(const STRING& source, const STRING& folder, const STRING& name, const FileAttributes& attributes) {
  const UniqueFd in = OpenNoFollow(source, O_RDONLY);
  struct stat st {};
  if (!in.ok() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const UniqueFd dir = OpenFolder(FolderOrDot(folder));
  std::string temp;
  FileWriter out(dir.ok() ? CreateTemporaryIn(dir.get(), kInstallTemporaryPrefix, &temp) : UniqueFd());
  if (!out.is_open()) return false;
  TransactionStep("install-temp-created");
  bool ok = out.CopyFrom(in.get()) >= 0 && out.Flush();
  if (ok) TransactionStep("install-temp-written");
  // Made as root from a file another user may have put there: the copy never
  // carries set-user, set-group or sticky bits, which would make that user's
  // program run as root.
  ok = ok && GiveAttributes(out.fd(), attributes) && out.Sync();
  if (ok) TransactionStep("install-temp-synced");
  ok = out.Close() && ok;
  ok = ok && ::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) == 0;
  if (!ok) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return false;
  }
  TransactionStep("install-renamed");
  ::fsync(dir.get());
  TransactionStep("install-synced");
  return true;
}

bool MoveOver(const STRING& from, const STRING& folder, const STRING& name) {
  const PathEntry source = OpenEntry(from);
  const UniqueFd dir = OpenFolder(FolderOrDot(folder));
  if (!source.ok() || !dir.ok()) return false;
  if (::renameat(source.folder.get(), source.name.c_str(), dir.get(), name.c_str()) == 0) {
    TransactionStep("move-renamed");
    ::fsync(dir.get());
    TransactionStep("move-synced");
    return true;
  }
  if (errno != EXDEV) return false;
  struct stat st {};
  if (::fstatat(source.folder.get(), source.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!InstallCopy(from, folder, name, AttributesOf(st))) return false;
  ::unlinkat(source.folder.get(), source.name.c_str(), 0);
  return true;
}

STRING FolderPart(const STRING& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? STRING() : STRING(path.substr(0, slash + 1));
}

STRING NamePart(const STRING& path) { return STRING(path.substr(FolderPart(path).size())); }

void RemoveLeftoverTemporaries(const STRING& folder, const STRING& prefix) {
  constexpr size_t kRandomPart = 6;
  const UniqueFd dir = OpenFolder(FolderOrDot(folder));
  if (!dir.ok()) return;
  ForEachEntry(dir.get(), [&](const char* entry) {
    const std::string name = entry;
    if (name.size() != prefix.size() + kRandomPart || name.compare(0, prefix.size(), prefix) != 0) return true;
    struct stat st {};
    if (::fstatat(dir.get(), entry, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      ::unlinkat(dir.get(), entry, 0);
    return true;
  });
}
