#include "gateway/daemon/av_task.h"

#include <malloc.h>

#include <cstddef>

#include "gateway/core/log.h"
#include "gateway/core/stat_writer.h"
#include "gateway/core/stats.h"
#include "gateway/analysis/mail_analizer.h"
#include "gateway/queue/queue.h"
#include "gateway/analysis/engine_proxy_facade.h"

void WriteStatLine(const std::string& target, const CStatRecord& record) {
  StatWriterHolder holder;
  OpenStatWriter(holder, CreateStatWriter(target));
  WriteStatRecord(holder, record);
  CloseStatWriter(holder);
}

namespace {

// Free heap the allocator may keep for the next messages; more goes back to
// the system after a message.
constexpr size_t kKeptFreeMemory = 4 * 1024 * 1024;

// The allocator keeps what a message freed in its arenas (and a worker's
// arena is its own), so a message that needed much would leave the daemon
// that large: it is given back once the message is done. Asking what is free
// costs little; giving back costs more, and is done only when it pays.
void ReleaseFreeMemory() {
#ifdef __GLIBC__
  if (mallinfo2().fordblks > kKeptFreeMemory) malloc_trim(0);
#endif
}

}  // namespace

CAvTask::~CAvTask() { Join(); }

void CAvTask::AssignEnvelope(std::unique_ptr<CEnvelope> envelope) {
  SetStatus("Work!");
  envelope_ = std::move(envelope);
  Wake();
}

void CAvTask::CheckEnvelope(CMailAnalizer& analyzer) {
  const std::string id = envelope_->GetId();
  TraceMessage(kLogDetail, "AV: Start process envelope ID= %s\n", id.c_str());
  analyzer.ProcessEnvelope(*envelope_);
  TraceMessage(kLogDetail, "AV: End process envelope ID= %s, state=%c\n", id.c_str(), envelope_->GetState());
  envelope_.reset();
  ReleaseFreeMemory();
}

int CAvTask::Run() {
  std::unique_ptr<CZUMEProxy> proxy;
  try {
    const CheckOptions options{settings_.scan_mail_bases, settings_.scan_archives, settings_.cure};
    proxy = std::make_unique<CZUMEProxy>(settings_.engine, options, static_cast<int32_t>(settings_.scan_timeout));
  } catch (...) {
    TraceMessage(kLogMessage, "AV: cannot initialize AV Engine,\n");
    LogMessage(kLogAlways, kLogChannelMessage, "%s", "SCAN: Cannot initialize engine.");
    SetReady(1);
    return 0;
  }
  CMailAnalizer analyzer;
  analyzer.Init(settings_.temp_folder, settings_.groups, settings_.queue, proxy.get(), settings_.trace_info,
                settings_.stat_target);
  analyzer.SetHostName(settings_.host_name);
  analyzer.SetNotifySender(settings_.notify_from);
  analyzer.SetStatRecordWriter(WriteStatLine);
  TraceMessage(kLogDetail, "* Start AV thread\n");
  SetReady(0);
  SetStatus("");
  while (WaitForWork()) {
    PostStatEvent(StatId::kCheckingSessionsCurrent, 1);
    PostStatEvent(StatId::kCheckingSessionsMaximum, 1);
    try {
      if (envelope_) CheckEnvelope(analyzer);
    } catch (...) {
      TraceMessage(kLogDetail, "AV: process error.\n");
      LogMessage(kLogError, kLogChannelMessage, "%s", "SCAN: Unknown error while antiviral testing.");
    }
    PostStatEvent(StatId::kCheckingSessionsCurrent, -1);
    SetStatus("");
    // Envelopes that found every worker busy wait in esToCheck for this one.
    if (settings_.queue) settings_.queue->Wakeups().Notify(esToCheck);
  }
  if (envelope_ && !envelope_->GetId().empty()) {
    LogMessage(kLogError, kLogChannelMessage, "SCAN: Save unprocessed envelope=%s.", envelope_->GetId().c_str());
    // One the queue cannot hand back now it keeps, and hands back later.
    if (!settings_.queue->HandBack(*envelope_)) {
      TraceMessage(kLogDetail, "AV: %s is left to the queue\n", envelope_->GetId().c_str());
    }
  }
  envelope_.reset();
  TraceMessage(kLogDetail, "* Stop AV thread\n");
  return 0;
}
