// Marking and removing the updater's own temporary folders.
#include "updater/frontend/temp_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <sstream>

#include "common/fd_io.h"
#include "common/file_read.h"
#include "common/unique_fd.h"
#include "updater/model/no_follow.h"

namespace {

constexpr size_t kRandomPart = 6;
constexpr time_t kUnmarkedGraceSeconds = 600;

// The start time of the process in clock ticks since boot (field 22 of its
// stat line); empty when the process does not exist. A pid taken again by a
// new process shows another start time.
std::string StartTime(pid_t pid) {
  std::string line;
  if (!ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", line, 4096)) return std::string();
  const size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return std::string();
  std::istringstream fields(line.substr(name_end + 1));
  std::string field;
  // Fields from the third on: state is field 3, the start time field 22.
  for (int n = 3; n <= 22 && fields >> field; ++n) {
    if (n == 22) return field;
  }
  return std::string();
}

// A folder without a readable record was made by a run that died before it
// wrote one (its maker writes it right after making the folder), unless it
// is that young.
bool YoungFolder(const struct stat& st) { return ::time(nullptr) - st.st_mtime < kUnmarkedGraceSeconds; }

// The record of the open run folder, read without following a link.
std::string RunRecord(int folder) {
  UniqueFd fd = OpenFileAt(folder, kRunFolderOwnerFile, O_RDONLY);
  std::string text;
  char block[64];
  for (ssize_t n; fd.ok() && text.size() < sizeof block && (n = ReadSome(fd.get(), block, sizeof block)) > 0;)
    text.append(block, static_cast<size_t>(n));
  return text;
}

bool RecordedProcessAlive(int folder, const struct stat& st) {
  std::istringstream fields(RunRecord(folder));
  long pid = 0;
  std::string started;
  if (!(fields >> pid >> started) || pid <= 0) return YoungFolder(st);
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  const std::string now = StartTime(static_cast<pid_t>(pid));
  return now.empty() || now == started;
}

}  // namespace

void MarkRunFolder(const std::string& folder) {
  const std::string text = std::to_string(::getpid()) + " " + StartTime(::getpid()) + "\n";
  UniqueFd fd = OpenNoFollow(folder + kRunFolderOwnerFile, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd.get() >= 0) WriteAll(fd.get(), text.data(), text.size());
}

void RemoveDeadRunFolders(const std::string& base) {
  UniqueFd baseFd = OpenFolder(base);
  DIR* dir = baseFd.ok() ? ::fdopendir(baseFd.get()) : nullptr;
  if (dir == nullptr) return;
  baseFd.release();
  const std::string prefix = kRunFolderPrefix;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() != prefix.size() + kRandomPart || name.compare(0, prefix.size(), prefix) != 0) continue;
    // Only real folders of this user, opened without following a link and
    // emptied through that descriptor: never a link out of TMP, never
    // another user's folder, also when one is put in its place meanwhile.
    const UniqueFd folder = OpenFolderAt(::dirfd(dir), entry->d_name);
    struct stat st {};
    if (!folder.ok() || ::fstat(folder.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (RecordedProcessAlive(folder.get(), st)) continue;
    EmptyFolder(folder.get());
    ::unlinkat(::dirfd(dir), entry->d_name, AT_REMOVEDIR);
  }
  ::closedir(dir);
}
