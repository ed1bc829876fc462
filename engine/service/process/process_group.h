// Ending engine process groups from normal code.
#pragma once

#include <sys/types.h>

// Waits (bounded) until no process of the group is left; then SIGKILLs
// what remains so that nothing outlives its stop.
void WaitProcessGroupGone(pid_t group);
// SIGKILL to the caller's own group (the caller included).
[[noreturn]] void EndOwnProcessGroup();
