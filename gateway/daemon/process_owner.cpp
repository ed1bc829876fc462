// The switch to the owner account's ids at the start, and the final drop of
// the start-up ids.
#include "gateway/daemon/process_owner.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

ProcessOwner& Owner() {
  static ProcessOwner owner;
  return owner;
}

namespace {
int SetEffective(gid_t gid, uid_t uid) {
  errno = 0;
  if (setegid(gid) != 0 || errno == EPERM) return -1;
  if (seteuid(uid) != 0 || errno == EPERM) return -1;
  return 0;
}
}  // namespace

int ChangeOwner(const std::string& user) {
  umask(0);
  errno = 0;
  const passwd* entry = getpwnam(user.c_str());
  if (!entry || errno == ENOMEM) return -1;
  ProcessOwner& owner = Owner();
  owner.real_uid = getuid();
  owner.real_gid = getgid();
  owner.owner_uid = entry->pw_uid;
  owner.owner_gid = entry->pw_gid;
  owner.owner_name = user;
  // The owner's groups, not root's: otherwise the daemon would keep every
  // group of the account that started it while it acts as the owner.
  if (geteuid() == 0 && initgroups(user.c_str(), entry->pw_gid) != 0) return -1;
  return SetEffective(owner.owner_gid, owner.owner_uid);
}

int SwitchToRealIds() {
  const ProcessOwner& owner = Owner();
  if (owner.change_off) return 0;
  // The user first: only a privileged effective user may change the group.
  errno = 0;
  if (seteuid(owner.real_uid) != 0 || errno == EPERM) return -1;
  if (setegid(owner.real_gid) != 0 || errno == EPERM) return -1;
  return 0;
}

int SwitchToOwnerIds() {
  const ProcessOwner& owner = Owner();
  if (owner.change_off) return 0;
  return SetEffective(owner.owner_gid, owner.owner_uid);
}

int DropStartIdsForGood() {
  ProcessOwner& owner = Owner();
  if (owner.change_off) return 0;
  // Only a privileged effective user may set every id of the group.
  if (SwitchToRealIds() != 0 && getuid() != owner.owner_uid) return -1;
  if (setresgid(owner.owner_gid, owner.owner_gid, owner.owner_gid) != 0) return -1;
  if (setresuid(owner.owner_uid, owner.owner_uid, owner.owner_uid) != 0) return -1;
  // Proof, not hope: a process that can become root again has not dropped.
  if (owner.owner_uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) return -1;
  owner.real_uid = owner.owner_uid;
  owner.real_gid = owner.owner_gid;
  return 0;
}
