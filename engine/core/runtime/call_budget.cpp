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

void CallBudget::on_signal(int, siginfo_t* info, void*) {
  if (info->si_code != SI_TIMER) return;
  auto* self = static_cast<CallBudget*>(info->si_value.sival_ptr);
  if (self == nullptr || !self->armed_.load(std::memory_order_relaxed)) return;
  self->spent_.store(true, std::memory_order_relaxed);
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
  // Threads that block every signal (the daemon's) may be the ones that scan.
  pthread_sigmask(SIG_UNBLOCK, &budget_signal, &saved_mask_);
  spent_.store(false, std::memory_order_relaxed);
  interrupted_.store(false, std::memory_order_relaxed);
  armed_.store(true, std::memory_order_relaxed);
  itimerspec spec{};
  spec.it_value = to_timespec(limit > std::chrono::nanoseconds(0) ? limit : std::chrono::nanoseconds(1));
  spec.it_interval.tv_nsec = kRefireNanoseconds;
  if (timer_settime(timer_, 0, &spec, nullptr) != 0) {
    stop();
    return false;
  }
  return true;
}

void CallBudget::interrupt() noexcept {
  if (!armed_.load(std::memory_order_relaxed)) return;
  interrupted_.store(true, std::memory_order_relaxed);
  itimerspec now{};
  now.it_value.tv_nsec = 1;
  now.it_interval.tv_nsec = kRefireNanoseconds;
  timer_settime(timer_, 0, &now, nullptr);  // async-signal-safe
}

void CallBudget::stop() {
  if (!armed_.exchange(false, std::memory_order_relaxed)) return;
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
