// The envelope side of the message analyzer: grouping the recipients,
// running the one parse for all groups, and carrying out each group's
// verdict (processed copy or block, backup and quarantine copies, log lines,
// counters, notifications, the statistics record).
#include "gateway/analysis/mail_analizer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "gateway/core/log.h"
#include "gateway/core/stats.h"
#include "gateway/core/strings.h"
#include "common/file_open.h"
#include "common/file_read.h"
#include "common/unique_fd.h"
#include "gateway/analysis/engine_proxy.h"
#include "gateway/analysis/check_status_names.h"
#include "gateway/queue/envelope.h"
#include "gateway/compose/message_copy.h"
#include "gateway/queue/queue.h"

namespace {
constexpr char kUnknownId[] = "unknown";
// The part files of one message, kept emptied for the next (a message of
// many parts makes a few more, removed as before).
constexpr size_t kReusedTemporaryFiles = 16;

// Statistics verdict of a message's worst status; -1 for none.
int VerdictOf(int32_t status) {
  switch (status) {
    case CS_CLEAN:
      return kVerdictClean;
    case CS_DETECTED:
      return kVerdictInfected;
    case CS_SUSPICION:
      return kVerdictSuspicious;
    case CS_CURED:
      return kVerdictCured;
    case CS_FILTERED:
      return kVerdictFiltered;
    case CS_PROTECTED:
      return kVerdictProtected;
    case CS_ERROR:
      return kVerdictError;
    default:
      return -1;
  }
}

// OUTCOME ("blocked" or "delivered") and REASON (why parts gave no plain
// verdict) for the notices: as variables and as nodes at the top, and as an
// OUTCOME node under every part's SCAN_RESULT, so that a template can name a
// part's action only where the message went on and never call a blocked
// message's part "placeholder" as if it had been delivered.
void AddOutcome(vorn::lang_context& context, bool blocked, const std::string& reasons) {
  const std::string outcome = blocked ? "blocked" : "delivered";
  vorn::lang_context node("OUTCOME", outcome);
  node.var("OUTCOME") = outcome;
  for (vorn::lang_context& part : context.children) {
    if (part.name != "PART") continue;
    for (vorn::lang_context& result : part.children) {
      if (result.name == "SCAN_RESULT") result.add_child(vorn::lang_context(node));
    }
  }
  context.var("OUTCOME") = outcome;
  context.add_child(std::move(node));
  context.var("REASON") = reasons;
  if (reasons.empty()) return;
  vorn::lang_context reason("REASON", reasons);
  reason.var("REASON") = reasons;
  context.add_child(std::move(reason));
}

// OMITTED_PARTS: the clean parts a notice does not list, as a variable and
// a node at the top; none when every part is listed.
void AddOmittedParts(vorn::lang_context& context, size_t omitted) {
  if (omitted == 0) return;
  const std::string count = std::to_string(omitted);
  vorn::lang_context node("OMITTED_PARTS", count);
  node.var("OMITTED_PARTS") = count;
  context.var("OMITTED_PARTS") = count;
  context.add_child(std::move(node));
}

// What one log line lists of a group's names: the first kMaxLoggedNames,
// then how many more there are, so that a message of thousands of findings
// does not make a line of hundreds of kilobytes. The notices list them all.
constexpr size_t kMaxLoggedNames = 32;

std::string LoggedNames(const std::string& names) {
  const std::vector<std::string_view> split = SplitNames(names);
  if (split.size() <= kMaxLoggedNames) return LineSafe(names);
  std::string listed;
  for (size_t i = 0; i < kMaxLoggedNames; ++i) AppendName(listed, std::string(split[i]));
  return LineSafe(listed) + " and " + std::to_string(split.size() - kMaxLoggedNames) + " more";
}

// The SCANNED and BLOCKED lines' reason field, when parts gave no plain
// verdict.
std::string ReasonField(const std::string& reasons) {
  if (reasons.empty()) return std::string();
  std::string quoted;
  for (const char c : LineSafe(reasons)) quoted += c == '"' ? '\'' : c;
  return ", reason=\"" + quoted + "\"";
}

}  // namespace

CMailAnalizer::CMailAnalizer() = default;

CMailAnalizer::~CMailAnalizer() {
  body_.Abandon();
  RemoveTemporaryFolder();
}

void CMailAnalizer::RemoveTemporaryFolder() {
  if (temp_folder_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(temp_folder_, ignored);
  temp_folder_.clear();
}

// Part files have predictable names: they live in a folder of this
// analyzer's own that nobody else may enter.
bool CMailAnalizer::MakeTemporaryFolder() {
  RemoveTemporaryFolder();
  std::string pattern = temp_base_ + "/" + kTempFolderPrefix + std::to_string(getpid()) + ".XXXXXX";
  temp_folder_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  if (!temp_folder_.empty() && !OpenFolderToEngineUser(temp_folder_)) {
    const int error = errno;
    RemoveTemporaryFolder();
    errno = error;
  }
  temp_files_.SetFolder(temp_folder_);
  return !temp_folder_.empty();
}

void CMailAnalizer::Init(const std::string& temp_folder, const CPolicyGroupList& groups, CQueue* queue,
                         CBasicAVProxy* proxy, bool trace_info, const std::string& stat_target) {
  temp_base_ = temp_folder.empty() ? std::string("/tmp") : temp_folder;
  MakeTemporaryFolder();
  temp_files_.KeepFilesForReuse(kReusedTemporaryFiles);
  groups_ = groups;
  queue_ = queue;
  proxy_ = proxy;
  trace_info_ = trace_info;
  stat_target_ = stat_target;
}

void CMailAnalizer::Reset() {
  boundary_.clear();
  body_file_.clear();
  header_lines_.clear();
}

void CMailAnalizer::GroupRecipients(const std::string& sender, const std::vector<std::string>& recipients,
                                    std::vector<std::string>& checked, bool& any_checked,
                                    const std::string& envelope_id) {
  ResetGroups(groups_);
  for (const std::string& recipient : recipients) {
    bool check = false;
    std::string name;
    FindGroup(groups_, sender, recipient, check, name);
    if (check) {
      checked.push_back(recipient);
      any_checked = true;
      continue;
    }
    LogMessage(kLogMessage, kLogChannelSession, "%s: SCANNED, group=\"%s\", srcid=%s, status=\"NOT_CHECK\"",
               envelope_id.c_str(), LineSafe(name).c_str(), envelope_id.c_str());
  }
}

// A group whose copy cannot be opened writes none (its writer keeps why):
// only a group whose processed copy goes on needs one.
void CMailAnalizer::OpenGroupCopies() {
  group_copies_.clear();
  group_copies_.resize(groups_.size());
  for (size_t i = 0; i < groups_.size(); ++i) {
    CPolicyGroup& group = groups_[i];
    group.FoundNames.clear();
    group.Reasons.clear();
    if (!group.HasRecipients()) continue;
    group.CopyFileName = temp_files_.MakeName(TempPrefix("_P_"));
    group_copies_[i] = std::make_unique<TempFileWriter>();
    group.CopyStream = group_copies_[i]->Open(group.CopyFileName) ? group_copies_[i].get() : nullptr;
    group.TemplateContext = new vorn::lang_context("ZUM_LANGUAGE", "5.0");
  }
}

void CMailAnalizer::CloseGroupCopies() {
  for (CPolicyGroup& group : groups_) {
    group.CopyStream = nullptr;
    delete group.TemplateContext;
    group.TemplateContext = nullptr;
  }
  group_copies_.clear();
}

std::string CMailAnalizer::QueueProcessedCopy(CQueue* queue, const CEnvelope& received,
                                              const std::vector<std::string>& recipients,
                                              const std::string& copy_path) {
  std::unique_ptr<CEnvelope> copy = queue->CreateEnvelope();
  if (!copy) return kUnknownId;
  // The copy is the sender's message to these recipients: it keeps the DSN
  // requests made for them.
  copy->SetSender(received.GetSender());
  copy->SetRet(received.GetRet());
  copy->SetEnvId(received.GetEnvId());
  copy->Set8BitMime(received.Is8BitMime());
  copy->SetClientAddress(received.GetClientAddress());
  copy->SetMessageId(received.GetMessageId());
  for (const std::string& address : recipients) {
    const auto& all = received.GetRecipients();
    const auto found = std::find_if(all.begin(), all.end(), [&](const CRecipient& r) { return r.address == address; });
    if (found != all.end()) {
      copy->AppendRecipient(*found);
    } else {
      copy->ParseRecipientLine("<" + address + ">");
    }
  }
  QueueDataWriter data = queue->NewDataWriter();
  if (!data.ok()) {
    NoteLocalFailure("make", "a queue data file", data.path(), errno);
    return kUnknownId;
  }
  const UniqueFd in = OpenFile(copy_path, O_RDONLY);
  if (!in.ok()) data.file().Fail(errno);
  const int64_t size = data.file().CopyFrom(in.get());
  bool ok = size >= 0 && data.Flush();
  if (!ok) NoteLocalFailure("write", "the processed copy's data file", data.path(), errno);
  if (!data.Close() && ok) {
    NoteLocalFailure("write", "the processed copy's data file", data.path(), errno);
    ok = false;
  }
  if (!ok) return kUnknownId;
  data.CommitTo(*copy);
  copy->SetSize(static_cast<uint32_t>(std::min<int64_t>(size, std::numeric_limits<uint32_t>::max())));
  const std::string id = copy->GetId();
  pending_->Add(std::move(copy), true);
  return id;
}

void CMailAnalizer::WriteStatistics(const CEnvelope& envelope, bool checked, int32_t worst, const std::string& names) {
  if (stat_target_.empty() || !stat_writer_) return;
  CStatRecord record;
  record.client_address = LineSafe(envelope.GetClientAddress());
  record.sender = LineSafe(envelope.GetSender());
  record.message_id = LineSafe(envelope.GetMessageId());
  for (const std::string& address : envelope.GetRecipientAddresses()) record.AddRecipient(LineSafe(address));
  record.size = envelope.GetSize();
  record.AddNames(LineSafe(names));
  const int verdict = checked ? VerdictOf(worst) : kVerdictNotChecked;
  if (verdict >= 0) record.AddVerdict(verdict);
  stat_writer_(stat_target_, record);
}

CMailAnalizer::SavedCopy CMailAnalizer::WriteGroupCopy(const CPolicyGroup& group, size_t index, bool quarantine,
                                                       int32_t status, const std::string& data_path,
                                                       const CEnvelope& envelope) {
  message_copy_t request;
  request.kind = quarantine ? kCopyQuarantine : kCopyBackup;
  request.folder = quarantine ? group.QuarantinePath : group.BackupPath;
  request.diagnosis = GetStatusName(status);
  request.data_file = data_path;
  request.id = envelope.GetId();
  request.sender = envelope.GetSender();
  request.recipients = group.MessageRecipients;
  // Two groups saving into one folder keep a file each.
  if (std::find(copy_paths_.begin(), copy_paths_.end(), MessageCopyPath(request)) != copy_paths_.end()) {
    request.file_name = request.id + "." + std::to_string(index + 1);
  }
  SavedCopy saved;
  saved.quarantine = quarantine;
  saved.file_name = request.file_name.empty() ? request.id : request.file_name;
  saved.path = MessageCopyPath(request);
  saved.written = WriteMessageCopy(request, &saved.reason);
  saved.error = saved.written ? 0 : errno;
  if (saved.written) {
    copy_paths_.push_back(saved.path);
  } else {
    LogMessage(kLogError, kLogChannelMessage, "%s: %s: Message cannot be stored in %s, file: %s: %s.",
               request.id.c_str(), quarantine ? "QUARANTINE" : "BACKUP", quarantine ? "quarantine" : "backup",
               saved.path.c_str(), saved.reason.c_str());
  }
  return saved;
}

void CMailAnalizer::RemoveCopies() {
  for (const std::string& path : copy_paths_) unlink(path.c_str());
  copy_paths_.clear();
}

// The child that tells the group's templates where the copy went: named
// for the folder it is in, QUARANTINE (QuarantinePath) or BACKUP
// (BackupPath), with its name QUARANTINE_ID and its path COPY_FILE; or
// FAILED with the reason in COPY_ERROR, so that no notification claims a
// copy that is not there.
vorn::lang_context CMailAnalizer::CopyAction(const SavedCopy& saved) {
  if (!saved.written) {
    vorn::lang_context action("Q_ACTION", "FAILED");
    action.var("COPY_ERROR") = saved.reason;
    return action;
  }
  vorn::lang_context action("Q_ACTION", saved.quarantine ? "QUARANTINE" : "BACKUP");
  action.var("QUARANTINE_ID") = saved.file_name;
  action.var("COPY_FILE") = saved.path;
  return action;
}

void CMailAnalizer::NotifyGroup(CPolicyGroup& group, const std::string& data_path, const CEnvelope& envelope) {
  const vorn::lang_context& context = *group.TemplateContext;
  if (group.bNotifyAdmin) {
    Notify(kNotifyAdmin, envelope, {group.AdminNotifyAddress}, group.MessageRecipients, context, data_path,
           group.CopyFileName, group.NotifyAdminTemplate);
  }
  if (group.bNotifySender && !envelope.GetSender().empty()) {
    Notify(kNotifySender, envelope, {envelope.GetSender()}, group.MessageRecipients, context, data_path,
           group.CopyFileName, group.NotifySenderTemplate);
  }
  if (group.bNotifyRecipient) {
    Notify(kNotifyRecipient, envelope, group.MessageRecipients, group.MessageRecipients, context, data_path,
           group.CopyFileName, group.NotifyRecipientTemplate);
  }
}

int32_t CMailAnalizer::FinishGroups(const std::string& data_path, std::vector<std::string>& checked,
                                    const CEnvelope& envelope, std::string& names) {
  const std::string id = envelope.GetId();
  std::vector<std::string> copy_ids(groups_.size());
  std::vector<SavedCopy> saved(groups_.size());
  // Every processed copy, backup and quarantine copy is made before anything
  // is reported: when one cannot be made, the envelope is analysed again
  // later as a whole.
  for (size_t i = 0; i < groups_.size(); ++i) {
    CPolicyGroup& group = groups_[i];
    if (!group.HasRecipients()) continue;
    TempFileWriter& copy = *group_copies_[i];
    bool written = false;
    if (group.CopyStream != nullptr) {
      FlushHeldLine(group);
      written = copy.Close();
      group.CopyStream = nullptr;
    }
    if (!group.Check || group.WorstStatus == CS_CLEAN) continue;
    if (group.bSave) {
      // Suspicious mail and mail that could not be checked go to the
      // quarantine, the rest to the backup.
      const int32_t reported = group.ReportedStatus();
      const bool quarantine = reported == CS_SUSPICION || reported == CS_ERROR;
      saved[i] = WriteGroupCopy(group, i, quarantine, reported, data_path, envelope);
      // A blocked message whose copy is not kept would be gone.
      if (!saved[i].written && group.bBlock) {
        LogMessage(kLogError, kLogChannelMessage,
                   "%s: SCAN: Blocked message for group \"%s\" cannot be kept; the message is kept for another "
                   "attempt.",
                   id.c_str(), LineSafe(group.Name).c_str());
        NoteLocalFailure("write", quarantine ? "the quarantine copy" : "the backup copy", saved[i].path,
                         saved[i].error);
        kept_for_retry_ = true;
      }
    }
    if (group.bBlock) continue;
    if (!written) NoteLocalFailure("write", "the processed copy", copy.Path(), copy.Error());
    copy_ids[i] = written ? QueueProcessedCopy(queue_, envelope, group.MessageRecipients, group.CopyFileName)
                          : std::string(kUnknownId);
    if (copy_ids[i] != kUnknownId) continue;
    LogMessage(kLogError, kLogChannelMessage,
               "%s: SCAN: Processed copy for group \"%s\" cannot be queued; the message is kept.", id.c_str(),
               LineSafe(group.Name).c_str());
    kept_for_retry_ = true;
  }
  if (kept_for_retry_) {
    RemoveCopies();
    return CS_ERROR;
  }

  // The statistics record the worst status of any part that was not only
  // FILTERED: a filtered part alone leaves a message clean there.
  int32_t worst = CS_CLEAN;
  for (size_t i = 0; i < groups_.size(); ++i) {
    CPolicyGroup& group = groups_[i];
    if (!group.HasRecipients()) continue;
    if (group.Check) {
      PostStatEvent(StatId::kCheckedMessages, 1);
      const std::string group_name = LineSafe(group.Name);
      const size_t count = group.MessageRecipients.size();
      if (group.WorstUnfilteredStatus > worst) {
        worst = group.WorstUnfilteredStatus;
        if (!names.empty() && !group.FoundNames.empty()) names += ", ";
        names += group.FoundNames;
      }
      if (group.WorstStatus == CS_CLEAN) {
        std::erase_if(checked, [&](const std::string& address) {
          return std::find(group.MessageRecipients.begin(), group.MessageRecipients.end(), address) !=
                 group.MessageRecipients.end();
        });
        LogMessage(kLogMessage, kLogChannelSession, "%s: SCANNED, group=\"%s\", nrcpt=%d, srcid=%s, status=\"%s\"",
                   id.c_str(), group_name.c_str(), static_cast<int>(count), id.c_str(), "CLEAN");
      } else {
        if (group.bSave) group.TemplateContext->add_child(CopyAction(saved[i]));
        // The notices say what became of the message and why, beside what
        // each part's action was.
        AddOutcome(*group.TemplateContext, group.bBlock, group.Reasons);
        AddOmittedParts(*group.TemplateContext, listed_parts_[i].omitted);
        const std::string status = GetStatusName(group.ReportedStatus());
        const std::string note = LoggedNames(group.FoundNames);
        const std::string reason = ReasonField(group.Reasons);
        const std::string& first = group.bBlock ? id : copy_ids[i];
        LogMessage(kLogMessage, kLogChannelSession,
                   "%s: SCANNED, group=\"%s\", nrcpt=%d, srcid=%s, status=\"%s\", names=\"%s\"%s%s", first.c_str(),
                   group_name.c_str(), static_cast<int>(count), id.c_str(), status.c_str(), note.c_str(),
                   reason.c_str(), group.bBlock ? ", blocked" : "");
        if (group.bBlock) {
          PostStatEvent(StatId::kMessagesBlocked, 1);
          // Each line says whose mail was held back, what was found and why.
          for (const std::string& recipient : group.MessageRecipients) {
            LogMessage(kLogMessage, kLogChannelSession,
                       "%s: BLOCKED, rcpt=<%s>, size=%d, status=\"%s\", names=\"%s\"%s", id.c_str(),
                       LineSafe(recipient).c_str(), static_cast<int>(envelope.GetSize()), status.c_str(), note.c_str(),
                       reason.c_str());
          }
        } else {
          PostStatEvent(StatId::kMessagesModified, 1);
        }
        NotifyGroup(group, data_path, envelope);
      }
    }
    group.MessageRecipients.clear();
    delete group.TemplateContext;
    group.TemplateContext = nullptr;
  }
  return worst;
}

bool CMailAnalizer::ProcessGroups(const std::string& data_path, std::vector<std::string>& checked,
                                  CEnvelope& envelope) {
  local_failure_ = {};
  damaged_data_.clear();
  // Opened without waiting: a FIFO under the data file's name must not hold
  // the worker.
  UniqueFd data_fd = queue_->OpenDataFile(envelope, damaged_data_);
  if (!data_fd.ok()) return NoteLocalFailure("read", "the data file", data_path, errno);
  InputFile data(std::move(data_fd));
  // A folder that could not be made when the worker started (no descriptor
  // or no room then) is made now.
  if (temp_folder_.empty() && !MakeTemporaryFolder()) {
    return NoteLocalFailure("make", "the temporary folder in", temp_base_, errno);
  }
  // Called alone, the analysis queues what it made itself; within
  // ProcessEnvelope the envelope's own state change comes first.
  const bool own_pending = !pending_;
  if (own_pending) pending_ = std::make_unique<PendingEnvelopes>(queue_);
  copy_paths_.clear();
  kept_for_retry_ = false;
  notifications_queued_before_ = envelope.NotificationsQueued();
  // Whatever leaves early, the groups give back their streams and contexts
  // and the envelope's temporary files go.
  struct Cleanup {
    CMailAnalizer& analyzer;
    ~Cleanup() {
      if (analyzer.proxy_ != nullptr) analyzer.proxy_->StopMessageClock();
      analyzer.body_.Abandon();
      // What the message's headers held goes back with it: a header of
      // thousands of lines must not stay as the worker's capacity.
      std::vector<std::string>().swap(analyzer.header_lines_);
      analyzer.CloseGroupCopies();
      analyzer.temp_files_.RemoveAll();
      if (!analyzer.body_file_.empty()) analyzer.temp_files_.RemoveFile(analyzer.body_file_);
    }
  } cleanup{*this};
  // A group whose copy cannot be opened is found out when its copy is
  // queued; a clean or blocking group needs none.
  OpenGroupCopies();
  // The whole message gets the time of one check, and a bounded number of
  // parts.
  if (proxy_ != nullptr) proxy_->StartMessageClock();
  part_budget_ = MimePartBudget();
  extra_budget_ = MimePartBudget{readings_bound_};
  ParseMimeMessage(*this, data, part_budget_);
  if (data.Failed()) NoteLocalFailure("read", "the data file", data_path, data.Error());
  // A part that was not checked whole leaves nothing to report: no verdict,
  // no copy, no notice.
  std::string names;
  const int32_t worst = local_failure_.failed() ? CS_ERROR : FinishGroups(data_path, checked, envelope, names);
  if (kept_for_retry_ || local_failure_.failed()) {
    RemoveCopies();
    pending_->Discard();
    if (own_pending) pending_.reset();
    return false;
  }
  WriteStatistics(envelope, true, worst, names);
  if (!own_pending) return true;
  std::vector<std::string> unserved;
  bool notification_lost = false;
  const bool committed = pending_->Commit(unserved, notification_lost);
  pending_.reset();
  return committed;
}
