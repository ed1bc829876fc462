// The main thread's wait for the daemon's blocked signals, and what each
// one asks of the top component.
#include "gateway/daemon/signal_wait.h"

#include <ctime>

#include "gateway/daemon/interceptor_component.h"

namespace {
CSmtpInterceptorComponent* g_component = nullptr;
constexpr time_t kSignalWaitSeconds = 3;
}  // namespace

sigset_t MakeSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void SetTopComponent(CSmtpInterceptorComponent* component) { g_component = component; }

void SignalWait() {
  // Ignored so that a write to a connection the peer has closed fails with EPIPE and does not kill
  // the process.
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) return;
  const sigset_t set = MakeSignalSet();
  // sigtimedwait needs the signals blocked, or their default action could end the process. Threads
  // created after this inherit the mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const timespec timeout{kSignalWaitSeconds, 0};
  // On a timeout the result is -1, which matches no branch below.
  const int received = sigtimedwait(&set, nullptr, &timeout);
  if (!g_component) return;
  if (received == SIGHUP) {
    g_component->Reload();
  } else if (received == SIGINT || received == SIGQUIT || received == SIGTERM) {
    g_component->RequestStop(0);
  }
}
