// TransactionJournal: the records a run writes, and the recovery of a
// transaction a killed run left.
#include "updater/transfer/transaction_journal.h"

#include "updater/transfer/durable_install.h"
#include "updater/transfer/journal_replay.h"

namespace {

constexpr const char* kUnit = "transaction_journal";

const char* KindName(TransactionKind kind) {
  switch (kind) {
    case TransactionKind::kUpdate: return "update";
    case TransactionKind::kRollback: return "rollback";
    default: return "mirror";
  }
}

}  // namespace

TransactionJournal::TransactionJournal(const STRING& folder, TransactionKind kind, const STRING& kept,
                                       const STRING& clear, Log* log)
    : folder_(folder), kind_(kind), kept_(kept), clear_(clear), log_(log) {}

TransactionJournal::~TransactionJournal() = default;

bool TransactionJournal::Record(JournalVerb verb, const STRING& first, const STRING& second) {
  if (file_ == nullptr) {
    auto file = std::make_unique<JournalFile>(folder_);
    std::vector<JournalRecord> header{{JournalVerb::kKind, KindName(kind_), STRING()}};
    if (!kept_.empty()) header.push_back({JournalVerb::kKept, kept_, STRING()});
    if (!clear_.empty()) header.push_back({JournalVerb::kClear, clear_, STRING()});
    if (!file->Create(header)) {
      if (log_ != nullptr) log_->Write(kUnit, kLogError, "Cannot write the transaction journal %s", file->Path().c_str());
      return false;
    }
    records_ = header;
    file_ = std::move(file);
  }
  JournalRecord record{verb, first, second};
  if (!file_->Append(record)) {
    if (log_ != nullptr) log_->Write(kUnit, kLogError, "Cannot write the transaction journal %s", file_->Path().c_str());
    return false;
  }
  records_.push_back(std::move(record));
  return true;
}

bool TransactionJournal::ReserveFor(JournalVerb verb, const STRING& target, STRING* reserve) {
  // The number of the record keeps every copy apart, also of one file
  // switched twice in one transaction.
  const STRING path = JournalFolder(folder_) + "reserve/" + std::to_string(records_.size()) + "-" + NamePart(target);
  if (!Record(verb, target, path)) return false;
  *reserve = path;
  return true;
}

bool TransactionJournal::WillReplace(const STRING& target, STRING* reserve) {
  return ReserveFor(JournalVerb::kReplace, target, reserve);
}

bool TransactionJournal::WillRewrite(const STRING& target, STRING* reserve) {
  return ReserveFor(JournalVerb::kRewrite, target, reserve);
}

bool TransactionJournal::WillAdd(const STRING& target) { return Record(JournalVerb::kAdd, target); }

bool TransactionJournal::WillCreateDir(const STRING& dir) { return Record(JournalVerb::kMkdir, dir); }

bool TransactionJournal::Commit() {
  if (file_ == nullptr) return true;
  if (!file_->Append({JournalVerb::kCommit, STRING(), STRING()})) {
    if (log_ != nullptr) log_->Write(kUnit, kLogError, "Cannot write the transaction journal %s", file_->Path().c_str());
    return false;
  }
  records_.push_back({JournalVerb::kCommit, STRING(), STRING()});
  TransactionStep("journal-committed");
  return true;
}

bool TransactionJournal::Finish() {
  if (file_ == nullptr) return true;
  std::optional<JournalState> state = ReadJournalState(records_);
  if (!state || !state->committed || !FinishJournal(*state, *file_, log_) || !file_->Remove()) return false;
  file_.reset();
  records_.clear();
  return true;
}

bool TransactionJournal::Abort() {
  if (file_ == nullptr) return true;
  std::optional<JournalState> state = ReadJournalState(records_);
  if (!state || state->committed || !UndoJournal(*state, log_) || !file_->Remove()) return false;
  file_.reset();
  records_.clear();
  return true;
}

RecoveryResult RecoverTransaction(const STRING& folder, Log* log) {
  JournalFile file(folder);
  if (!PathExists(file.HiddenFolder())) return RecoveryResult::kClean;
  auto failed = [&](const char* why) {
    if (log != nullptr)
      log->Write(kUnit, kLogError, "The interrupted transaction in %s cannot be %s; see %s", folder.c_str(), why,
                 file.Path().c_str());
    return RecoveryResult::kFailed;
  };
  if (!file.Exists()) {
    // Killed while the journal was being made: nothing was switched yet.
    return file.Remove() ? RecoveryResult::kClean : failed("cleaned up");
  }
  std::optional<std::vector<JournalRecord>> records = file.Read();
  std::optional<JournalState> state = records ? ReadJournalState(std::move(*records)) : std::nullopt;
  if (!state) return failed("read");
  if (state->committed) {
    if (!file.OpenForAppend() || !FinishJournal(*state, file, log) || !file.Remove()) return failed("finished");
    if (log != nullptr) log->Write(kUnit, kLogInfo, "Finished the interrupted %s in %s", KindName(state->kind), folder.c_str());
    return RecoveryResult::kFinished;
  }
  if (!UndoJournal(*state, log) || !file.Remove()) return failed("undone");
  if (log != nullptr) log->Write(kUnit, kLogInfo, "Undid the interrupted %s in %s", KindName(state->kind), folder.c_str());
  return RecoveryResult::kUndone;
}
