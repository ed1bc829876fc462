// CDir: a queue folder's path, its subfolders and files, and listings of
// the envelope files in a state.
#include "gateway/queue/dir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "common/fd_io.h"
#include "gateway/queue/envelope_state.h"

namespace {
// The filter belongs to one call: listings from different threads never
// share it, so no process-wide state or lock is needed.
bool PassesFilter(char filter, const char* name) {
  if (filter == '*') return IsWorkingState(name[0]);
  return name[0] == filter;
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
}  // namespace

void CDir::SetPath(const std::string& path) { path_ = path; }

bool CDir::Exists() { return Access(path_); }

bool CDir::Access(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string CDir::GetPath() const { return path_; }

// mkdir's own result is ignored because Exists decides: a folder that was already there counts as
// success, just like one made now.
bool CDir::CreateSubdir(const std::string& name) {
  path_ += "/";
  path_ += name;
  mkdir(path_.c_str(), 0777);
  return Exists();
}

// path_ moves only once the subfolder is found, so a false result leaves the object where it was.
bool CDir::EnterSubdir(const std::string& name) {
  std::string sub = path_ + "/" + name;
  if (!Access(sub)) return false;
  path_ = std::move(sub);
  return true;
}

// Cuts the last component: "queue/in" becomes "queue". Without a slash nothing changes and the
// result is false.
bool CDir::Parent() {
  const size_t slash = path_.rfind('/');
  if (slash == std::string::npos) return false;
  path_.erase(slash);
  return Exists();
}

bool CDir::Remove() { return unlink(path_.c_str()) == 0; }

std::string CDir::FilePath(const std::string& name) const { return path_ + "/" + name; }

bool CDir::FileExists(const std::string& name) { return access(FilePath(name).c_str(), F_OK) == 0; }

bool CDir::RemoveFile(const std::string& name) {
  const std::string path = FilePath(name);
  // A file that is already gone counts as removed, so repeating a removal succeeds.
  if (access(path.c_str(), F_OK) != 0) return true;
  return RetryInterrupted([&] { return unlink(path.c_str()); }) == 0;
}

bool CDir::Unlink(const std::string& full_path) {
  return RetryInterrupted([&] { return unlink(full_path.c_str()); }) == 0;
}

// Names are gathered first and then appended in the reverse of the folder's order, behind whatever
// the list already held, which does not count towards the maximum. With a maximum of 2 and a1, a2,
// a3 passing the filter in that order, the visit stops at a3 and the list gains a2, a1.
void CDir::List(const std::string& pattern, size_t maximum, std::vector<std::string>& list, bool full_path) {
  std::vector<std::string> admitted;
  Visit(pattern, [&](const std::string& name) {
    if (maximum != 0 && admitted.size() >= maximum) return false;
    admitted.push_back(name);
    return true;
  });
  for (auto it = admitted.rbegin(); it != admitted.rend(); ++it) {
    list.push_back(full_path ? FilePath(*it) : *it);
  }
}

bool CDir::Visit(const std::string& pattern, const std::function<bool(const std::string& name)>& visit) {
  // An empty pattern gives a NUL, which starts no entry's name, so nothing is visited.
  const char filter = pattern.empty() ? '\0' : pattern[0];
  std::unique_ptr<DIR, DirCloser> dir(opendir(path_.c_str()));
  if (!dir) return false;
  while (const dirent* entry = readdir(dir.get())) {
    if (PassesFilter(filter, entry->d_name) && !visit(entry->d_name)) return false;
  }
  return true;
}
