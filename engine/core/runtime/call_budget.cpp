// CallBudget: the thread's CPU timer and the signal that stops the
// emulator when a call's time is spent.
#include "engine/core/runtime/call_budget.h"

#include <pthread.h>
#include <unistd.h>
#include <unicorn/unicorn.h>

#include <mutex>

namespace guest {
namespace {

// After the budget is spent the timer fires again at this interval until the
// call has ended.
constexpr long kRefireNanoseconds = 5'000'000;

void install_handler(void (*handler)(int, siginfo_t*, void*)) {
  static std::once_flag once;
  std::call_once(once, [handler] {
    struct sigaction action {};
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(call_budget_signal(), &action, nullptr);
  });
}

// The calling thread's CPU time in nanoseconds (async-signal-safe).
int64_t thread_cpu_now() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

timespec to_timespec(std::chrono::nanoseconds value) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(value);
  return {static_cast<time_t>(seconds.count()), static_cast<long>((value - seconds).count())};
}

}  // namespace

int call_budget_signal() { return SIGRTMIN + 5; }

CallBudget::~CallBudget() {
  stop();
  delete_timer();
}

// Runs on the thread that owns the timer, so between the steps of its
// start() and stop(), never beside them.
void CallBudget::on_signal(int, siginfo_t* info, void*) {
  if (info->si_code != SI_TIMER) return;
  auto* self = static_cast<CallBudget*>(info->si_value.sival_ptr);
  if (self == nullptr) return;
  // No call runs: an interrupt that came after its call ended set the timer
  // again. It fires, ignored, until the next start or stop sets it.
  const uint64_t call = self->call_.load(std::memory_order_relaxed);
  if ((call & 1) == 0) return;
  bool stop = self->interrupted_call_.load(std::memory_order_relaxed) == call;
  if (!stop && thread_cpu_now() >= self->deadline_.load(std::memory_order_relaxed)) {
    self->spent_.store(true, std::memory_order_relaxed);
    stop = true;
  }
  if (!stop) return;
  if (uc_struct* uc = self->running_.load(std::memory_order_relaxed)) uc_emu_stop(uc);
}

bool CallBudget::own_timer() {
  const pid_t pid = getpid();
  const pid_t tid = gettid();
  if (timer_pid_ == pid && timer_tid_ == tid) return true;
  // A timer made by the parent before a fork does not exist here: only a
  // timer of this process is deleted.
  if (timer_pid_ == pid) delete_timer();
  timer_pid_ = 0;
  install_handler(&CallBudget::on_signal);
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = call_budget_signal();
  event.sigev_value.sival_ptr = this;
  event._sigev_un._tid = tid;
  if (timer_create(CLOCK_THREAD_CPUTIME_ID, &event, &timer_) != 0) return false;
  timer_pid_ = pid;
  timer_tid_ = tid;
  return true;
}

void CallBudget::delete_timer() {
  if (timer_pid_ != 0 && timer_pid_ == getpid()) timer_delete(timer_);
  timer_pid_ = 0;
  timer_tid_ = 0;
}

bool CallBudget::start(std::chrono::nanoseconds limit) {
  if (!own_timer()) return false;
  sigset_t budget_signal;
  sigemptyset(&budget_signal);
  sigaddset(&budget_signal, call_budget_signal());
  if (limit < std::chrono::nanoseconds(1)) limit = std::chrono::nanoseconds(1);
  spent_.store(false, std::memory_order_relaxed);
  deadline_.store(thread_cpu_now() + limit.count(), std::memory_order_relaxed);
  // The new number is odd (running) and above every earlier one, so no
  // earlier interrupt names it.
  const uint64_t previous = call_.load(std::memory_order_relaxed);
  call_.store((previous | 1) + 2, std::memory_order_relaxed);
  itimerspec spec{};
  spec.it_value = to_timespec(limit);
  spec.it_interval.tv_nsec = kRefireNanoseconds;
  if (timer_settime(timer_, 0, &spec, nullptr) != 0) {
    call_.store(call_.load(std::memory_order_relaxed) & ~uint64_t(1), std::memory_order_relaxed);
    return false;
  }
  // Threads that block every signal (the daemon's) may be the ones that
  // scan. A firing left pending since the last call arrives now and finds
  // this call neither interrupted nor past its deadline.
  pthread_sigmask(SIG_UNBLOCK, &budget_signal, &saved_mask_);
  return true;
}

uint64_t CallBudget::current_call() const noexcept {
  const uint64_t call = call_.load(std::memory_order_relaxed);
  return (call & 1) != 0 ? call : 0;
}

void CallBudget::interrupt(uint64_t call) noexcept {
  if ((call & 1) == 0) return;
  // Only ever raised: a late interrupt of an earlier call cannot undo that
  // of the running one.
  uint64_t latest = interrupted_call_.load(std::memory_order_relaxed);
  while (latest < call && !interrupted_call_.compare_exchange_weak(latest, call, std::memory_order_relaxed)) {
  }
  itimerspec now{};
  now.it_value.tv_nsec = 1;
  now.it_interval.tv_nsec = kRefireNanoseconds;
  timer_settime(timer_, 0, &now, nullptr);  // async-signal-safe
}

void CallBudget::stop() {
  const uint64_t call = call_.load(std::memory_order_relaxed);
  if ((call & 1) == 0) return;
  call_.store(call & ~uint64_t(1), std::memory_order_relaxed);
  const itimerspec off{};
  timer_settime(timer_, 0, &off, nullptr);
  if (sigismember(&saved_mask_, call_budget_signal()) == 1) {
    sigset_t budget_signal;
    sigemptyset(&budget_signal);
    sigaddset(&budget_signal, call_budget_signal());
    pthread_sigmask(SIG_BLOCK, &budget_signal, nullptr);
  }
}

}  // namespace guest
