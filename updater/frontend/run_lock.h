// One updater at a time for each folder it writes into (the bases folder,
// the mirror folder of a mirror run): an exclusive flock, held until the
// run's end, on a lock file named for the folder's device and inode in
// orvalle's own lock folder, so that it holds whatever backup or temporary
// folders the runs name. The file goes with the lock; one a killed run
// left is taken by the next.
//
// The lock folder is one only orvalle's user can write ("/run/orvalle" for
// root, made with mode 0700 by the first run), and its files only that user
// can open: no other user can hold a lock there, however many folders the
// runs share with that user (the daemon's user reads the bases; a mirror
// may be another user's). The file holds the pid of the run that holds it.
#pragma once

#include <sys/types.h>

#include <string>

inline constexpr const char* kRootLockFolder = "/run/orvalle";

struct RunLock {
  bool held = false;  // this process holds the lock (it may have held it already)
  pid_t holder = 0;   // when not held: the run holding it, 0 when unknown
  std::string error;  // when not held and no run holds it: why no lock could be taken
};

// Takes the lock of the folder.
RunLock TakeRunLock(const std::string& folder);
// Removes the files of the locks this process holds, and ends the locks.
void ReleaseRunLocks();

// The lock folder of the user orvalle runs as: kRootLockFolder for root,
// else "/tmp/orvalle-<uid>".
std::string RunLockFolder();
