// Where the engine's temporary files live: the process's private folder and,
// for scanning processes, one subfolder per process that its parent removes.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>

// The private folder is made with mkdtemp (mode 0700) under the folder that
// ChooseTempBase gives, named "zumtmp.<pid>.XXXXXX" after the process that
// made it; that process removes it, with everything left in it, at exit.
//
// A scanning process may be killed in the middle of a scan (time-out, crash):
// nothing it would do at exit runs then. So each scanning process works in its
// own subfolder "p<pid>" of the private folder, and the process that forked it
// removes that subfolder once the child has ended, however it ended:
//
//   parent, before the first fork:  zumio::PrivateTempFolder();   (makes it)
//   child, right after fork():      zumio::EnterProcessTempFolder();
//   parent, after waitpid() reaped: zumio::RemoveProcessTempFolder(pid);
//   daemon start-up:                zumio::RemoveStaleTempFolders();
//
// Removal never follows a symbolic link: a link found in a folder is removed
// as a link. None of these functions throws. They are not thread-safe; call
// them from the thread that scans or forks.

namespace zumio {

// The private folder, made on first use; empty when it cannot be made.
const std::string& PrivateTempFolder();

// Whether this process made its private folder (a forked process shares the
// one its parent made, and must not remove it).
bool OwnsPrivateTempFolder();

// The folder this process makes temporary files in (GetTempPath): its own
// subfolder after EnterProcessTempFolder, else the private folder.
const std::string& CurrentTempFolder();

// The subfolder of process `pid` inside the private folder (it may not exist).
std::string ProcessTempFolder(pid_t pid);

// Called in a freshly forked scanning process before it scans: makes its
// subfolder "p<pid>" (mode 0700; a leftover of an earlier process with the
// same pid is removed first) and puts every later temporary file there.
// False when the folder cannot be made; the process then goes on in the
// private folder.
bool EnterProcessTempFolder();

// Called by the process that forked `pid`, once it has reaped it: removes the
// child's subfolder and everything in it. True when nothing of it is left.
bool RemoveProcessTempFolder(pid_t pid);

// Called once at start-up, before the first fork: removes the subfolders of
// the private folder whose process no longer exists, and the private folders
// beside it (same owner, "zumtmp.<pid>.*") whose maker no longer exists.
// Returns how many folders were removed.
int RemoveStaleTempFolders();

// Removes the folders "<prefix><pid>.XXXXXX" (the six characters mkdtemp
// gives) beside the private folders (same owner) whose maker no longer
// exists: what a process killed with SIGKILL left. Returns how many were
// removed.
int RemoveStaleFoldersNamed(const char* prefix);

// The same in the folder `base`, for folders a process makes elsewhere.
int RemoveStaleFoldersNamed(const char* prefix, const std::string& base);

// The same, for folders owned by any of `owners` (a folder the process made
// and handed to the user its children run as).
int RemoveStaleFoldersNamed(const char* prefix, const std::string& base, std::initializer_list<uid_t> owners);

}  // namespace zumio
