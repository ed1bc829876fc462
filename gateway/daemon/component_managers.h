/*
 * Takes one manager slot through its life: start, change of settings, stop. An empty slot is
 * skipped by each step. A manager that fails to start, or whose thread ends while its settings
 * change, is joined and its slot emptied. Starting reports failure by exception, reconfiguring by
 * an error code.
 */
#pragma once
// How the top component starts, stops and reconfigures one manager slot.
// Included only by the component's own files.
#include "gateway/daemon/exit_codes.h"
#include "gateway/daemon/interceptor_component.h"
#include "gateway/core/log.h"
#include "gateway/core/program_exit.h"
#include "gateway/core/stats.h"
#include "gateway/core/strings.h"

template <class M>
void CSmtpInterceptorComponent::StartManager(std::unique_ptr<M>& slot, const char* name, int stat_id, int op) {
  if (!(op & kOpStart) || !slot) return;
  if (!slot->Start(true, -1)) {
    slot->Join();
    slot.reset();
    throw ECriticalExit(kExitCritical, FormatString("Cannot start and init %s manager.", name));
  }
  if (const int error = slot->GetError(); error != 0) {
    // Emptied before the throw, so a handler such as the one in RestoreConfig finds no failed
    // manager in the slot.
    slot->Join();
    slot.reset();
    throw EProgramExit(error, FormatString("Manager %s has error.", name));
  }
  if (stat_id != 0) PostStatEvent(stat_id, 1);
  TraceMessage(kLogMessage, "### %s manager started\n", name);
  LogMessage(kLogMessage, kLogChannelSystem, "Manager \"%s\" started.", name);
}

template <class M>
void CSmtpInterceptorComponent::StopManager(std::unique_ptr<M>& slot, const char* name, int stat_id) {
  if (!slot) return;
  slot->Stop();
  slot.reset();
  // Takes back the 1 that StartManager posted; a stat_id of 0 posts nothing.
  if (stat_id != 0) PostStatEvent(stat_id, -1);
  TraceMessage(kLogMessage, "+ %s task stopped\n", name);
  LogMessage(kLogMessage, kLogChannelSystem, "Manager \"%s\" stopped.", name);
}

template <class M>
int CSmtpInterceptorComponent::ReconfigureManager(std::unique_ptr<M>& slot, const char* name) {
  if (!slot) return 0;
  LogMessage(kLogNotice, kLogChannelSystem, "Changing settings of %s manager.", name);
  slot->NotifySettingsChanged();
  // A manager whose thread has ended never answers: wait while it runs.
  bool ready = false;
  while (!(ready = slot->WaitReady(1000)) && slot->IsRunning()) {
  }
  if (ready) {
    // On an error the manager stays in its slot, and the caller decides what follows.
    const int error = slot->GetError();
    if (error == 0) TraceMessage(kLogMessage, "### %s manager state changed\n", name);
    return error;
  }
  slot->Join();
  const int error = slot->GetError();
  slot.reset();
  // A thread that ended with error 0 yields kExitCritical, so callers don't take the lost manager
  // for a success.
  return error != 0 ? error : kExitCritical;
}

template <class M>
bool CSmtpInterceptorComponent::ReconfigureOrStop(std::unique_ptr<M>& slot, const char* name) {
  const int error = ReconfigureManager(slot, name);
  // Reload returns at the first false, leaving later managers unchanged.
  if (error != 0) RequestStop(error);
  return error == 0;
}
