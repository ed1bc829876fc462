#pragma once
// The process-wide log queue, shared by LogMessage (producers) and the log
// manager (the one consumer, the writer). Internal to the core library.
//
// A line is written promptly: the line that finds the queue empty wakes the
// writer, which takes every line queued by then in one batch. The queue is
// bounded while a writer runs: a producer that finds it full waits for the
// writer to take it (never the writer itself, and never for long, so that a
// writer held up elsewhere cannot stop the daemon). A line is never dropped.
#include <cstddef>
#include <deque>
#include <mutex>

#include "gateway/core/event.h"
#include "gateway/core/log.h"

std::recursive_mutex& LogLock();
// Guarded by LogLock().
std::deque<LogRecord>& LogQueue();

// Lines queued past which a producer waits for the writer.
inline constexpr size_t kLogQueueBound = 8192;

// Set when a line finds the queue empty (auto-reset: the writer waits on it).
CEvent& LogWakeup();
// The calling thread is the writer (true) or no writer runs any more (false).
void SetLogWriter(bool active);
// The writer took the queue (under LogLock): producers waiting for room go on.
void LogQueueTaken();
