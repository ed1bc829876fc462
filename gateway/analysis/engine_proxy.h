#pragma once
// The worker's side of the engine bridge: checks one file at a time with the
// worker's options and time-out, keeps the last result and writes it into a
// template context. One per anti-virus worker, never shared, not locked.
#include <cstdint>
#include <string>

#include "gateway/analysis/engine_facade.h"

class CBasicAVManager;

namespace vorn {
class lang_context;
}

// The three check options, in the configuration's order.
struct CheckOptions {
  uint8_t scan_mail_bases = 1;
  uint8_t scan_archives = 1;
  uint8_t cure = 0;
};

class CBasicAVProxy {
 public:
  CBasicAVProxy(CBasicAVManager* manager, const CheckOptions& options, int32_t timeout_seconds)
      : manager_(manager), options_(options), timeout_(timeout_seconds) {}
  virtual ~CBasicAVProxy() = default;
  CBasicAVProxy(const CBasicAVProxy&) = delete;
  CBasicAVProxy& operator=(const CBasicAVProxy&) = delete;

  // The check status of the file (CheckStatus); ERROR when it could not be
  // checked.
  virtual int32_t CheckFile(const std::string& path) = 0;
  // Adds the SCAN_RESULT node of the last check to the context and appends
  // its detection names to names (", " between them).
  virtual void GetTemplateValues(vorn::lang_context& context, std::string& names) = 0;
  // Why the last check gave no plain verdict, in plain words for the log and
  // the notices ("corrupted", "the engine timed out after 30 s", ...); empty
  // after a clean check or a detection, whose names say enough.
  virtual std::string LastReason() const = 0;
  // Whether the last check could not be made (no engine, the message's
  // time spent, the engine failed or timed out): its ERROR says nothing of
  // the file, where another ERROR is the engine's answer on it.
  virtual bool LastFailed() const = 0;
  // Whether the last check's answer is the engine's word on damage of the
  // file (EngineVerdict::damage), never a check cut short or failed.
  virtual bool LastDamage() const = 0;
  // The shortage or I/O error (errno) that kept an engine process from
  // checking the last file whole; 0 after a check that gave an answer or
  // failed otherwise. Such a check is no verdict but a failed step of the
  // analysis.
  virtual int LastSystemError() const = 0;
  virtual void Reset() = 0;
  // Keeps the last check's answer aside, and makes the answer kept the last
  // one again: where one part is checked in several readings, the answer
  // on the reading that stands is reported without asking the engine again
  // (which would cost another check and, once the message's time is spent,
  // give another answer).
  virtual void KeepLast() = 0;
  virtual void RestoreKept() = 0;

  // The checks of one message share its time-out: from StartMessageClock on,
  // a check gets no more than the time the message has left, and once that
  // is spent every check is ERROR at once (MessageTimeOutReason), so that a
  // message of many parts cannot hold its worker for longer than one check
  // may take. Without a time-out (0) there is no clock.
  void StartMessageClock();
  void StopMessageClock() { deadline_ms_ = 0; }

 protected:
  // The time-out of the next check: seconds (0: none); cut when the
  // message's clock made it shorter than the time-out of one check; spent
  // when the message has no time left.
  struct CheckTime {
    uint32_t seconds = 0;
    bool cut = false;
    bool spent = false;
  };
  CheckTime NextCheckTime() const;
  std::string MessageTimeOutReason() const;

  CBasicAVManager* manager_;  // not owned
  CheckOptions options_;
  int32_t timeout_;
  int64_t deadline_ms_ = 0;  // monotonic; 0 while no message clock runs
};

// 0x1C80, plus 0x200 for mail bases, 0x140 for archives, 0x4 when curing,
// else 0x2.
EngineCheckFlags MakeCheckFlags(const CheckOptions& options);
// The check status of an engine result (VerdictOfEngineResult); a missing
// result is ERROR.
int32_t MapEngineResult(const EngineCheckResult* result);
