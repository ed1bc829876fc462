#pragma once
// The waits of envelopes left with owed reports alone whose files could not
// take them (a full disk): kept in memory, so that such an envelope still
// costs one attempt per wait, and the failure is said once per envelope.
#include <ctime>
#include <string>
#include <unordered_map>

#include "gateway/queue/envelope.h"

class CQueue;

class OwedReportWaits {
 public:
  // Puts the envelope off by the schedule: in its file, or here when the
  // file cannot be written.
  void PutOff(CQueue& queue, CEnvelope& envelope);
  // The envelope's wait kept here has not ended: the scans pass it by.
  bool Waiting(const std::string& id) const;
  // The envelope left the queue or its wait is in its file again.
  void Forget(const std::string& id) { waits_.erase(id); }
  // Forgets waits long over: their envelopes left the queue meanwhile, as one
  // still there is read again when its wait ends.
  void DropStale();

 private:
  struct Wait {
    time_t due = 0;     // NowSteadyTime
    bool said = false;  // its failure to be stored was logged
  };
  static constexpr time_t kStaleSeconds = 3600;
  std::unordered_map<std::string, Wait> waits_;
};
