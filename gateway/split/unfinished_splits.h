#pragma once
// UnfinishedSplits: the splits that counted (their journal is in place) but
// are not finished, by source id. The split manager lists every journal of
// the queue folder when it starts (after a crash, a restart on a full disk,
// or ".c_send_off" and ".c_send_on") and a split worker adds the split it
// could not finish; at each of its passes the manager tries again those
// the daemon's outcome module does not put off, from the journal on disk, so
// nothing is lost with the manager and nothing waits for a restart. The
// scans of esReadyToSplit pass their sources by: a split that counted is finished,
// never made again.
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class CQueue;
class FailureRunLog;

// What a try made of one unfinished split.
struct SplitRetry {
  std::string source_id;
  bool finished = false;  // finished, or never can be; else it waits again
};

class UnfinishedSplits {
 public:
  void Add(const std::string& env_folder, const std::string& source_id);
  // Every journal in the folder. Only while no split worker runs: a worker
  // finishes its own split.
  void AddFolder(const std::string& env_folder);
  bool Contains(const std::string& source_id);
  // The manager's thread: tries again each split `waiting` does not put
  // off. One that is finished, or cannot ever be (a lost part, an unreadable
  // journal: logged), leaves the list. Returns what became of each tried.
  std::vector<SplitRetry> FinishDue(CQueue& queue, const std::function<bool(const std::string&)>& waiting,
                                    FailureRunLog& failures);
  size_t Size();

 private:
  std::mutex lock_;
  std::map<std::string, std::string> splits_;  // source id -> its env folder
};
