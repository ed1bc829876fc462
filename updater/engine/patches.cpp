// Patch entries: pending patches cancelled by removed files, one patch
// applied per call, restart-requiring patches only after the user agrees.
#include <algorithm>

#include "updater/engine/updater.h"
#include "updater/transfer/updater_result.h"

namespace {
constexpr const char* kUnit = "upd_supp";
// Compares the joined path and name only, so entries for one file match even when their sizes,
// signatures or versions differ.
bool SameFile(const UpdateInfo::FileInfo& a, const UpdateInfo::FileInfo& b) {
  return a.LocalPath + a.Filename == b.LocalPath + b.Filename;
}
}  // namespace

// A condition the entry leaves empty is not tested: an entry naming neither component nor
// application applies everywhere. When both are named, both must hold, and in each version list
// one match is enough.
bool Updater::IsPatchApplicable(const UpdateInfo::FileInfo& e) {
  ProductConfigurationData* p = ProductConfig->Get();
  if (!e.ComponentID.empty()) {
    auto it = std::find_if(p->Components.begin(), p->Components.end(),
                           [&](const auto& c) { return c.first == e.ComponentID; });
    if (it == p->Components.end()) return false;
    if (!e.FromCompVersion.empty() &&
        std::none_of(e.FromCompVersion.begin(), e.FromCompVersion.end(),
                     [&](const STRING& v) { return CompareVersions(it->second, v, true); }))
      return false;
  }
  if (!e.ApplicationID.empty()) {
    if (e.ApplicationID != ProductId) return false;
    if (!e.FromAppVersion.empty() &&
        std::none_of(e.FromAppVersion.begin(), e.FromAppVersion.end(),
                     [&](const STRING& v) { return CompareVersions(ProductVersion, v, true); }))
      return false;
  }
  return true;
}

int Updater::ApplyPatches(bool apply) {
  UpdaterListsData* lists = UpdateLists->Get();
  std::vector<UpdateInfo::FileInfo>& pending = lists->PatchEntries;
  // Done even when `apply` is false, so that a patch for a file this run removed does not stay
  // pending.
  for (const ChangedFile& changed : lists->ChangedFiles) {
    if (changed.ChangeStatus != kChangeRemoved) continue;
    auto it = std::find_if(pending.begin(), pending.end(),
                           [&](const UpdateInfo::FileInfo& e) { return SameFile(e, changed.Entry); });
    if (it != pending.end()) pending.erase(it);
  }
  if (!apply) return kUpdaterOk;
  bool restartSkipped = false;
  bool applied = false;
  for (size_t i = 0; i < pending.size() && !applied; ++i) {
    const UpdateInfo::FileInfo e = pending[i];
    if (e.UpdateType != kUpdateTypePatch) continue;
    if (e.RestartSystem) {
      restartSkipped = true;
      continue;
    }
    if (!IsPatchApplicable(e)) continue;
    if (ApplyPatch(e)) {
      Note(kUnit, "Applied patch (%s)", e.Filename.c_str());
      lists->AppliedEntries.push_back(e);
      // Erasing shifts the later entries down, which is harmless here because `applied` ends the
      // loop.
      pending.erase(pending.begin() + static_cast<long>(i));
      applied = true;
    } else {
      Note(kUnit, "Failed to apply patch (%s)", e.Filename.c_str());
      // The entry also stays in `pending`, and the loop goes on to the next patch.
      lists->FailedEntries.push_back(e);
    }
  }
  // Restart patches get their turn only when no other patch was applied: with R needing a restart
  // and P not, a successful P ends the call and the user is not asked about R.
  if (!restartSkipped || applied) return kUpdaterOk;
  for (const UpdateInfo::FileInfo& e : std::vector<UpdateInfo::FileInfo>(pending)) {
    if (e.UpdateType != kUpdateTypePatch || !e.RestartSystem) continue;
    // Only the answer 7 counts as agreement. Without Callbacks nobody can agree, so that ends the
    // call as cancelled too, before the remaining patches are looked at.
    if (Callbacks == nullptr || Callbacks->OnRequest(kRequestApplyRestartPatch) != 7) return kUpdaterCancelled;
    if (!IsPatchApplicable(e)) continue;
    if (!ApplyPatch(e)) Note(kUnit, "Failed to apply patch %s", e.Filename.c_str());
  }
  return kUpdaterOk;
}
