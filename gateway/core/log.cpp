// The log queue that producers fill for the log manager, and the trace file
// written at once.
#include "gateway/core/log.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>

#include "common/file_open.h"
#include "common/file_writer.h"
#include "gateway/core/clock.h"
#include "gateway/core/log_queue.h"

namespace {
constexpr size_t kMessageBuffer = 4096;

struct TraceState {
  std::recursive_mutex lock;
  std::string file;
  // Written once under the lock by InitTrace; read without it, so that a
  // trace call below the level never waits for a write in progress.
  std::atomic<int> level{0};
};

TraceState& Trace() {
  static TraceState state;
  return state;
}

std::atomic<int>& QueuedLevel() {
  static std::atomic<int> level{std::numeric_limits<int>::max()};
  return level;
}

// How long a producer waits for room at most: past it the line is queued
// all the same (a writer held up by a lock the producer holds must not stop
// both).
constexpr auto kRoomWait = std::chrono::seconds(1);

// The writer and the producers waiting for room.
struct LogFlow {
  std::mutex lock;
  std::condition_variable room;
  bool writer_active = false;     // guarded by lock
  std::thread::id writer;         // guarded by lock
  std::atomic<size_t> queued{0};  // lines in the queue, written under LogLock
};

LogFlow& Flow() {
  static LogFlow flow;
  return flow;
}

void WaitForRoom() {
  LogFlow& flow = Flow();
  std::unique_lock guard(flow.lock);
  if (!flow.writer_active || flow.writer == std::this_thread::get_id()) return;
  flow.room.wait_for(guard, kRoomWait, [&flow] { return !flow.writer_active || flow.queued.load() < kLogQueueBound; });
}
}  // namespace

CEvent& LogWakeup() {
  static CEvent wakeup(false);
  return wakeup;
}

void SetLogWriter(bool active) {
  LogFlow& flow = Flow();
  {
    std::lock_guard guard(flow.lock);
    flow.writer_active = active;
    flow.writer = std::this_thread::get_id();
  }
  flow.room.notify_all();
}

void LogQueueTaken() {
  LogFlow& flow = Flow();
  flow.queued.store(LogQueue().size());
  { std::lock_guard guard(flow.lock); }
  flow.room.notify_all();
}

std::recursive_mutex& LogLock() {
  static std::recursive_mutex lock;
  return lock;
}

std::deque<LogRecord>& LogQueue() {
  static std::deque<LogRecord> queue;
  return queue;
}

std::string SanitizeLogText(std::string text, bool keep_final_newline) {
  const size_t end = keep_final_newline && !text.empty() && text.back() == '\n' ? text.size() - 1 : text.size();
  for (size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 32 && c != '\t') || c == 127) text[i] = ' ';
  }
  return text;
}

void SetQueuedLogLevel(int level) { QueuedLevel().store(level, std::memory_order_relaxed); }
void QueueEveryLogLevel() { SetQueuedLogLevel(std::numeric_limits<int>::max()); }

void LogMessage(int level, int channel, const char* format, ...) {
  if (level != kLogAlways && level > QueuedLevel().load(std::memory_order_relaxed)) return;
  char buffer[kMessageBuffer];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);

  LogRecord record;
  record.level = level;
  record.channel = channel;
  const time_t now = NowTime();
  localtime_r(&now, &record.time);
  record.text = SanitizeLogText(buffer, false);

  size_t queued = 0;
  {
    std::lock_guard guard(LogLock());
    LogQueue().push_back(std::move(record));
    queued = LogQueue().size();
    Flow().queued.store(queued);
  }
  if (queued == 1) LogWakeup().Set();
  if (queued >= kLogQueueBound) WaitForRoom();
}

int TraceLevel() { return Trace().level.load(); }

bool InitTrace(int level, const char* file) {
  TraceState& trace = Trace();
  std::lock_guard guard(trace.lock);
  if (!trace.file.empty() || trace.level != 0) return false;
  if (file) trace.file = file;
  if (level < 1 || level > 5) return false;
  trace.level = level;
  return true;
}

void TraceMessage(int level, const char* format, ...) {
  TraceState& trace = Trace();
  const int trace_level = TraceLevel();
  if (trace_level == 0 || level > trace_level) return;  // 0: tracing is off
  std::lock_guard guard(trace.lock);

  char buffer[kMessageBuffer - 1];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  const std::string text = SanitizeLogText(buffer, true);
  const auto thread = static_cast<unsigned long>(pthread_self());

  if (trace.file.empty()) {
    std::printf("%07lu %s", thread, text.c_str());
    std::fflush(stdout);
    return;
  }
  FileWriter file(OpenGivenOutput(trace.file, O_WRONLY | O_APPEND | O_CREAT, 0666));
  if (!file.is_open()) return;
  char prefix[32];
  snprintf(prefix, sizeof prefix, "%07lx ", thread);
  file.Write(prefix + text);
  file.Close();
}
