#pragma once
// CAvTask: one anti-virus worker. It keeps one engine proxy and one message
// analyzer for its whole life and runs each envelope handed to it through
// the analyzer, whose outcome the daemon's outcome module applies: on
// (esReadyToSplit or esFinished) or, when the analysis could not finish,
// back to esToCheck with every recipient: a failed check is never passed on
// as if it were clean.
#include <memory>

#include "gateway/daemon/av_settings.h"
#include "gateway/core/event_worker.h"
#include "gateway/core/stat_record.h"
#include "gateway/queue/envelope.h"

class CMailAnalizer;

class CAvTask : public EventWorker {
 public:
  explicit CAvTask(const CAvSettings& settings) : settings_(settings) {}
  ~CAvTask() override;

  int Run() override;
  // Manager's thread, on a worker found idle: takes the envelope and wakes
  // the worker.
  void AssignEnvelope(std::unique_ptr<CEnvelope> envelope);

 private:
  void CheckEnvelope(CMailAnalizer& analyzer);

  CAvSettings settings_;
  std::unique_ptr<CEnvelope> envelope_;
};

// Delivers one statistics record to the sink AVStatistics names (one sink
// made, used and deleted per record).
void WriteStatLine(const std::string& target, const CStatRecord& record);
