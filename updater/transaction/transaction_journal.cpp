// TransactionJournal: the records a run writes, and the recovery of a
// transaction a killed run left.
#include "updater/transaction/transaction_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "updater/model/no_follow.h"
#include "updater/transaction/durable_install.h"
#include "updater/transaction/journal_replay.h"
#include "updater/transaction/journal_trust.h"

namespace {

constexpr const char* kUnit = "transaction_journal";

const char* KindName(TransactionKind kind) {
  switch (kind) {
    case TransactionKind::kUpdate:
      return "update";
    case TransactionKind::kRollback:
      return "rollback";
    case TransactionKind::kMirror:
      return "mirror";
    default:
      return "link";
  }
}

}  // namespace

TransactionJournal::TransactionJournal(const STRING& folder, TransactionKind kind, const STRING& kept,
                                       const STRING& clear, Log* log)
    : folder_(folder), kind_(kind), kept_(kept), clear_(clear), log_(log) {}

TransactionJournal::~TransactionJournal() = default;

void TransactionJournal::Failed(const JournalFile& file, const char* what) const {
  if (log_ != nullptr) log_->Write(kUnit, kLogError, "Cannot %s the transaction journal %s", what, file.Path().c_str());
}

// Makes the journal, and before it the link in its home: from the moment
// the journal may exist until it is gone, every run of the home finds it.
bool TransactionJournal::Start() {
  if (!home_.empty()) {
    auto link = std::make_unique<JournalFile>(home_);
    if (!link->Create({{JournalVerb::kKind, KindName(TransactionKind::kLink), STRING()},
                       {JournalVerb::kLinked, folder_, STRING()}})) {
      Failed(*link, "write");
      return false;
    }
    link_ = std::move(link);
  }
  auto file = std::make_unique<JournalFile>(folder_);
  std::vector<JournalRecord> header{{JournalVerb::kKind, KindName(kind_), STRING()}};
  if (!kept_.empty()) header.push_back({JournalVerb::kKept, kept_, STRING()});
  if (!clear_.empty()) header.push_back({JournalVerb::kClear, clear_, STRING()});
  if (!home_.empty()) header.push_back({JournalVerb::kHome, home_, STRING()});
  if (!file->Create(header)) {
    Failed(*file, "write");
    // Nothing was switched: the link goes again (or with the next run).
    if (link_ != nullptr && link_->Remove()) link_.reset();
    return false;
  }
  records_ = header;
  file_ = std::move(file);
  return true;
}

bool TransactionJournal::Record(JournalVerb verb, const STRING& first, const STRING& second) {
  if (file_ == nullptr && !Start()) return false;
  JournalRecord record{verb, first, second};
  if (!file_->Append(record)) {
    Failed(*file_, "write");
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

// An added file or a made folder has no copy; an empty marker in the reserve
// folder stands for it, so that a journal that lost its record shows.
bool TransactionJournal::RecordNew(JournalVerb verb, const STRING& target) {
  if (!Record(verb, target)) return false;
  const STRING name = AddedMarkerName(records_.size() - 1);
  const UniqueFd reserve = file_->OpenReserve();
  const UniqueFd fd =
      reserve.ok() ? OpenFileAt(reserve.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600) : UniqueFd();
  if (!fd.ok()) {
    if (log_ != nullptr)
      log_->Write(kUnit, kLogError, "Cannot make the journal marker %s", (file_->ReserveFolder() + name).c_str());
    return false;
  }
  return true;
}

bool TransactionJournal::WillAdd(const STRING& target) { return RecordNew(JournalVerb::kAdd, target); }

bool TransactionJournal::WillCreateDir(const STRING& dir) { return RecordNew(JournalVerb::kMkdir, dir); }

bool TransactionJournal::Commit() {
  if (file_ == nullptr) return true;
  if (!file_->Append({JournalVerb::kCommit, STRING(), STRING()})) {
    Failed(*file_, "commit");
    return false;
  }
  records_.push_back({JournalVerb::kCommit, STRING(), STRING()});
  TransactionStep("journal-committed");
  return true;
}

// The journal, then the link that named it.
bool TransactionJournal::Remove() {
  if (!file_->Remove()) return false;
  file_.reset();
  records_.clear();
  if (link_ != nullptr) {
    if (!link_->Remove()) return false;
    link_.reset();
  }
  return true;
}

bool TransactionJournal::Finish() {
  if (file_ == nullptr) return true;
  std::optional<JournalState> state = ReadJournalState(records_);
  return state && state->committed && FinishJournal(*state, *file_, log_) && Remove();
}

bool TransactionJournal::Abort() {
  if (file_ == nullptr) return true;
  if (!file_->Intact()) {
    // A commit (or any record) that failed may be on disk all the same:
    // undoing here could contradict what the next run reads there.
    if (log_ != nullptr)
      log_->Write(kUnit, kLogError, "The transaction journal %s cannot be corrected; nothing is undone by this run",
                  file_->Path().c_str());
    return false;
  }
  std::optional<JournalState> state = ReadJournalState(records_);
  return state && !state->committed && UndoJournal(*state, log_) && Remove();
}

RecoveryResult RecoverTransaction(const STRING& folder, Log* log, const STRING& home, const STRING& reserveRoot) {
  JournalFile file(folder);
  if (!PathExists(file.HiddenFolder())) return RecoveryResult::kClean;
  auto failed = [&](const char* why) {
    if (log != nullptr)
      log->Write(kUnit, kLogError, "The interrupted transaction in %s cannot be %s; see %s", folder.c_str(), why,
                 file.Path().c_str());
    return RecoveryResult::kFailed;
  };
  auto refused = [&](const char* format, const STRING& what) {
    if (log != nullptr) {
      log->Write(kUnit, kLogError, format, what.c_str());
      log->Write(kUnit, kLogError, "Nothing is done from the transaction folder %s: it is left for the operator",
                 file.HiddenFolder().c_str());
    }
    return RecoveryResult::kFailed;
  };
  // The recovery runs as root over what it finds there: a folder anyone
  // else could have written to, or a link, is not this updater's. From here
  // on the hidden folder is used through the descriptor checked.
  if (STRING why = file.Untrusted(); !why.empty()) return refused("Untrusted transaction folder: %s", why);
  if (!file.Exists()) {
    // Killed while the journal was being made: nothing was switched yet,
    // and no copy was made. Copies without their journal are no run's
    // doing, and may be all that is left of the old set.
    if (!ReserveFolderEmpty(file))
      return refused("Reserve copies without a transaction journal in %s", file.ReserveFolder());
    TransactionStep("journal-trusted");
    return file.Remove() ? RecoveryResult::kClean : failed("cleaned up");
  }
  std::optional<std::vector<JournalRecord>> records = file.Read();
  std::optional<JournalState> state = records ? ReadJournalState(std::move(*records)) : std::nullopt;
  if (!state) return failed("read");
  // A journal is its folder's, or its home's; a link is always its folder's.
  const STRING& owner = state->home.empty() || state->kind == TransactionKind::kLink ? folder : state->home;
  if (owner != (home.empty() ? folder : home)) {
    if (log != nullptr)
      log->Write(kUnit, kLogError,
                 "The interrupted %s in %s belongs to the updates of the bases folder %s: the next run for that "
                 "folder finishes or undoes it",
                 KindName(state->kind), folder.c_str(), owner.c_str());
    return RecoveryResult::kForeign;
  }
  if (STRING outside = PathOutsideScope(*state, file, folder, home, reserveRoot); !outside.empty())
    return refused("The transaction journal names %s, outside the folders its transaction may change", outside);
  if (STRING link = LinkedTargetFolder(*state, folder, home, reserveRoot); !link.empty())
    return refused("The transaction journal names a path through the symbolic link %s", link);
  if (STRING unnamed = UnnamedReserveCopy(*state, file); !unnamed.empty())
    return refused("The reserve copy %s is named by no record of the transaction journal: records are missing",
                   unnamed);
  // Every check is made; what the journal names is acted on from here, each
  // step walking its path afresh without following a link.
  TransactionStep("journal-trusted");
  if (state->kind == TransactionKind::kLink) {
    // The journal it names first. One that another bases folder owns is
    // not the one this link was made for: that one has gone already.
    RecoveryResult linked = RecoverTransaction(state->linked, log, folder, reserveRoot);
    if (linked == RecoveryResult::kForeign) linked = RecoveryResult::kClean;
    if (linked == RecoveryResult::kFailed) return linked;
    return file.Remove() ? linked : failed("cleaned up");
  }
  if (state->committed) {
    if (!file.OpenForAppend() || !FinishJournal(*state, file, log) || !file.Remove()) return failed("finished");
    if (log != nullptr)
      log->Write(kUnit, kLogInfo, "Finished the interrupted %s in %s", KindName(state->kind), folder.c_str());
    return RecoveryResult::kFinished;
  }
  if (!UndoJournal(*state, log) || !file.Remove()) return failed("undone");
  if (log != nullptr)
    log->Write(kUnit, kLogInfo, "Undid the interrupted %s in %s", KindName(state->kind), folder.c_str());
  return RecoveryResult::kUndone;
}

STRING LinkedTransactionFolder(const STRING& folder) {
  JournalFile file(folder);
  std::optional<std::vector<JournalRecord>> records = file.Exists() ? file.Read() : std::nullopt;
  std::optional<JournalState> state = records ? ReadJournalState(std::move(*records)) : std::nullopt;
  return state && state->kind == TransactionKind::kLink ? state->linked : STRING();
}
