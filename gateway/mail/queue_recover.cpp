// Start-up recovery of the queue.
#include <cstdio>

#include "gateway/core/stats.h"
#include "gateway/mail/durable_file.h"
#include "gateway/mail/queue.h"

namespace {
constexpr size_t kIdLength = 13;

bool IsWorkingState(char c) { return c >= '1' && c <= '6'; }
}  // namespace

// A crash can leave work files (never committed: they go) and pending files
// (committed: they replace whatever other state file their id still has).
void CQueue::FinishInterruptedChanges() {
  std::vector<std::string> names;
  env_.List(std::string(1, kWorkPrefix), 0, names, false);
  for (const auto& name : names) {
    env_.RemoveFile(name);
    QueueStep("work-dropped");
  }
  names.clear();

  env_.List(std::string(1, kPendingPrefix), 0, names, false);
  for (const auto& name : names) {
    if (name.size() != 2 + kIdLength || !IsWorkingState(name[1])) continue;
    const std::string id = name.substr(2);
    for (char state = '1'; state <= '6'; ++state) {
      if (env_.FileExists(state + id)) {
        env_.RemoveFile(state + id);
        QueueStep("superseded-removed");
      }
    }
    SyncPath(env_.GetPath());
    rename(env_.FilePath(name).c_str(), env_.FilePath(name.substr(1)).c_str());
    QueueStep("pending-renamed");
  }
  SyncPath(env_.GetPath());
}

void CQueue::Recover() {
  try {
    FinishInterruptedChanges();
    static const struct {
      char from, to;
    } kBack[] = {{esChecking, esToCheck}, {esSpliting, esReadyToSplit}, {esSending, esToSend}};
    for (const auto& step : kBack) {
      std::vector<CEnvelope> envelopes;
      Scan(step.from, 0, envelopes);
      for (auto& envelope : envelopes) ChangeEnvelopeState(envelope, step.to);
    }
    std::vector<std::string> names;
    env_.List("*", 0, names, false);
    PostStatEvent(8, static_cast<int>(names.size()));
  } catch (...) {
    // Recovery never stops the start; what cannot be changed keeps its file.
  }
}
