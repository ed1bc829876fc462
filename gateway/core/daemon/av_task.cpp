/*
 * Runs one checking worker: AssignEnvelope stores an envelope and wakes the thread, whose Run loop
 * passes it to CheckEnvelope with the checker built at the start. Within the loop envelope_ is
 * emptied only when a check has run to its end, so a pointer still set marks unfinished work.
 */
#include "gateway/core/daemon/av_task.h"

#include "gateway/core/log.h"
#include "gateway/core/stats.h"
#include "gateway/mail/queue.h"

CAvTask::~CAvTask() { Join(); }

void CAvTask::AssignEnvelope(std::unique_ptr<CEnvelope> envelope) {
  SetStatus("Work!");
  envelope_ = std::move(envelope);
  // Wake comes last, so the worker finds envelope_ already set.
  Wake();
}

void CAvTask::CheckEnvelope(AvEnvelopeChecker& checker) {
  CQueue& queue = *settings_.queue;
  std::string data_path;
  if (!queue.GetDataFilePath(*envelope_, data_path)) return;
  const std::string id = envelope_->GetId();
  TraceMessage(5, "AV: Start process envelope ID= %s\n", id.c_str());
  const std::vector<std::string> addresses = envelope_->GetRecipientAddresses();
  std::vector<std::string> checked;
  bool any = false;
  checker.Reset();
  checker.GroupRecipients(envelope_->GetSender(), addresses, checked, any, id);
  if (!any) {
    checker.WriteStatistics(*envelope_);
  } else {
    checker.ProcessGroups(data_path, checked, *envelope_);
  }
  // Reached only if the checker did not throw. With recipients a, b and c of which a and c were
  // checked, b remains and the envelope goes to "3"; had all three been checked, it would go to
  // "9".
  envelope_->RemoveRecipients(checked);
  const char next = envelope_->GetRecipients().empty() ? '9' : '3';
  queue.ChangeEnvelopeState(*envelope_, next);
  TraceMessage(5, "AV: End process envelope ID= %s, state=%c\n", id.c_str(), next);
  envelope_.reset();
}

int CAvTask::Run() {
  std::unique_ptr<AvEnvelopeChecker> checker;
  try {
    if (!settings_.engine) throw std::runtime_error("no engine bridge");
    checker = settings_.engine->MakeChecker(settings_);
  } catch (...) {
    TraceMessage(3, "AV: cannot initialize AV Engine,\n");
    LogMessage(0, 0, "%s", "SCAN: Cannot initialize engine.");
    SetReady(1);
    return 0;
  }
  TraceMessage(5, "* Start AV thread\n");
  SetReady(0);
  SetStatus("");
  while (WaitForWork()) {
    PostStatEvent(StatId::kCheckingSessionsCurrent, 1);
    PostStatEvent(StatId::kCheckingSessionsMaximum, 1);
    try {
      if (envelope_) CheckEnvelope(*checker);
    } catch (...) {
      TraceMessage(5, "AV: process error.\n");
      LogMessage(1, 0, "%s", "SCAN: Unknown error while antiviral testing.");
    }
    // Outside the try, so the session counted above is taken off after a failed check too.
    PostStatEvent(StatId::kCheckingSessionsCurrent, -1);
    SetStatus("");
  }
  // An envelope still held was not checked to the end; "1" is the state the manager scans, so it
  // can be picked up again.
  if (envelope_ && !envelope_->GetId().empty()) {
    LogMessage(1, 0, "SCAN: Save unprocessed envelope=%s.", envelope_->GetId().c_str());
    settings_.queue->ChangeEnvelopeState(*envelope_, '1');
  }
  envelope_.reset();
  TraceMessage(5, "* Stop AV thread\n");
  return 0;
}
