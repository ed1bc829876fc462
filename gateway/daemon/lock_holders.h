#pragma once
// Who holds a lock on a file, as the kernel's table of locks (/proc/locks)
// names them: a lock that only other users' processes hold is none of ours.
#include <sys/types.h>

#include <string_view>

// The effective uid of a running process, or false.
using UidOfProcess = bool (*)(pid_t pid, uid_t* uid);
bool EffectiveUidOf(pid_t pid, uid_t* uid);

// Whether the table `locks` (the text of /proc/locks) lists holders of a
// lock on the file (device, inode) and every one of them runs, by `uid_of`,
// as a user other than `uid` and root. False where none is listed, or where
// one's user cannot be told (a process gone, a table line that does not
// parse): a holder not known to be a stranger is taken for a daemon of ours.
bool HeldOnlyByStrangers(std::string_view locks, dev_t device, ino_t inode, uid_t uid, UidOfProcess uid_of);

// The same over the running system.
bool LockHeldOnlyByStrangers(dev_t device, ino_t inode, uid_t uid);
