// One analysis worker thread: its engine link, the analyzer it runs each
// claimed envelope through, and the memory it gives back afterwards.
#include "gateway/daemon/av_task.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "common/file_read.h"

#include "gateway/core/log.h"
#include "gateway/core/stat_writer.h"
#include "gateway/core/stats.h"
#include "gateway/analysis/mail_analizer.h"
#include "gateway/daemon/message_outcomes.h"
#include "gateway/queue/queue.h"
#include "gateway/analysis/engine_proxy_facade.h"

void WriteStatLine(const std::string& target, const CStatRecord& record) {
  StatWriterHolder holder;
  OpenStatWriter(holder, CreateStatWriter(target));
  WriteStatRecord(holder, record);
  CloseStatWriter(holder);
}

namespace {

// Memory the daemon may have grown by since it last gave back what was free;
// more goes back to the system after a message.
constexpr size_t kKeptFreeMemory = 4 * 1024 * 1024;

// The daemon's resident bytes, 0 when they cannot be read. The file is
// opened for each read: a descriptor kept for good would be one less for
// the checks when the daemon runs short of them.
size_t ResidentBytes() {
  std::string text;
  if (!ReadWholeFile("/proc/self/statm", text, 4096)) return 0;
  unsigned long long pages[2] = {0, 0};
  if (std::sscanf(text.c_str(), "%llu %llu", &pages[0], &pages[1]) != 2) return 0;
  return static_cast<size_t>(pages[1]) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The allocator keeps what a message freed in its arenas (and a worker's
// arena is its own), so a message that needed much would leave the daemon
// that large: it is given back once the message is done. The free memory the
// allocator reports is no guide (a trim leaves the chunks free, only their
// pages go back, so once past any bound it stays past it, and reading it
// locks every arena), and a trim of every arena after every message costs
// each worker its pages and every thread its address translations. What
// tells is the daemon's resident size: a trim is made when it grew by more
// than the bound since the last one, by one worker at a time. A size read
// while other checks hold their messages is no idle size, though: when the
// last check running ends, the daemon is held to the bound above its size
// after the last trim made with no check running, so that what overlapping
// checks needed goes back once they are all done.
class FreeMemoryRelease {
 public:
  void CheckBegins() { ++running_; }

  void CheckEnded() {
#ifdef __GLIBC__
    const bool last = --running_ == 0;
    const size_t resident = ResidentBytes();
    const size_t reference = last ? after_idle_trim_.load() : after_trim_.load();
    if (resident != 0 && resident <= reference + kKeptFreeMemory) return;
    std::unique_lock<std::mutex> lock(trimming_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    malloc_trim(0);
    const size_t after = ResidentBytes();
    after_trim_.store(after);
    if (running_.load() == 0) after_idle_trim_.store(after);
#else
    --running_;
#endif
  }

 private:
  std::atomic<int> running_{0};
  std::atomic<size_t> after_trim_{0};
  std::atomic<size_t> after_idle_trim_{0};
  std::mutex trimming_;
};

FreeMemoryRelease& MemoryRelease() {
  static FreeMemoryRelease release;
  return release;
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
  MemoryRelease().CheckBegins();
  struct Ended {
    ~Ended() { MemoryRelease().CheckEnded(); }
  } ended;
  AnalysisResult result = analyzer.ProcessEnvelope(*envelope_);
  if (settings_.queue) {
    const OutcomeSettings outcomes{settings_.queue, settings_.schedule, settings_.reports.get()};
    SettleAnalysis(outcomes, analyzer, *envelope_, std::move(result));
  }
  TraceMessage(kLogDetail, "AV: End process envelope ID= %s, state=%c\n", id.c_str(), envelope_->GetState());
  envelope_.reset();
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
    HandBackUnchecked(*settings_.queue, *envelope_);
  }
  envelope_.reset();
  TraceMessage(kLogDetail, "* Stop AV thread\n");
  return 0;
}
