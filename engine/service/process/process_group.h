// Ending engine process groups from normal code.
#pragma once

#include <sys/types.h>

// Waits (bounded) until no process of the group is left; then SIGKILLs
// what remains so that nothing outlives its stop.
void WaitProcessGroupGone(pid_t group);
// True while some process of the group runs and is not being ended. A group
// killed with SIGKILL keeps its members, and the sockets they listen on, for
// a moment while they exit: it reads as gone from the kill on.
bool ProcessGroupLives(pid_t group);
// SIGKILL to the caller's own group (the caller included).
[[noreturn]] void EndOwnProcessGroup();
