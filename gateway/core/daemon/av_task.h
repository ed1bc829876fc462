#pragma once
// CAvTask: one anti-virus worker. It checks one envelope at a time with its
// own checker (engine proxy and message analyzer) and moves it on to "3"
// when recipients that no checking group claims remain, else to "9".
// A check that failed leaves the envelope in "2": it is never passed on
// unchecked.
#include <memory>

#include "gateway/core/daemon/av_backend.h"
#include "gateway/core/daemon/av_settings.h"
#include "gateway/core/daemon/event_worker.h"
#include "gateway/mail/envelope.h"

class CAvTask : public EventWorker {
 public:
  explicit CAvTask(const CAvSettings& settings) : settings_(settings) {}
  ~CAvTask() override;

  int Run() override;
  // Manager's thread, on a worker found idle: takes the envelope and wakes
  // the worker.
  void AssignEnvelope(std::unique_ptr<CEnvelope> envelope);

 private:
  void CheckEnvelope(AvEnvelopeChecker& checker);

  CAvSettings settings_;
  std::unique_ptr<CEnvelope> envelope_;
};
