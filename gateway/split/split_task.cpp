#include "gateway/split/split_task.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <vector>

#include "gateway/split/split_backoff.h"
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
    if (envelope_) NewEnvelope();
    SetStatus("");
    queue_->Wakeups().Notify(esReadyToSplit);
  }
  if (envelope_) {
    TraceMessage(kLogDetail, "%% esSpliting -> esReadyToSplit\n");
    // One the queue cannot hand back now it keeps, and hands back later.
    if (!queue_->HandBack(*envelope_))
      TraceMessage(kLogDetail, "SPLIT: %s is left to the queue\n", envelope_->GetId().c_str());
    envelope_.reset();
  }
  TraceMessage(kLogDetail, "%% Stop split thread\n");
  return 0;
}

bool CSplitTask::PutBack(CEnvelope& source, const std::string& id, const std::string& what) {
  settings_.failures->Failed(what, id.empty() ? what + "." : id + ": " + what + ".");
  // Put off before it is back in esReadyToSplit: the change wakes the manager.
  const int64_t delay = settings_.backoff->Failed(source.GetId());
  TraceMessage(kLogDetail, "SPLIT: %s put off for %lld s\n", source.GetId().c_str(),
               static_cast<long long>(delay / 1000));
  // A change that counted before it failed leaves the envelope to the next
  // stage: only one still held here goes back. One the queue cannot hand
  // back now it keeps, and hands back later.
  if (source.GetState() == esSpliting && !queue_->HandBack(source)) {
    TraceMessage(kLogDetail, "SPLIT: %s is left to the queue\n", source.GetId().c_str());
  }
  return false;
}

bool CSplitTask::NewEnvelope() {
  std::unique_ptr<CEnvelope> source = std::move(envelope_);
  const std::string source_id = source->GetId();
  TraceMessage(kLogDetail, "SPLIT: Spliting envelope ID=%s\n", source_id.c_str());
  std::multimap<std::string, CRecipient> by_domain;
  std::set<std::string> domains;
  for (const CRecipient& recipient : source->GetRecipients()) {
    const std::string domain = MailAddressDomain(recipient.address);
    by_domain.emplace(domain, recipient);
    domains.insert(domain);
    TraceMessage(kLogDetail, "SPLIT: host=%s, address=%s\n", domain.c_str(), recipient.address.c_str());
  }
  if (domains.empty()) {
    TraceMessage(kLogDetail, "SPLIT: an error in the envelope\n");
    // Dropped mail is an error, not a trace detail.
    LogMessage(kLogError, kLogChannelSession, "%s: SPLIT: Envelope is invalid, dropped.", source_id.c_str());
    // One that cannot be removed now the queue removes later.
    if (!queue_->Finish(*source)) TraceMessage(kLogDetail, "SPLIT: %s is left to the queue\n", source_id.c_str());
    return false;
  }
  if (domains.size() == 1) {
    if (!queue_->SendOn(*source)) {
      // The queue keeps it and makes the change again at the next passes.
      const std::string what = WithReason("SPLIT: Cannot change envelope state", errno);
      settings_.failures->Failed(what, source_id + ": " + what + ".");
      return false;
    }
    settings_.backoff->Succeeded(source_id);
    TraceMessage(kLogDetail, "SPLIT: nothing to split\n");
    LogMessage(kLogMessage, kLogChannelSession, "%s: SPLITTED, domain=<%s>, nrcpt=%d, srcid=%s", source_id.c_str(),
               MailAddressDomain(source->GetRecipients().front().address).c_str(),
               static_cast<int>(source->GetRecipients().size()), source_id.c_str());
    return true;
  }

  // A damaged message is set aside here, once, rather than copied for every
  // domain and set aside at each copy's delivery.
  std::string damage;
  const UniqueFd source_data = queue_->OpenDataFile(*source, damage);
  if (!source_data.ok()) {
    const int error = errno;
    if (!damage.empty() && queue_->SetAsideDamaged(*source, damage)) {
      settings_.backoff->Succeeded(source_id);
      return false;
    }
    return PutBack(*source, source_id, WithReason("SPLIT: Error copying data file", error));
  }
  SplitParts parts;
  SplitJournal journal;
  journal.source_id = source_id;
  journal.source_data_file = source->GetDataFile();
  for (const std::string& domain : domains) {
    std::unique_ptr<CEnvelope> part = queue_->CreateEnvelope();
    if (!part) {
      TraceMessage(kLogDetail, "SPLIT: Error in NewEnvelope\n");
      return PutBack(*source, std::string(), "SPLIT: Cannot create new envelope");
    }
    part->CopyAttributes(*source);
    TraceMessage(kLogDetail, "SPLIT: recipients for host=%s\n", domain.c_str());
    for (auto [it, end] = by_domain.equal_range(domain); it != end; ++it) {
      part->AppendRecipient(it->second);
      TraceMessage(kLogDetail, "SPLIT: adding recipient=%s\n", it->second.address.c_str());
    }
    QueueDataWriter& target = parts.data.emplace_back(queue_->NewDataWriter());
    if (!target.ok()) {
      const int error = errno;
      TraceMessage(kLogDetail, "SPLIT: an error occured while data file copying\n");
      return PutBack(*source, source_id, WithReason("SPLIT: Error getting data file", error));
    }
    int error = CopyData(source_data.get(), target);
    if (error == 0 && !target.Close()) error = errno != 0 ? errno : EIO;
    if (error != 0) {
      TraceMessage(kLogDetail, "SPLIT: an error occured while data file copying\n");
      return PutBack(*source, source_id, WithReason("SPLIT: Error copying data file", error));
    }
    QueueStep("split-data-copied");
    part->SetDataFile(target.name());
    CQueue::AddSplitPart(journal, *part);
  }

  std::string env_folder;
  bool data_flushed = false;
  switch (queue_->CommitSplit(*source, journal, env_folder, data_flushed)) {
    case JournalCommit::kFailed: {
      const int error = errno;
      if (!data_flushed) return PutBack(*source, source_id, WithReason("SPLIT: Error copying data file", error));
      TraceMessage(kLogDetail, "SPLIT: error in save\n");
      return PutBack(*source, source_id, WithReason("SPLIT: Cannot change envelope state", error));
    }
    case JournalCommit::kExists:
      // A split of this source counted before and is not finished: that one
      // is finished, and the copies made now go.
      LogMessage(kLogMessage, kLogChannelSession, "%s: SPLIT: Split of this envelope counted before; finishing it.",
                 source_id.c_str());
      settings_.backoff->Succeeded(source_id);
      settings_.unfinished->Add(env_folder, source_id);
      return true;
    case JournalCommit::kCommitted:
      break;
  }
  parts.Commit();
  settings_.backoff->Succeeded(source_id);
  if (FinishSplit(*queue_, env_folder, journal, source.get(), true, *settings_.failures) != SplitFinish::kFinished) {
    // The journal counts: the rest is stored later, by the manager.
    settings_.backoff->Failed(source_id);
    settings_.unfinished->Add(env_folder, source_id);
  }
  return true;
}
