#include "gateway/daemon/split_finish.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "gateway/daemon/split_task.h"
#include "gateway/core/failure_run_log.h"
#include "gateway/core/log.h"
#include "gateway/core/stats.h"
#include "gateway/queue/durable_file.h"
#include "gateway/queue/queue.h"
#include "common/path.h"

namespace {

// Stores the part's text in esToSend under its own id, never over another file:
// the journal knows the part by that id. False with errno.
bool StorePart(CQueue& queue, const std::string& env_folder, const std::string& text, const CEnvelope& part) {
  const std::string name = StateFileName(esToSend, part.GetId());
  const std::string work = env_folder + "/" + kWorkPrefix + name;
  if (!WriteFileDurably(work, text)) return false;
  if (!RenameNoReplace(work, env_folder + "/" + name)) {
    const int error = errno;
    unlink(work.c_str());
    errno = error;
    return false;
  }
  QueueStep("split-part-stored");
  PostStatEvent(StatId::kStoredMessages, 1);
  queue.Wakeups().Notify(esToSend);
  return true;
}

// The source goes to esFinished through the queue, which frees its id; when the
// queue cannot (the file is not where the queue now looks, after a reload
// moved it), every name of the id goes by hand, then its data file.
void FinishSource(CQueue& queue, const std::string& env_folder, const SplitJournal& journal, CEnvelope* held) {
  CEnvelope loaded;
  CEnvelope* source = held;
  for (const char state : kWorkingStates) {
    if (!source && loaded.ReadFile(env_folder + "/" + StateFileName(state, journal.source_id))) source = &loaded;
  }
  if (source && source->GetDataFile() == journal.source_data_file && queue.ChangeEnvelopeState(*source, esFinished))
    return;
  bool removed = false;
  for (const char state : kWorkingStates) {
    const std::string name = StateFileName(state, journal.source_id);
    removed = unlink((env_folder + "/" + name).c_str()) == 0 || removed;
    unlink((env_folder + "/" + kPendingPrefix + name).c_str());
  }
  SyncPath(env_folder);
  if (!journal.source_data_file.empty()) unlink((FolderOf(env_folder) + "/msgd/" + journal.source_data_file).c_str());
  if (removed) PostStatEvent(StatId::kStoredMessages, -1);
}
}  // namespace

SplitFinish FinishSplit(CQueue& queue, const std::string& env_folder, SplitJournal& journal, CEnvelope* held,
                        bool fresh, FailureRunLog& failures) {
  const std::string data_folder = FolderOf(env_folder) + "/msgd";
  const std::string& source_id = journal.source_id;
  std::vector<size_t> stored;
  std::vector<std::string> lost;
  bool unfinished = false;
  for (size_t i = 0; i < journal.envelope_texts.size(); ++i) {
    if (journal.stored[i]) continue;
    CEnvelope part;
    if (!part.ParseFileText(journal.envelope_texts[i]) || part.GetRecipients().empty()) {
      lost.push_back("an unreadable new envelope (number " + std::to_string(i + 1) + ")");
      continue;
    }
    if (!fresh && SplitPartStored(env_folder, data_folder, part)) {
      stored.push_back(i);
      continue;
    }
    if (!StorePart(queue, env_folder, journal.envelope_texts[i], part)) {
      TraceMessage(kLogDetail, "SPLIT: error in save\n");
      const std::string what = WithReason("SPLIT: Cannot change envelope state", errno);
      failures.Failed(what, part.GetId() + ": " + what + ".");
      unfinished = true;
      continue;
    }
    stored.push_back(i);
    LogMessage(kLogMessage, kLogChannelSession, "%s: SPLITTED: domain=<%s>, nrcpt=%d, srcid=%s", part.GetId().c_str(),
               RecipientDomain(part.GetRecipients().front().address).c_str(),
               static_cast<int>(part.GetRecipients().size()), source_id.c_str());
  }
  // The new names reach the disk before anything relies on them: the marks
  // below, or the removal of the source.
  if (!stored.empty()) SyncPath(env_folder);
  if (unfinished || !lost.empty()) {
    if (!stored.empty() && !MarkSplitPartsStored(env_folder, journal, stored))
      TraceMessage(kLogDetail, "SPLIT: %s: cannot mark the new envelopes stored in the journal\n", source_id.c_str());
    if (unfinished) return SplitFinish::kUnfinished;
    for (const std::string& part : lost) {
      LogMessage(kLogError, kLogChannelSession,
                 "%s: SPLIT: Split cannot be finished: %s is lost; the source stays in the queue.", source_id.c_str(),
                 part.c_str());
    }
    return SplitFinish::kPartLost;
  }
  FinishSource(queue, env_folder, journal, held);
  RemoveSplitJournal(env_folder, source_id);
  return SplitFinish::kFinished;
}
