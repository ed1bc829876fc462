#pragma once
// The pid file: written with the real (start-up) ids, holding the daemon's
// pid as decimal text without a line end. It is created exclusively and never
// through a symbolic link, so an existing file is never overwritten.

// The daemon's pid, stored by WritePidFile (or set from getpid()).
int& DaemonPid();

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
