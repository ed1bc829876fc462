// One updater at a time for each folder it writes into: an exclusive lock on
// the bases folder (and the mirror folder of a mirror run) itself, held
// until the process ends, so that it holds whatever backup or temporary
// folders the runs name.
#pragma once

#include <string>

// Takes the lock of the folder; true when this process holds it already.
// False, with errno, when another process holds it or the folder cannot be
// opened.
bool TakeRunLock(const std::string& folder);
