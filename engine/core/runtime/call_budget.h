// The budget of one call into base code: CPU time of the calling thread, and
// the timer whose signal stops the emulator once that time is spent.
//
// Counting in the emulator (a hook on every translated block) cost a tenth
// to a quarter of the run time; the timer costs nothing until it fires. It
// runs on the thread's own CPU clock, so a thread that waits or is stopped
// spends nothing, and host work done for the guest (callbacks) counts too.
//
// The signal handler only raises flags: its own "spent" flag and the
// emulator's exit request (uc_emu_stop, which sets the emulator's stop and
// exit flags, as the emulator's own time-out does from another thread). The
// timer fires again every few milliseconds until it is disarmed, so a stop
// that lands while a run is just being set up is not lost. Timers do not
// survive a fork: a process or thread that did not make the timer makes its
// own at its first call.
//
// An interrupt from another thread races the end of its call: it may set
// the timer after the call ended, or after the next one began. So every
// call has a number, an interrupt names the call it ends, and the handler
// decides from the numbers and the clock, not from the firing: it stops the
// run only for an interrupt of the running call or once the thread's CPU
// time has passed the call's deadline, and ignores a firing while no call
// runs.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>

struct uc_struct;

namespace guest {

class CallBudget {
 public:
  CallBudget() = default;
  ~CallBudget();
  CallBudget(const CallBudget&) = delete;
  CallBudget& operator=(const CallBudget&) = delete;

  // Starts counting `limit` of this thread's CPU time; false when no timer
  // can be had (the call must then not run: it would run unbounded).
  bool start(std::chrono::nanoseconds limit);
  // Disarms the timer; the spent flag stays as it is until the next start.
  void stop();
  bool spent() const { return spent_.load(std::memory_order_relaxed); }

  // Ends the running call from outside (a cancelled or timed-out check):
  // the timer fires at once and keeps stopping the emulator until the call
  // has ended. Safe in a signal handler and from another thread; does
  // nothing while no call runs.
  void interrupt() noexcept { interrupt(current_call()); }
  // The call running now (0 when none), and the interrupt of that call
  // alone: once it has ended, the next call does not notice.
  uint64_t current_call() const noexcept;
  void interrupt(uint64_t call) noexcept;
  // The current (or last) call was interrupted.
  bool interrupted() const {
    return interrupted_call_.load(std::memory_order_relaxed) == (call_.load(std::memory_order_relaxed) | 1);
  }

  // The emulator instance that the signal stops: the innermost one running.
  uc_struct* running() const { return running_.load(std::memory_order_relaxed); }
  void set_running(uc_struct* uc) { running_.store(uc, std::memory_order_relaxed); }

 private:
  static void on_signal(int signo, siginfo_t* info, void* context);
  bool own_timer();
  void delete_timer();

  timer_t timer_{};
  pid_t timer_pid_ = 0;  // process and thread the timer belongs to (0: none)
  pid_t timer_tid_ = 0;
  sigset_t saved_mask_{};
  // Twice the number of the last call, plus 1 while it runs: only ever grows.
  std::atomic<uint64_t> call_{0};
  std::atomic<uint64_t> interrupted_call_{0};  // the latest call interrupted (as call_ while it ran)
  std::atomic<int64_t> deadline_{0};           // the thread's CPU time, in ns, that ends the call
  std::atomic<bool> spent_{false};
  std::atomic<uc_struct*> running_{nullptr};
  static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free &&
                    std::atomic<bool>::is_always_lock_free && std::atomic<uc_struct*>::is_always_lock_free,
                "the signal handler needs lock-free flags");
};

// The signal of the budget timers (a real-time signal no other part uses).
int call_budget_signal();

}  // namespace guest
