// The POSIX thread layer: Thread objects, per-thread words and fork.
#include "gateway/core/thread.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "gateway/core/mutex.h"

namespace {
using Words = std::vector<uintptr_t>;

// Layer-wide state. The key lives as long as the process: deleting it while
// other threads still hold word arrays would leak them silently.
struct ThreadLibrary {
  // Guards the one-time setup and use_count, and is held across fork by the handlers below.
  pthread_mutex_t layer_lock = PTHREAD_MUTEX_INITIALIZER;
  // Held by create() until the new thread's id is stored. start_routine takes it first, so an
  // entry cannot run before its Thread knows its id.
  pthread_mutex_t creation_lock = PTHREAD_MUTEX_INITIALIZER;
  unsigned use_count = 0;
  // Atomic because self() and free_words() read it without layer_lock.
  std::atomic<bool> initialised{false};
  pthread_key_t key{};
  unsigned self_slot = 0;
  std::atomic<unsigned> next_slot{0};
};

// A function-local static is built on first use, so Thread objects with static lifetime in other
// source files can rely on it.
ThreadLibrary& Library() {
  static ThreadLibrary library;
  return library;
}

// Serves as the key's destructor when a thread ends and is also called by free_words(), where a
// null pointer is harmless.
void DeleteWords(void* words) { delete static_cast<Words*>(words); }

// The forking thread keeps its thread-specific values in the child, so the
// handlers only keep the layer lock consistent across the fork.
void BeforeFork() { pthread_mutex_lock(&Library().layer_lock); }
void AfterForkParent() { pthread_mutex_unlock(&Library().layer_lock); }
// The child's only thread is the copy of the one that took the lock in BeforeFork, so it is the
// one to release it.
void AfterForkChild() { pthread_mutex_unlock(&Library().layer_lock); }

void LibraryInit() {
  ThreadLibrary& lib = Library();
  PthreadLock guard(&lib.layer_lock);
  if (!lib.initialised) {
    // Registered once per process: a second registration would make BeforeFork lock the same plain
    // mutex twice and hang the fork.
    if (pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild) != 0)
      throw std::runtime_error("Problems with pthread_atfork");
    pthread_key_create(&lib.key, DeleteWords);
    // next_word_index() runs LibraryInit before it takes a number, so the first slot, 0, always
    // goes to the Thread pointer.
    lib.self_slot = lib.next_slot++;
    // Set last, so that a reader without the lock who sees true also finds the key and self_slot
    // ready.
    lib.initialised = true;
  }
  ++lib.use_count;
}

void LibraryDone() {
  ThreadLibrary& lib = Library();
  PthreadLock guard(&lib.layer_lock);
  if (lib.use_count > 0) --lib.use_count;
}

void WriteStderr(const char* text) { std::fputs(text, stderr); }
}  // namespace

Thread::Thread(unsigned flags) : flags_(flags) {
  InitPlainMutex(&suspend_mutex_);
  pthread_cond_init(&suspend_condition_, nullptr);
  LibraryInit();
}

Thread::Thread(Entry entry, const void* argument, unsigned argument_size, unsigned flags) : Thread(flags) {
  // The delegated constructor has completed by now, so if create() throws, the destructor still
  // runs and releases the mutex, the condition and the use count.
  create(entry, argument, argument_size);
}

Thread::~Thread() {
  LibraryDone();
  {
    std::lock_guard guard(id_lock_);
    if (id_) {
      // Owners join before deleting; a thread that is still running here is
      // told to end, one that ended unjoined only has its resources released.
      if (running()) {
        pthread_kill(*id_, SIGTERM);
      } else if (!detached()) {
        // Lets the system reclaim an ended thread that nobody joined. A thread created detached
        // needs no such step.
        pthread_detach(*id_);
      }
    }
  }
  pthread_cond_destroy(&suspend_condition_);
  pthread_mutex_destroy(&suspend_mutex_);
}

void Thread::create(Entry entry, const void* argument, unsigned argument_size) {
  // A second call while an id is held is ignored, new entry and argument included. After join()
  // the object can start another thread.
  if (has_id()) return;
  entry_ = entry;
  argument_size_ = argument_size;
  // Up to 4 bytes the pointer itself is the value and stays the caller's; from 5 bytes on the
  // thread gets its own heap copy, and the caller's buffer may go once create() returns.
  if (argument_size <= 4) {
    argument_ = const_cast<void*>(argument);
  } else {
    argument_ = std::malloc(argument_size);
    if (argument_ && argument) std::memcpy(argument_, argument, argument_size);
  }

  pthread_attr_t attr;
  pthread_attr_t* attributes = nullptr;
  if (flags_ != 0 || stack_size_ != 0) {
    pthread_attr_init(&attr);
    if (detached()) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_size_ != 0) pthread_attr_setstacksize(&attr, stack_size_);
    attributes = &attr;
  }
  ThreadLibrary& lib = Library();
  int result;
  {
    PthreadLock creating(&lib.creation_lock);
    pthread_t tid{};
    // Running from here on: an owner that looks before the new thread got
    // the processor must not take it for one that already ended.
    stopped_ = 0;
    // A failed allocation is turned into ENOMEM so that it takes the same failure path as
    // pthread_create.
    result = (argument_size > 4 && !argument_) ? ENOMEM : pthread_create(&tid, attributes, start_routine, this);
    if (result == 0) {
      std::lock_guard guard(id_lock_);
      id_ = tid;
    } else {
      stopped_ = 1;
    }
  }
  if (attributes) pthread_attr_destroy(attributes);
  if (result != 0) {
    // No thread started, so no Cleanup in start_routine will free the copy.
    release_argument();
    throw std::runtime_error("Can't create thread");
  }
}

void Thread::release_argument() {
  // The size tells who owns the pointer: only above 4 was it allocated here. Resetting it to 0
  // below makes a repeated call harmless, which happens when exit_with_cleanup() unwinds through
  // Cleanup.
  if (argument_size_ > 4) std::free(argument_);
  argument_ = nullptr;
  argument_size_ = 0;
}

void* Thread::start_routine(void* self_pointer) {
  auto* self = static_cast<Thread*>(self_pointer);
  ThreadLibrary& lib = Library();
  void* argument;
  {
    PthreadLock creating(&lib.creation_lock);
    argument = self->argument_;
    *word_slot(lib.self_slot) = reinterpret_cast<uintptr_t>(self);
    self->stopped_ = 0;
  }

  // Runs on a normal return and on a forced unwind (Thread::exit) alike.
  struct Cleanup {
    Thread* thread;
    ~Cleanup() {
      thread->stopped_ = 1;
      // A detached thread's id becomes invalid once it ends, so it is forgotten here. A joinable
      // one keeps its id for join().
      if (thread->detached()) {
        std::lock_guard guard(thread->id_lock_);
        thread->id_.reset();
      }
      free_words();
      thread->release_argument();
    }
  } cleanup{self};

  try {
    return self->entry_(argument);
  } catch (abi::__forced_unwind&) {
    // The C library ends the process if the unwind of pthread_exit is swallowed, so this handler
    // must rethrow and must stand before the catch-all.
    throw;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (int signal_number) {
    std::fprintf(stderr, "\n--- Thread: signal %d detected ---\n", signal_number);
  } catch (...) {
    WriteStderr("\n--- Thread: unknown exception occur ---\n");
  }
  // After an exception join() returns the pointer value -1, unlike the nullptr that stands for
  // nothing to join.
  return reinterpret_cast<void*>(intptr_t{-1});
}

void* Thread::join() {
  pthread_t tid;
  {
    std::lock_guard guard(id_lock_);
    if (!id_ || detached()) return nullptr;
    // The id is copied so that the wait below runs without id_lock_. Holding it would deadlock
    // with a thread that calls is_self() or has_id() before it ends.
    tid = *id_;
  }
  // The id stays known while the thread runs (is_self and kill need it);
  // only the owner joins, so nobody else can take it meanwhile.
  void* result = nullptr;
  pthread_join(tid, &result);
  std::lock_guard guard(id_lock_);
  // Forgetting the id keeps the destructor from detaching a thread that was already joined.
  id_.reset();
  return result;
}

bool Thread::has_id() const {
  std::lock_guard guard(id_lock_);
  return id_.has_value();
}

bool Thread::is_self() const {
  std::lock_guard guard(id_lock_);
  return id_ && running() && pthread_equal(*id_, pthread_self());
}

int Thread::suspend() {
  if (!has_id()) return -1;
  if (!is_self())
    throw std::domain_error("Thread::suspend() for POSIX threads work only while call from the same thread.");
  PthreadLock guard(&suspend_mutex_);
  // Cleared under the mutex at the start of the wait, so a resume() that came earlier does not
  // count. The loop also absorbs spurious wakeups.
  resumed_ = false;
  while (!resumed_) pthread_cond_wait(&suspend_condition_, &suspend_mutex_);
  return 0;
}

int Thread::resume() {
  if (!has_id()) return -1;
  PthreadLock guard(&suspend_mutex_);
  // resumed_ starts as true, so resuming a thread that never suspended itself returns -1.
  const bool was_suspended = !resumed_;
  resumed_ = true;
  pthread_cond_signal(&suspend_condition_);
  return was_suspended ? 0 : -1;
}

int Thread::kill(int signal_number) {
  std::lock_guard guard(id_lock_);
  if (!id_) return -1;
  // A failure here comes back as a positive error number, not as -1.
  return pthread_kill(*id_, signal_number);
}

// On Linux this unwinds the stack, so Cleanup in start_routine runs, and join() receives the
// result.
void Thread::exit(void* result) { pthread_exit(result); }

void Thread::block_signal(int signal_number) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  // Changes only the calling thread's mask; threads it creates afterwards inherit it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void Thread::unblock_signal(int signal_number) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void Thread::set_signal_handler(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, signal_number);
  // The handler applies to the whole process. Without SA_RESTART, blocking calls that it
  // interrupts fail with EINTR instead of resuming.
  action.sa_flags = 0;
  sigaction(signal_number, &action, nullptr);
}

void Thread::exit_with_cleanup() {
  if (Thread* thread = self()) {
    thread->stopped_ = 1;
    if (thread->detached()) {
      std::lock_guard guard(thread->id_lock_);
      thread->id_.reset();
    }
    thread->release_argument();
  }
  // Must follow the use of self(), because it drops the array that holds the Thread pointer.
  free_words();
  pthread_exit(nullptr);
}

int Thread::sleep_for(const TimeValue& relative, TimeValue* remaining) {
  const timespec request = relative.ToTimespec();
  timespec left{};
  const int result = nanosleep(&request, &left);
  // nanosleep fills in the time left only when a signal cuts it short, so a full sleep reports
  // zero.
  if (remaining) *remaining = result == 0 ? TimeValue{} : TimeValue{left.tv_sec, left.tv_nsec};
  return result;
}

int Thread::sleep_until(const TimeValue& deadline, TimeValue* remaining) {
  const TimeValue start = now();
  if (deadline <= start) {
    // Nothing is left to wait, which as an absolute time is the current moment.
    if (remaining) *remaining = start;
    return 0;
  }
  TimeValue left;
  // The wall clock is turned into a length once, so a clock change during the sleep does not alter
  // how long it lasts.
  const int result = sleep_for(deadline - start, &left);
  // Interrupted at second 100 with 2 seconds left, this gives 102.
  if (remaining) *remaining = now() + left;
  return result;
}

TimeValue Thread::now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return {tv.tv_sec, static_cast<long>(tv.tv_usec) * 1000};
}

void Thread::fork_process() {
  const pid_t pid = fork();
  if (pid == -1) throw std::runtime_error("Can't fork");
  // The parent leaves by exception, so the statements after a fork_process() call run only in the
  // child.
  if (pid != 0) throw __impl::fork_in_parent(pid);
}

void Thread::detach_process() {
  fork_process();
  // setsid fails for a process group leader; the freshly forked child is not one.
  setsid();
  close(0);
  close(1);
  close(2);
  // open returns the lowest free descriptor, so the order of these three calls makes them standard
  // input, output and error.
  open("/dev/null", O_RDONLY);
  open("/dev/null", O_WRONLY);
  open("/dev/null", O_WRONLY);
}

uintptr_t* Thread::word_slot(unsigned slot) {
  LibraryInit();  // the key must exist even before the first Thread
  LibraryDone();
  ThreadLibrary& lib = Library();
  auto* words = static_cast<Words*>(pthread_getspecific(lib.key));
  if (!words) {
    words = new Words(slot + 1, 0);
    pthread_setspecific(lib.key, words);
  } else if (words->size() <= slot) {
    words->resize(slot + 1, 0);
  }
  // The address holds only until the array grows or is freed: a later call with a higher slot may
  // move the words.
  return &(*words)[slot];
}

void Thread::free_words() {
  ThreadLibrary& lib = Library();
  if (!lib.initialised) return;
  DeleteWords(pthread_getspecific(lib.key));
  // Clearing the value keeps the key's destructor from freeing the array again, and a later
  // word_slot() starts a new one.
  pthread_setspecific(lib.key, nullptr);
}

unsigned Thread::next_word_index() {
  LibraryInit();
  LibraryDone();
  return Library().next_slot++;
}

Thread* Thread::self() {
  ThreadLibrary& lib = Library();
  if (!lib.initialised) return nullptr;
  auto* words = static_cast<Words*>(pthread_getspecific(lib.key));
  if (!words || words->size() <= lib.self_slot) return nullptr;
  // A thread not started by start_routine may have an array too, but this word is then 0 and
  // yields nullptr.
  return reinterpret_cast<Thread*>((*words)[lib.self_slot]);
}
