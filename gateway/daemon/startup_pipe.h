#pragma once
// Detaching from the terminal with a start-up handshake: the launching
// process waits on a pipe for the daemon's 4-byte start-up status and exits
// with it. Only the daemon itself holds the pipe's write end (forked children
// close it), so a daemon that dies before reporting makes the launcher exit
// with 43 rather than wait for ever.
#include <initializer_list>
#include <string>

// Forks twice; returns in the daemon only (0), or -1 when pipe, fork or
// setsid fail. The launcher and the middle process exit inside.
int Daemonize();
// chdir("/") and closes every descriptor but the pipe's write end and
// those in `keep` (the start lock and the pid file's folder, -1 for none);
// 0 or -1.
int CloseDescriptors(std::initializer_list<int> keep);
// Descriptors 0, 1 and 2 on the trace file (tracing to a file) or /dev/null;
// 0, or -1, -2, -3 by the failing step.
int RedirectStandardStreams();
// Sends the status to the launcher once, when detached; later calls do nothing.
// A failure text set before goes with it, and the launcher prints it on its
// standard error.
void ReportStartup(int code);
// The text the launcher prints for a failed start (ReportStartup sends it).
void SetStartupFailureText(const std::string& text);
