// The drop of every privilege and inherited descriptor in a new engine
// process.
#include "engine/service/process/privileges.h"

#include <dirent.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

bool DropPrivileges(const EngineProcessUser& user) {
  if (user.keep_root) return true;
  if (user.uid == 0) return false;
  // A daemon that switched only its effective ids gets root back for the
  // moment it needs to clear its groups; it loses it for good below.
  uid_t real = 0, effective = 0, saved = 0;
  ::getresuid(&real, &effective, &saved);
  const bool can_be_root = effective == 0 || real == 0 || saved == 0;
  if (can_be_root) {
    if (effective != 0 && ::seteuid(0) != 0) return false;
    if (::setgroups(0, nullptr) != 0) return false;
  }
  if (::setresgid(user.gid, user.gid, user.gid) != 0) return false;
  if (::setresuid(user.uid, user.uid, user.uid) != 0) return false;
  // Proof, not hope: a process that can become root again has not dropped.
  if (::setuid(0) == 0 || ::seteuid(0) == 0) return false;
  gid_t groups[1];
  return !can_be_root || ::getgroups(0, groups) == 0;
}

void CloseInheritedDescriptors(std::initializer_list<int> keep) {
  std::vector<int> open;
  if (DIR* dir = ::opendir("/proc/self/fd"); dir != nullptr) {
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
      const int fd = std::atoi(entry->d_name);
      if (entry->d_name[0] == '.' || fd == own) continue;
      open.push_back(fd);
    }
    ::closedir(dir);
  }
  for (int fd : open) {
    if (fd <= 2 || std::find(keep.begin(), keep.end(), fd) != keep.end()) continue;
    ::close(fd);
  }
}
