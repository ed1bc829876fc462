// A lock file in a folder, taken by the folder's descriptor: the one loop
// every lock of the tree goes through (open or make the file, lock it, and
// make sure the folder still names the file that was locked).
//
// A run that ends removes its lock file while it still holds it; another
// that opened the file just before then locks a file the folder no longer
// names, which locks nothing. So a lock counts only once the folder is seen
// to name the very file locked, and a lost file is simply tried again.
#pragma once

#include <functional>

#include "common/unique_fd.h"

// The descriptor is still the file name in the open folder (the name is
// not followed).
bool StillNamed(int fd, int folder, const char* name);

// What one try at a lock file came to.
enum class LockTry {
  kHeld,    // the try holds the lock
  kBusy,    // another holds it
  kAgain,   // what stood there was no lock and was taken away: try again
  kFailed,  // it cannot be taken (errno says why)
};

// How often TakeLockFile tries before it gives up with kAgain.
inline constexpr int kLockTries = 3;

// Takes the lock file name of the open folder: each try (tryOnce) opens or
// makes it into *fd and locks it, or says why not. A held lock whose file
// the folder no longer names is tried again, as is kAgain. *fd keeps the
// last try's descriptor, whatever it came to (a busy lock's file tells who
// holds it). The last try's result; kAgain when every try had to be
// repeated.
LockTry TakeLockFile(int folder, const char* name, const std::function<LockTry(UniqueFd* fd)>& tryOnce, UniqueFd* fd);
