#pragma once
// The privileged helper: a small process forked at the start, before the
// daemon gives up root for good, that keeps root for the two things the
// daemon still needs it for: binding a listening address (a port below 1024
// on a reload) and removing the pid file at the stop.
//
// It serves the daemon alone, over a socket pair no other process holds, one
// request at a time, and ends when the daemon's end closes (the daemon's
// exit, however it ends). It binds sockets and hands them over, only for
// the listening addresses the configuration file names (helper_requests.h);
// it never listens, reads mail or runs anything else, and the only file it
// removes is the pid file named at its start. The daemon itself, in every
// thread, stays its owner user from then on.
#include <string>

#include "gateway/smtp/listen_sockets.h"

// Forks the helper; pid_name in the open folder pid_folder is the one file
// it may remove (empty: none), and the helper keeps that folder open.
// Call before any thread exists. False (errno set) when it cannot start.
bool StartPrivilegedHelper(int pid_folder, const std::string& pid_name);
// Whether a helper serves this process.
bool PrivilegedHelperRunning();
// A socket bound to the address (SO_REUSEADDR, close-on-exec), not yet
// listening: made by the helper when there is one, else by this process;
// -1 with errno set when it cannot be made.
int BindListenSocket(const ListenAddress& address);
// Has the helper remove the pid file: 0, or -1 with errno set (no helper,
// or the unlink failed). A helper found gone leaves it to the daemon's own
// user, which may fail.
int RemovePidFileThroughHelper(int pid_folder, const std::string& pid_name);
