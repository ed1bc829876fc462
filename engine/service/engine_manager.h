// Start and stop of the engine manager process, from the daemon's main
// before any thread exists, and the private folder of the engine sockets.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// The account the engine processes run as. They drop every privilege for
// good to it right after their fork; only keep_root lets them stay root.
struct EngineProcessUser {
  uid_t uid = 0;
  gid_t gid = 0;
  bool keep_root = false;
};

// Starts the engine manager once per process (a second call does nothing).
// Without a user: the engine processes take the caller's effective uid and
// gid; when that is root they keep root and say so (tests and tools only:
// the daemon always names the user, which is never root).
// Failure: ZumEngineError 3. Sets SIGCHLD and SIGPIPE to be ignored.
void StartEngineManager();
void StartEngineManager(const EngineProcessUser& user);
// Ends the manager, its local scan server and every scanning child, and
// removes their sockets and the private folder.
void StopEngineManager();
// The manager's socket path (empty until started).
std::string GetManagerSocketPath();
// A free socket path in the engine's private folder; false when none.
bool MakeTempSocketPath(char* buffer, size_t size);
// The process group of the running manager (0 when none).
pid_t EngineManagerProcessGroup();
// Whether the started manager still answers on its socket.
bool EngineManagerAlive();
// Ends what is left of a lost manager and starts a new one for the same
// user (the engine facade loads its bases again).
void RestartEngineManager();

// Where the engine processes write what they report (a checked-objects
// database they cannot use, a scan server found gone): the descriptor
// becomes their standard error, so that the daemon can log it. -1: they keep
// the standard error they inherit. For managers started after the call.
void SetEngineReportDescriptor(int fd);

// What the engine service tells its user, in the user's own process, about
// engine processes it found gone and started again: one line each, without
// a line end. Without a sink they go to standard error.
using EngineNoticeSink = void (*)(const std::string& text);
void SetEngineNoticeSink(EngineNoticeSink sink);
void EngineNotice(const std::string& text);
