// The end of a split that counted: its parts stored under the journal's
// ids, the source finished, then the journal marked and removed.
#include "gateway/split/split_finish.h"

#include <cerrno>
#include <vector>

#include "gateway/split/split_task.h"
#include "gateway/core/failure_run_log.h"
#include "gateway/core/log.h"
#include "gateway/core/mail_address.h"
#include "gateway/queue/queue.h"

SplitFinish FinishSplit(CQueue& queue, const std::string& env_folder, SplitJournal& journal, CEnvelope* held,
                        bool fresh, FailureRunLog& failures) {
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
    if (!fresh && queue.SplitPartStored(env_folder, part)) {
      stored.push_back(i);
      continue;
    }
    if (!queue.StoreSplitPart(env_folder, journal.envelope_texts[i], part)) {
      TraceMessage(kLogDetail, "SPLIT: error in save\n");
      const std::string what = WithReason("SPLIT: Cannot change envelope state", errno);
      failures.Failed(what, part.GetId() + ": " + what + ".");
      unfinished = true;
      continue;
    }
    stored.push_back(i);
    LogMessage(kLogMessage, kLogChannelSession, "%s: SPLITTED: domain=<%s>, nrcpt=%d, srcid=%s", part.GetId().c_str(),
               MailAddressDomain(part.GetRecipients().front().address).c_str(),
               static_cast<int>(part.GetRecipients().size()), source_id.c_str());
  }
  // The new names reach the disk before anything relies on them: the marks
  // below, or the removal of the source.
  if (!stored.empty()) queue.FlushSplitParts(env_folder);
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
  queue.FinishSplitSource(env_folder, journal, held);
  if (RemoveSplitJournal(env_folder, source_id)) return SplitFinish::kFinished;
  // Every part is stored and the source is gone: the journal alone is left,
  // and goes at the manager's next passes. Its parts are marked first, so
  // that no pass stores again a part whose delivery ended meanwhile.
  const std::string what = WithReason("SPLIT: Cannot remove the split journal", errno);
  failures.Failed(what, source_id + ": " + what + ".");
  std::vector<size_t> unmarked;
  for (size_t i = 0; i < journal.envelope_texts.size(); ++i) {
    if (!journal.stored[i]) unmarked.push_back(i);
  }
  if (!unmarked.empty() && !MarkSplitPartsStored(env_folder, journal, unmarked)) {
    TraceMessage(kLogDetail, "SPLIT: %s: cannot mark the new envelopes stored in the journal\n", source_id.c_str());
  }
  return SplitFinish::kUnfinished;
}
