// Marking and removing the updater's own temporary folders.
#include "updater/frontend/temp_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>

#include "updater/frontend/text_file.h"
#include "updater/frontend/updater_config.h"
#include "common/fd_io.h"
#include "common/unique_fd.h"

namespace {

constexpr size_t kRandomPart = 6;
constexpr time_t kUnmarkedGraceSeconds = 600;

// The start time of the process in clock ticks since boot (field 22 of its
// stat line); empty when the process does not exist. A pid taken again by a
// new process shows another start time.
std::string StartTime(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return std::string();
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
bool YoungFolder(const std::string& folder) {
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && ::time(nullptr) - st.st_mtime < kUnmarkedGraceSeconds;
}

bool RecordedProcessAlive(const std::string& folder) {
  std::optional<std::string> text = ReadWholeFile(folder + kRunFolderOwnerFile);
  std::istringstream fields(text.value_or(std::string()));
  long pid = 0;
  std::string started;
  if (!(fields >> pid >> started) || pid <= 0) return YoungFolder(folder);
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  const std::string now = StartTime(static_cast<pid_t>(pid));
  return now.empty() || now == started;
}

}  // namespace

void MarkRunFolder(const std::string& folder) {
  const std::string text = std::to_string(::getpid()) + " " + StartTime(::getpid()) + "\n";
  UniqueFd fd(
      ::open((folder + kRunFolderOwnerFile).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() >= 0) WriteAll(fd.get(), text.data(), text.size());
}

void RemoveDeadRunFolders(const std::string& base) {
  DIR* dir = ::opendir(base.c_str());
  if (dir == nullptr) return;
  const std::string prefix = kRunFolderPrefix;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() != prefix.size() + kRandomPart || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string path = base + "/" + name;
    struct stat st {};
    // Only real folders of this user: never a link out of TMP, never
    // another user's folder.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (RecordedProcessAlive(path + "/")) continue;
    RemoveDirRecursive(path);
    ::rmdir(path.c_str());
  }
  ::closedir(dir);
}
