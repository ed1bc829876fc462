#pragma once
// A small layer over POSIX threads: the Thread object that owns one thread,
// a per-thread array of words behind one thread-specific key, and process
// operations (fork with a parent-side exception, detaching).
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>

#include "gateway/core/time_value.h"

namespace __impl {
// Thrown in the parent by Thread::fork_process; carries the child's pid.
class fork_in_parent : public std::exception {
 public:
  explicit fork_in_parent(int pid) : pid(pid) {}
  const char* what() const noexcept override { return "class fork_in_parent"; }
  int pid;
};
}  // namespace __impl

class Thread {
 public:
  using Entry = void* (*)(void* argument);
  // Flag bit 0: the thread is created detached.
  static constexpr unsigned kDetached = 1;

  explicit Thread(unsigned flags = 0);
  // Creates the thread at once (see create).
  Thread(Entry entry, const void* argument, unsigned argument_size, unsigned flags = 0);
  // A thread that still runs is sent SIGTERM; one that ended unjoined is
  // released.
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // The stack size of threads created from now on (0, the default: the
  // process's). Threads made and ended at a high rate want a small one:
  // the C library keeps the stacks of ended threads for new ones only up to
  // a total size, and mapping and unmapping each stack costs every processor
  // of the process a TLB flush.
  void set_stack_size(size_t bytes) { stack_size_ = bytes; }
  // Starts the thread unless it exists already. An argument_size of 0..4
  // passes the argument pointer unchanged; a larger size passes a private
  // copy of that many bytes. Throws std::runtime_error "Can't create thread".
  void create(Entry entry, const void* argument, unsigned argument_size);
  // Joins a joinable thread once and forgets its id; the entry's result, or
  // nullptr when there was nothing to join.
  void* join();

  bool has_id() const;
  bool detached() const { return (flags_ & kDetached) != 0; }
  // True while the entry runs.
  bool running() const { return stopped_.load() == 0; }
  bool is_self() const;
  // From the thread itself only (std::domain_error otherwise); -1 without a thread.
  int suspend();
  // 0 when the thread was suspended, -1 otherwise or without a thread.
  int resume();
  // pthread_kill; -1 without a thread.
  int kill(int signal);

  [[noreturn]] static void exit(void* result);
  static void block_signal(int signal);
  static void unblock_signal(int signal);
  static void set_signal_handler(int signal, void (*handler)(int));
  // Ends the calling thread after releasing what the layer holds for it.
  [[noreturn]] static void exit_with_cleanup();
  static int sleep_for(const TimeValue& relative, TimeValue* remaining);
  // The remaining time is returned as an absolute time.
  static int sleep_until(const TimeValue& deadline, TimeValue* remaining);
  // Wall-clock time.
  static TimeValue now();
  // Returns in the child; throws __impl::fork_in_parent in the parent and
  // std::runtime_error "Can't fork" when fork fails.
  static void fork_process();
  // fork_process, then setsid and standard streams on /dev/null.
  static void detach_process();

  // Address of word `slot` of the calling thread's word array.
  static uintptr_t* word_slot(unsigned slot);
  static void free_words();
  static unsigned next_word_index();
  // The Thread that runs the calling thread, or nullptr.
  static Thread* self();

 private:
  static void* start_routine(void* self);
  void release_argument();

  mutable std::mutex id_lock_;
  std::optional<pthread_t> id_;
  std::atomic<int> stopped_{1};
  pthread_cond_t suspend_condition_;
  pthread_mutex_t suspend_mutex_;
  bool resumed_ = true;
  Entry entry_ = nullptr;
  void* argument_ = nullptr;
  unsigned argument_size_ = 0;
  unsigned flags_;
  size_t stack_size_ = 0;
};

// The calling thread's id as an unsigned number.
inline unsigned long CurrentThreadId() { return static_cast<unsigned long>(pthread_self()); }
