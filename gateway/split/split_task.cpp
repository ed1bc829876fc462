// One split worker: a data-file copy per destination domain, committed at
// once by the split journal, and the outcome it returns for the source.
#include "gateway/split/split_task.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "gateway/split/split_finish.h"
#include "gateway/split/unfinished_splits.h"
#include "gateway/core/failure_run_log.h"
#include "gateway/core/log.h"
#include "gateway/core/mail_address.h"
#include "gateway/core/strings.h"
#include "common/unique_fd.h"
#include "gateway/queue/durable_file.h"
#include "gateway/queue/queue.h"
#include "gateway/queue/split_journal.h"

namespace {

// Copies the open source, from its start, into the new file and flushes it;
// 0, or the errno of the step that failed.
int CopyData(int source, QueueDataWriter& target) {
  if (lseek(source, 0, SEEK_SET) != 0) return errno;
  if (target.file().CopyFrom(source) < 0) return target.file().Error();
  return target.Flush() ? 0 : errno;
}

// The data files of the new envelopes of one split: their writers remove
// them again unless the split commits.
struct SplitParts {
  std::vector<QueueDataWriter> data;

  void Commit() {
    for (QueueDataWriter& writer : data) writer.Commit();
  }
};
}  // namespace

std::string WithReason(const char* what, int error) {
  return error != 0 ? std::string(what) + ": " + ErrnoText(error) : std::string(what);
}

CSplitTask::~CSplitTask() { Join(); }

void CSplitTask::AssignEnvelope(std::unique_ptr<CEnvelope> envelope) {
  SetStatus("Work!");
  envelope_ = std::move(envelope);
  Wake();
}

int CSplitTask::Run() {
  TraceMessage(kLogDetail, "%% Start split thread\n");
  SetReady(0);
  SetStatus("");
  while (WaitForWork()) {
    if (envelope_) {
      const SplitResult result = Split(*envelope_);
      settings_.settle(*envelope_, result);
      envelope_.reset();
    }
    SetStatus("");
    queue_->Wakeups().Notify(esReadyToSplit);
  }
  if (envelope_) {
    settings_.settle(*envelope_, SplitResult{});
    envelope_.reset();
  }
  TraceMessage(kLogDetail, "%% Stop split thread\n");
  return 0;
}

namespace {
SplitResult PutOff(std::string what, bool names_id = true) {
  SplitResult result;
  result.outcome = SplitOutcome::kPutOff;
  result.reason = std::move(what);
  result.names_id = names_id;
  return result;
}
}  // namespace

SplitResult CSplitTask::Split(CEnvelope& source) {
  const std::string source_id = source.GetId();
  TraceMessage(kLogDetail, "SPLIT: Spliting envelope ID=%s\n", source_id.c_str());
  std::multimap<std::string, CRecipient> by_domain;
  std::set<std::string> domains;
  for (const CRecipient& recipient : source.GetRecipients()) {
    const std::string domain = MailAddressDomain(recipient.address);
    by_domain.emplace(domain, recipient);
    domains.insert(domain);
    TraceMessage(kLogDetail, "SPLIT: host=%s, address=%s\n", domain.c_str(), recipient.address.c_str());
  }
  SplitResult result;
  if (domains.empty()) {
    TraceMessage(kLogDetail, "SPLIT: an error in the envelope\n");
    result.outcome = SplitOutcome::kInvalid;
    return result;
  }
  if (domains.size() == 1) {
    result.outcome = SplitOutcome::kSendOn;
    return result;
  }

  // A damaged message is set aside here, once, rather than copied for every
  // domain and set aside at each copy's delivery.
  std::string damage;
  const UniqueFd source_data = queue_->OpenDataFile(source, damage);
  if (!source_data.ok()) {
    const int error = errno;
    if (damage.empty()) return PutOff(WithReason("SPLIT: Error copying data file", error));
    result.outcome = SplitOutcome::kDamaged;
    result.reason = damage;
    result.error = error;
    return result;
  }
  SplitParts parts;
  SplitJournal journal;
  journal.source_id = source_id;
  journal.source_data_file = source.GetDataFile();
  for (const std::string& domain : domains) {
    std::unique_ptr<CEnvelope> part = queue_->CreateEnvelope();
    if (!part) {
      TraceMessage(kLogDetail, "SPLIT: Error in NewEnvelope\n");
      return PutOff("SPLIT: Cannot create new envelope", false);
    }
    part->CopyAttributes(source);
    TraceMessage(kLogDetail, "SPLIT: recipients for host=%s\n", domain.c_str());
    for (auto [it, end] = by_domain.equal_range(domain); it != end; ++it) {
      part->AppendRecipient(it->second);
      TraceMessage(kLogDetail, "SPLIT: adding recipient=%s\n", it->second.address.c_str());
    }
    QueueDataWriter& target = parts.data.emplace_back(queue_->NewDataWriter());
    if (!target.ok()) {
      const int error = errno;
      TraceMessage(kLogDetail, "SPLIT: an error occured while data file copying\n");
      return PutOff(WithReason("SPLIT: Error getting data file", error));
    }
    int error = CopyData(source_data.get(), target);
    if (error == 0 && !target.Close()) error = errno != 0 ? errno : EIO;
    if (error != 0) {
      TraceMessage(kLogDetail, "SPLIT: an error occured while data file copying\n");
      return PutOff(WithReason("SPLIT: Error copying data file", error));
    }
    QueueStep("split-data-copied");
    part->SetDataFile(target.name());
    CQueue::AddSplitPart(journal, *part);
  }

  // The journal is the split's own durable work: once it counts, the new
  // envelopes are stored and the source finished with it (split_finish.h),
  // here or by the manager, and after a crash by the manager's first pass.
  std::string env_folder;
  bool data_flushed = false;
  switch (queue_->CommitSplit(source, journal, env_folder, data_flushed)) {
    case JournalCommit::kFailed: {
      const int error = errno;
      if (!data_flushed) return PutOff(WithReason("SPLIT: Error copying data file", error));
      TraceMessage(kLogDetail, "SPLIT: error in save\n");
      return PutOff(WithReason("SPLIT: Cannot change envelope state", error));
    }
    case JournalCommit::kExists:
      // A split of this source counted before and is not finished: that one
      // is finished, and the copies made now go.
      LogMessage(kLogMessage, kLogChannelSession, "%s: SPLIT: Split of this envelope counted before; finishing it.",
                 source_id.c_str());
      settings_.unfinished->Add(env_folder, source_id);
      result.outcome = SplitOutcome::kSplit;
      return result;
    case JournalCommit::kCommitted:
      break;
  }
  parts.Commit();
  result.outcome = SplitOutcome::kSplit;
  if (FinishSplit(*queue_, env_folder, journal, &source, true, *settings_.failures) != SplitFinish::kFinished) {
    // The journal counts: the rest is stored later, by the manager.
    settings_.unfinished->Add(env_folder, source_id);
    result.rest_waits = true;
  }
  return result;
}
