#pragma once
// The process-wide log queue, shared by LogMessage (producers) and the log
// manager (the one consumer). Internal to the core library.
#include <deque>
#include <mutex>

#include "gateway/core/log.h"

std::recursive_mutex& LogLock();
// Guarded by LogLock().
std::deque<LogRecord>& LogQueue();
