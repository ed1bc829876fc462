// The engine's private temporary folder, the per-process subfolders of the
// scanning processes, and the removal of those whose process is gone.
#include "engine/core/file/process_temp_folder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/folder_walk.h"
#include "engine/core/file/file_layer.h"

namespace zumio {
namespace {

constexpr char kPrivatePrefix[] = "zumtmp.";
constexpr char kProcessPrefix = 'p';
// Modules make no folders; anything deeper than this was not made by us.
constexpr int kMaxRemoveDepth = 8;
constexpr size_t kMkdtempSuffix = 6;

bool ProcessAlive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Reads the decimal pid that starts `text`; the character after it must be
// `end`. 0 when there is none.
pid_t PidAt(const char* text, char end) {
  char* after = nullptr;
  errno = 0;
  const long value = std::strtol(text, &after, 10);
  if (errno != 0 || after == text || *after != end || value <= 0 || value > INT32_MAX) return 0;
  return static_cast<pid_t>(value);
}

// Removes `name` in the folder `parent`: a folder with its content, anything
// else (a link too) as it is.
bool RemoveAt(int parent, const char* name, int depth) {
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  const UniqueFd folder = OpenFolderAt(parent, name);
  if (!folder.ok()) return false;
  bool ok = depth < kMaxRemoveDepth;
  const bool listed = ok && ForEachEntry(folder.get(), [&](const char* entry) {
                        ok = RemoveAt(folder.get(), entry, depth + 1);
                        return ok;
                      });
  return listed && ok && (::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT);
}

bool RemoveTree(const std::string& path) {
  if (path.empty()) return false;
  return RemoveAt(AT_FDCWD, path.c_str(), 0);
}

// A folder entry of one of `owners`, not followed if it is a link.
bool FolderOf(int parent, const char* name, std::initializer_list<uid_t> owners) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return false;
  return std::find(owners.begin(), owners.end(), st.st_uid) != owners.end();
}

// A folder entry made by this user, not followed if it is a link.
bool OwnFolder(int parent, const char* name) { return FolderOf(parent, name, {::geteuid()}); }

// The random end mkdtemp gives a name: exactly six letters or digits.
bool MkdtempSuffix(const char* text) {
  size_t length = 0;
  for (; text[length] != '\0'; ++length) {
    if (length == kMkdtempSuffix || !std::isalnum(static_cast<unsigned char>(text[length]))) return false;
  }
  return length == kMkdtempSuffix;
}

// Calls `remove_if_dead(name)` for each entry of `path`; counts the removals.
template <typename Fn>
int SweepFolder(const std::string& path, Fn&& remove_if_dead) {
  const UniqueFd folder = OpenFolderAt(AT_FDCWD, path.c_str());
  if (!folder.ok()) return 0;
  int removed = 0;
  ForEachEntry(folder.get(), [&](const char* name) {
    if (remove_if_dead(folder.get(), name)) ++removed;
    return true;
  });
  return removed;
}

// The private folder and the process's own subfolder. Made after the
// temporary-file manager, so at exit it goes first: the manager's files are
// removed before the folders are.
class TempFolders {
 public:
  TempFolders() {
    std::string pattern = std::string(ChooseTempBase()) + "/" + kPrivatePrefix + std::to_string(::getpid()) + ".XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {
      private_ = pattern;
      private_owner_ = ::getpid();
    }
  }
  ~TempFolders() {
    const pid_t self = ::getpid();
    if (self == private_owner_) {
      TempFileManager().Clear();
      RemoveTree(private_);
    } else if (self == own_owner_) {
      TempFileManager().Clear();
      RemoveTree(own_);
    }
  }
  TempFolders(const TempFolders&) = delete;
  TempFolders& operator=(const TempFolders&) = delete;

  const std::string& private_folder() const { return private_; }
  bool owns_private() const { return !private_.empty() && private_owner_ == ::getpid(); }
  const std::string& current() const { return own_owner_ == ::getpid() && !own_.empty() ? own_ : private_; }
  void enter(std::string folder) {
    own_ = std::move(folder);
    own_owner_ = ::getpid();
  }

 private:
  std::string private_;
  pid_t private_owner_ = 0;
  std::string own_;
  pid_t own_owner_ = 0;
};

TempFolders& Folders() {
  TempFileManager();  // made first, so it outlives the folders
  static TempFolders folders;
  return folders;
}

}  // namespace

const std::string& PrivateTempFolder() { return Folders().private_folder(); }

bool OwnsPrivateTempFolder() { return Folders().owns_private(); }

const std::string& CurrentTempFolder() { return Folders().current(); }

std::string ProcessTempFolder(pid_t pid) {
  const std::string& base = PrivateTempFolder();
  if (base.empty() || pid <= 0) return {};
  return base + "/" + kProcessPrefix + std::to_string(pid);
}

bool EnterProcessTempFolder() {
  const std::string folder = ProcessTempFolder(::getpid());
  if (folder.empty()) return false;
  if (::mkdir(folder.c_str(), 0700) != 0) {
    // A process of the same pid that was killed before its parent cleaned up.
    if (errno != EEXIST || !RemoveTree(folder) || ::mkdir(folder.c_str(), 0700) != 0) return false;
  }
  Folders().enter(folder);
  return true;
}

bool RemoveProcessTempFolder(pid_t pid) {
  const std::string folder = ProcessTempFolder(pid);
  return !folder.empty() && RemoveTree(folder);
}

int RemoveStaleTempFolders() {
  const std::string& own = PrivateTempFolder();
  int removed = 0;
  if (!own.empty()) {
    removed += SweepFolder(own, [](int parent, const char* name) {
      if (name[0] != kProcessPrefix) return false;
      const pid_t pid = PidAt(name + 1, '\0');
      return pid != 0 && !ProcessAlive(pid) && OwnFolder(parent, name) && RemoveAt(parent, name, 0);
    });
  }
  return removed + RemoveStaleFoldersNamed(kPrivatePrefix);
}

int RemoveStaleFoldersNamed(const char* prefix) { return RemoveStaleFoldersNamed(prefix, ChooseTempBase()); }

int RemoveStaleFoldersNamed(const char* prefix, const std::string& base) {
  return RemoveStaleFoldersNamed(prefix, base, {::geteuid()});
}

int RemoveStaleFoldersNamed(const char* prefix, const std::string& base, std::initializer_list<uid_t> owners) {
  const size_t length = std::strlen(prefix);
  return SweepFolder(base, [prefix, length, owners](int parent, const char* name) {
    if (std::strncmp(name, prefix, length) != 0) return false;
    const pid_t pid = PidAt(name + length, '.');
    if (pid == 0 || !MkdtempSuffix(std::strchr(name + length, '.') + 1)) return false;
    return !ProcessAlive(pid) && FolderOf(parent, name, owners) && RemoveAt(parent, name, 0);
  });
}

}  // namespace zumio
