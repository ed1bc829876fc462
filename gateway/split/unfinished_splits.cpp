// UnfinishedSplits: the splits whose journal is in place, and their finish
// when due.
#include "gateway/split/unfinished_splits.h"

#include <unistd.h>

#include <utility>
#include <vector>

#include "gateway/split/split_finish.h"
#include "gateway/core/log.h"
#include "gateway/queue/split_journal.h"

// Maps each source id to the folder of its split journal; adding an id again replaces the folder.
// FinishDue copies out the due splits, finishes each from its journal and erases those that need
// no further try.
void UnfinishedSplits::Add(const std::string& env_folder, const std::string& source_id) {
  std::lock_guard guard(lock_);
  splits_[source_id] = env_folder;
}

void UnfinishedSplits::AddFolder(const std::string& env_folder) {
  for (const std::string& source_id : SplitJournalSources(env_folder)) Add(env_folder, source_id);
}

bool UnfinishedSplits::Contains(const std::string& source_id) {
  std::lock_guard guard(lock_);
  return splits_.count(source_id) != 0;
}

std::vector<SplitRetry> UnfinishedSplits::FinishDue(CQueue& queue,
                                                    const std::function<bool(const std::string&)>& waiting,
                                                    FailureRunLog& failures) {
  std::vector<std::pair<std::string, std::string>> due;
  {
    // The lock covers only the copying, so Add and Contains need not wait for the disk work below.
    std::lock_guard guard(lock_);
    for (const auto& [source_id, env_folder] : splits_) {
      if (!waiting(source_id)) due.emplace_back(source_id, env_folder);
    }
  }
  std::vector<SplitRetry> tried;
  for (const auto& [source_id, env_folder] : due) {
    SplitJournal journal;
    bool done = true;
    if (ReadSplitJournal(env_folder, source_id, journal)) {
      const SplitFinish result = FinishSplit(queue, env_folder, journal, nullptr, false, failures);
      // A split with a lost part counts as done too: FinishSplit has logged it, and its source and
      // journal stay on disk.
      done = result != SplitFinish::kUnfinished;
    } else if (const std::string path = env_folder + "/" + SplitJournalName(source_id);
               access(path.c_str(), F_OK) == 0) {
      // An unreadable journal is logged and a missing one passed over; done stays true for both,
      // so neither is tried at every pass.
      LogMessage(kLogError, kLogChannelSession, "SPLIT: Unreadable split journal %s left in place.", path.c_str());
    }
    tried.push_back({source_id, done});
    // An unfinished split keeps its entry for a later call.
    if (!done) continue;
    std::lock_guard guard(lock_);
    splits_.erase(source_id);
  }
  return tried;
}

size_t UnfinishedSplits::Size() {
  std::lock_guard guard(lock_);
  return splits_.size();
}
