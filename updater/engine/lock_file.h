// The pid a lock file records: the run that holds it writes its own, for
// the runs that find it held to name.
#pragma once

#include <sys/types.h>

// The pid the open lock file records; 0 when it records none (its holder
// has not written it yet) or cannot be read.
pid_t RecordedPid(int fd);
// Replaces what the open lock file records with this process's pid.
bool RecordOwnPid(int fd);
