// Undoing and finishing a journalled transaction.
#include "updater/transaction/journal_replay.h"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

#include "updater/model/local_file.h"
#include "updater/model/no_follow.h"
#include "updater/transaction/durable_install.h"
#include "updater/transaction/post_update_mark.h"

namespace {

constexpr const char* kUnit = "transaction_journal";

void Fail(Log* log, const char* what, const STRING& path) {
  if (log != nullptr) log->Write(kUnit, kLogError, "Interrupted transaction: %s (%s)", what, path.c_str());
}

bool IsCopyRecord(const JournalRecord& r) { return r.verb == JournalVerb::kReplace || r.verb == JournalVerb::kRewrite; }

STRING WithoutLeadingSlash(const STRING& path) {
  return !path.empty() && path[0] == '/' ? STRING(path.substr(1)) : path;
}

// Puts a reserve copy back in place of target (target's folder made again
// when it went meanwhile).
bool PutBack(const STRING& reserve, const STRING& target, Log* log) {
  const STRING folder = FolderPart(target);
  if (!PathExists(folder) && !MakeDirs(folder, log)) {
    Fail(log, "cannot make the folder again", folder);
    return false;
  }
  if (!MoveOver(reserve, folder, NamePart(target))) {
    Fail(log, "cannot put the reserve copy back", target);
    return false;
  }
  return true;
}

void RemoveTemporariesBeside(const JournalState& state) {
  std::set<std::pair<STRING, STRING>> swept;
  for (const JournalRecord& r : state.records) {
    if (r.verb == JournalVerb::kReplace || r.verb == JournalVerb::kAdd) {
      swept.insert({FolderPart(r.first), kInstallTemporaryPrefix});
    } else if (r.verb == JournalVerb::kRewrite) {
      swept.insert({FolderPart(r.first), NamePart(r.first) + "."});
    }
  }
  for (const auto& [folder, prefix] : swept) RemoveLeftoverTemporaries(folder, prefix);
}

// The update's kept copies: for each target, the oldest reserve copy that
// still exists when the finish first gets to it (an earlier one may have
// been put back by a component's own undo, and then a later one holds the
// same old bytes). A target the update added first had no bytes before it:
// a later copy holds this update's own, and none is kept. The choice is
// recorded before the copy moves, so that a repeated finish makes the same
// one.
bool PromoteKeptCopies(JournalState& state, JournalFile& file, Log* log) {
  std::map<STRING, STRING> promoted;
  for (const JournalRecord& r : state.records) {
    if (r.verb == JournalVerb::kPromote) promoted.emplace(r.first, r.second);
  }
  std::set<STRING> decided;
  std::set<STRING> destinations;
  const std::vector<JournalRecord> records = state.records;
  for (const JournalRecord& r : records) {
    if (r.verb == JournalVerb::kAdd) decided.insert(r.first);
    if (r.verb != JournalVerb::kReplace || decided.count(r.first) != 0) continue;
    STRING chosen;
    if (auto it = promoted.find(r.first); it != promoted.end()) {
      chosen = it->second;
    } else if (PathExists(r.second)) {
      if (!file.Append({JournalVerb::kPromote, r.first, r.second})) {
        Fail(log, "cannot record a kept copy", r.first);
        return false;
      }
      state.records.push_back({JournalVerb::kPromote, r.first, r.second});
      chosen = r.second;
    } else {
      continue;
    }
    decided.insert(r.first);
    if (!PathExists(chosen)) continue;  // moved by an earlier finish
    const STRING destination = state.kept + WithoutLeadingSlash(r.first);
    const STRING folder = FolderPart(destination);
    destinations.insert(folder);
    if (!MakeDirs(folder, log) || !MoveOver(chosen, folder, NamePart(destination))) {
      Fail(log, "cannot keep a reserve copy", destination);
      return false;
    }
    TransactionStep("journal-kept");
  }
  for (const STRING& folder : destinations) RemoveLeftoverTemporaries(folder, kInstallTemporaryPrefix);
  return true;
}

}  // namespace

std::optional<JournalState> ReadJournalState(std::vector<JournalRecord> records) {
  JournalState state;
  if (records.empty() || records.front().verb != JournalVerb::kKind) return std::nullopt;
  const STRING& kind = records.front().first;
  if (kind == "update") {
    state.kind = TransactionKind::kUpdate;
  } else if (kind == "rollback") {
    state.kind = TransactionKind::kRollback;
  } else if (kind == "mirror") {
    state.kind = TransactionKind::kMirror;
  } else if (kind == "link") {
    state.kind = TransactionKind::kLink;
  } else {
    return std::nullopt;
  }
  for (const JournalRecord& r : records) {
    if (r.verb == JournalVerb::kKept) state.kept = r.first;
    if (r.verb == JournalVerb::kClear) state.clear = r.first;
    if (r.verb == JournalVerb::kHome) state.home = r.first;
    if (r.verb == JournalVerb::kLinked) state.linked = r.first;
    if (r.verb == JournalVerb::kCommit) state.committed = true;
  }
  if (state.kind == TransactionKind::kLink && state.linked.empty()) return std::nullopt;
  state.records = std::move(records);
  return state;
}

bool UndoJournal(const JournalState& state, Log* log) {
  for (auto it = state.records.rbegin(); it != state.records.rend(); ++it) {
    const JournalRecord& r = *it;
    if (IsCopyRecord(r)) {
      // No copy: it was never made (the target was not touched yet), or it
      // has gone back already.
      if (PathExists(r.second) && !PutBack(r.second, r.first, log)) return false;
    } else if (r.verb == JournalVerb::kAdd) {
      if (!UnlinkNoFollow(r.first) && errno != ENOENT) {
        Fail(log, "cannot remove an added file", r.first);
        return false;
      }
      SyncFolder(FolderPart(r.first));
    } else if (r.verb == JournalVerb::kMkdir) {
      // A folder someone else put files into meanwhile stays.
      RemoveFolderNoFollow(r.first);
    } else {
      continue;
    }
    TransactionStep("journal-undone");
  }
  RemoveTemporariesBeside(state);
  return true;
}

bool FinishJournal(JournalState& state, JournalFile& file, Log* log) {
  if (state.kind == TransactionKind::kUpdate && !state.kept.empty()) {
    bool cleared = false;
    for (const JournalRecord& r : state.records) cleared = cleared || r.verb == JournalVerb::kCleared;
    if (!cleared) {
      // The previous update's copies go only now that this one counts.
      if (!state.clear.empty() && PathExists(state.clear) &&
          (!ClearDir(state.clear, log) || !SyncFolder(state.clear))) {
        Fail(log, "cannot clear the reserve folder", state.clear);
        return false;
      }
      if (!MakeDirs(state.kept, log) || !file.Append({JournalVerb::kCleared, STRING(), STRING()})) {
        Fail(log, "cannot prepare the reserve folder", state.kept);
        return false;
      }
      state.records.push_back({JournalVerb::kCleared, STRING(), STRING()});
    }
    if (!PromoteKeptCopies(state, file, log)) return false;
  } else if (state.kind == TransactionKind::kRollback && !state.kept.empty() && PathExists(state.kept)) {
    if (!ClearDir(state.kept, log, kReserveLockFolder) || !SyncFolder(state.kept)) {
      Fail(log, "cannot clear the reserve folder", state.kept);
      return false;
    }
    TransactionStep("journal-reserve-cleared");
  }
  RemoveTemporariesBeside(state);
  // The bases changed; until the post-update command has told whoever
  // loads them, the mark says so in place of the journal that goes next.
  const bool changedBases = state.kind == TransactionKind::kUpdate || state.kind == TransactionKind::kRollback;
  if (changedBases && !state.kept.empty() && !MarkPostUpdatePending(state.kept)) {
    Fail(log, "cannot leave the post-update mark", state.kept);
    return false;
  }
  return true;
}
