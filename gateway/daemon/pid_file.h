#pragma once
// The pid file: written with the real (start-up) ids, holding the daemon's
// pid as decimal text without a line end. It is created exclusively and never
// through a symbolic link, so an existing file is never overwritten. The
// daemon holds an exclusive lock (flock) on it for its whole life, which the
// kernel drops however it ends: a file nobody holds that names no running
// vestra was left by a daemon that was killed, and a start removes it.
#include <string>

enum class PidFileState {
  kNone,      // there is no pid file
  kRunning,   // a running vestra holds or is named by it: the start stops (41)
  kRemoved,   // it was stale and is removed; the reason is said
  kUnusable,  // something else under its name (a link, a folder): left as it is (41)
};

// The daemon's pid, stored by WritePidFile (or set from getpid()).
int& DaemonPid();

// Looks at an existing pid file with the real ids: kRemoved (`why` says
// what made it stale: "it names no process", "process N is not running",
// "process N is not a vestra") once it is removed.
PidFileState ClearStalePidFile(std::string& why);
// 0, or -1 (the file exists, cannot be created or written). The file stays
// locked while this process runs (or until RemovePidFile).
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
