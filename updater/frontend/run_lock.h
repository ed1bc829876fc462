// One updater at a time: an exclusive lock on a file beside the lists file,
// held until the process ends.
#pragma once

#include <string>

inline constexpr const char* kLockFileName = "rollback.conf.lock";

// Takes the lock of the folder (ending in "/"); false, with errno, when
// another process holds it or the file cannot be opened.
bool TakeRunLock(const std::string& folder);
