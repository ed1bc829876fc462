// One updater at a time for each folder it writes into (the bases folder,
// the mirror folder of a mirror run): an exclusive flock, held until the
// run's end, on a lock file named for the folder's device and inode in
// orvalle's own lock folder, so that it holds whatever backup or temporary
// folders the runs name. The file goes with the lock; one a killed run
// left is taken by the next.
//
// The lock folder is one only orvalle's user can make and write, and its
// files only that user can open: no other user can hold a lock there, or
// keep the runs from making one, however many folders the runs share with
// that user (the daemon's user reads the bases). For root it is
// "/run/orvalle" (made with mode 0700 by the first run); a run as another
// user keeps its locks in kBasesLockFolder in the bases folder it updates,
// which must then lie in folders only that user (or root) may change:
// every run of that user over those bases meets the same lock, whatever
// reserve (-b) or temporary folder it names, and no other user can make the
// folder first (a folder in /tmp anyone could). The file holds the pid of
// the run that holds it.
#pragma once

#include <sys/types.h>

#include <string>

inline constexpr const char* kRootLockFolder = "/run/orvalle";
inline constexpr const char* kBasesLockFolder = ".orvalle-locks";

struct RunLock {
  bool held = false;  // this process holds the lock (it may have held it already)
  pid_t holder = 0;   // when not held: the run holding it, 0 when unknown
  std::string error;  // when not held and no run holds it: why no lock could be taken
};

// Takes the lock of the folder in the lock folder locks (RunLockFolder).
RunLock TakeRunLock(const std::string& folder, const std::string& locks);
// True when this process holds the lock of the folder (by its device and
// inode, whatever path names it).
bool HoldsRunLock(const std::string& folder);
// Removes the files of the locks this process holds, and ends the locks.
void ReleaseRunLocks();

// The lock folder of the user orvalle runs as: kRootLockFolder for root,
// else kBasesLockFolder in the bases folder.
std::string RunLockFolder(const std::string& bases);
