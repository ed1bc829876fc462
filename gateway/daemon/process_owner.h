#pragma once
// The process owner: during the start the daemon acts with the owner
// account's effective ids (and its supplementary groups), while the real ids
// stay those it was started with, so that it can switch back to write its pid
// file. Once that is written it gives up the start-up ids for good: a switch
// of ids holds for every thread of the process, so a daemon that could switch
// back would make every thread root meanwhile. What needs root later (binding
// a low port, removing the pid file) the privileged helper does.
#include <sys/types.h>

#include <string>

struct ProcessOwner {
  bool change_off = false;  // "--no-change-owner"
  uid_t real_uid = 0;
  gid_t real_gid = 0;
  uid_t owner_uid = 0;
  gid_t owner_gid = 0;
  std::string owner_name;
};

// The owner state of this process.
ProcessOwner& Owner();

// umask 0; looks the user up, saves the ids, takes the owner's supplementary
// groups (when privileged) and effective group and user. 0, or -1.
int ChangeOwner(const std::string& user);
// Effective ids := real ids (0, or -1); nothing when the owner change is off.
int SwitchToRealIds();
// Effective ids := the owner's (0, or -1); nothing when the owner change is off.
int SwitchToOwnerIds();
// Real, effective and saved ids := the owner's, for good, checked by trying
// to get root back (0, or -1); nothing when the owner change is off. The
// switches above then stay on the owner's ids.
int DropStartIdsForGood();
