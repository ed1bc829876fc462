#pragma once
// The pid file and the start lock. The pid file is written with the real
// (start-up) ids, holding the daemon's pid as decimal text without a line
// end, mode 0644 so that scripts read it. It is created exclusively and
// never through a symbolic link, so an existing file is never overwritten,
// and it carries no lock: every user may open it, so a lock on it would let
// any of them keep the daemon from starting again.
//
// What tells a running daemon is the start lock: an exclusive flock on
// "vestra.lock" in the folder "<pid file>.lock" (mode 0700, the starting
// user's), which only the users that start the daemon can open. The daemon
// holds it for its whole life and the kernel drops it however it ends; a
// start that cannot have it stops with 41. With it held no daemon runs for
// the pid file, so any pid file there is stale, whatever process it names
// (one killed, another program, or a daemon that never took this lock), and
// is removed: a process running under that pid never stops the start.
//
// The pid file's folder decides where root writes and what it removes: it
// must be root's or the starting user's and writable by no other user, and
// every folder above it must be so too, or sticky (as /tmp). It is reached
// once, along its real path one folder at a time without following a link,
// and everything in it is named relative to that descriptor, which the
// daemon (and its privileged helper) keeps.
#include <string>

enum class PidFileState {
  kNone,      // there is no pid file
  kRemoved,   // it was stale and is removed; the reason is said
  kUnusable,  // something else under its name (a link, a folder): left as it is (41)
};

enum class StartLockState {
  kTaken,     // this process holds the start lock now
  kHeld,      // another process holds it: a daemon runs (41)
  kUnusable,  // it cannot be made or opened, or its folder is not the
              // starting user's alone (42; `why` says which)
};

// The folder of the start lock for a pid file, and the lock file in it.
std::string StartLockFolder(const std::string& pid_file);
// The open folder of the pid file once TakeStartLock reached it (-1
// before), and the pid file's name in it.
int PidFolderDescriptor();
const std::string& PidFileName();
inline constexpr char kStartLockName[] = "vestra.lock";

// Takes the start lock of the pid file with the real ids, making its folder
// when missing, once the pid file's folder is reached and found to be no
// other user's (kUnusable with `why` when it is). The lock stays while this process or a child forked from it
// holds the descriptor (StartLockDescriptor); `why` says what failed.
StartLockState TakeStartLock(std::string& why);
// The descriptor that holds the start lock, -1 when none is held: detaching
// keeps it open.
int StartLockDescriptor();

// The daemon's pid, stored by WritePidFile (or set from getpid()).
int& DaemonPid();

// Removes an existing pid file with the real ids, the start lock held:
// kRemoved once it is removed, `why` saying what it named ("it names no
// process", "process N is not running", "process N is not a vestra",
// "process N holds no start lock").
PidFileState ClearStalePidFile(std::string& why);
// 0, or -1 (the file exists, cannot be created or written).
int WritePidFile();
// Unlinks the pid file: through the privileged helper once the daemon has
// given up root, else with the real ids; -1 when the ids cannot switch or the
// helper cannot remove it.
int RemovePidFile();
// RemovePidFile unless there is no pid file; a failure is reported on
// standard error (no-daemon) or in the trace file path.
void RemovePidFileAtExit();
// Writes text into the trace file path (created, mode 0666), from its start
// (truncate: the file is emptied first). Where messages go once the daemon
// has no standard error.
void WriteToTracePath(const char* text, bool truncate);
