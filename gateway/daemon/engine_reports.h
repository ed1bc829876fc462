#pragma once
// What the engine processes report reaches the daemon's log: their standard
// error is a pipe the control loop drains at each pass, so that a
// checked-objects database they cannot use, or a scan server they had to
// start again, is not seen only on a terminal nobody watches. A line that
// comes again and again (each scanning process says the same) is logged once
// for a run of it, then counted.
#include <string>

#include "common/unique_fd.h"
#include "gateway/core/failure_run_log.h"
#include "gateway/core/log.h"

class EngineReports {
 public:
  // Makes the pipe, both ends non-blocking: an engine process never waits
  // for the daemon to read (a line the full pipe cannot take is lost). The
  // write end is what the engine processes get as their standard error.
  bool Open();
  int WriteEnd() const { return write_.get(); }
  // Logs every whole line that came since the last call, "Anti-Virus
  // engine: " in front.
  void Drain();

 private:
  // The longest line kept; the rest of a longer one is cut.
  static constexpr size_t kLineMax = 1024;

  UniqueFd read_;
  UniqueFd write_;
  std::string partial_;
  FailureRunLog runs_{kLogWarning, kLogChannelSystem};
};
