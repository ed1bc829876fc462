// Checks of a whole update description before anything of it is applied:
// this product's, one set per date, and one content per target.
#include <map>
#include <tuple>
#include <vector>

#include "updater/engine/updater.h"

namespace {

// What an entry of a description says of its file.
using EntryKey = std::tuple<int, STRING, STRING, STRING, int, STRING, bool>;

std::vector<EntryKey> OwnEntries(const UpdateInfo& info) {
  std::vector<EntryKey> out;
  for (unsigned i = 0; i < info.GetFileCount(); ++i) {
    const UpdateInfo::FileInfo& e = info.GetFileInfo(i);
    if (e.ParentIndex >= 0) continue;  // a part's: its description entry stands for it
    out.emplace_back(e.UpdateType, e.LocalPath, e.Filename, e.RelativeSrvPath, e.FileSize, e.FileSign,
                     e.UpdateObligation);
  }
  return out;
}

}  // namespace

bool SamePrimaryEntries(const UpdateInfo& a, const UpdateInfo& b) { return OwnEntries(a) == OwnEntries(b); }

STRING Updater::TargetListedTwice(const UpdateInfo& info) {
  const bool mirror = Mirror();
  std::map<STRING, const UpdateInfo::FileInfo*> seen;
  for (unsigned i = 0; i < info.GetFileCount(); ++i) {
    const UpdateInfo::FileInfo& e = info.GetFileInfo(i);
    if (!IsEntryApplicable(e)) continue;
    const STRING target = (mirror ? e.RelativeSrvPath : e.LocalPath) + e.Filename;
    auto [it, fresh] = seen.emplace(target, &e);
    if (!fresh && (it->second->FileSize != e.FileSize || it->second->FileSign != e.FileSign)) return target;
  }
  return STRING();
}

STRING Updater::NotThisProducts(const UpdateInfo& info) {
  const bool mirror = Mirror();
  const STRING& basesComponent = ProductConfig->Get()->BasesComponent;
  bool anyApplicable = false;
  bool anyOfTheBases = false;
  STRING otherComponent;
  for (unsigned i = 0; i < info.GetFileCount(); ++i) {
    const UpdateInfo::FileInfo& e = info.GetFileInfo(i);
    // A mirror of every product (-x) takes other products' entries by
    // design; the bases of this product never do.
    if (!mirror && !e.ApplicationID.empty() && e.ApplicationID != ProductId)
      return "it names the application ID " + e.ApplicationID + ", not this product's (" + ProductId + ")";
    if (!IsEntryApplicable(e)) continue;
    anyApplicable = true;
    if (e.ComponentID.empty() || basesComponent.empty() || e.ComponentID == basesComponent)
      anyOfTheBases = true;
    else if (otherComponent.empty())
      otherComponent = e.ComponentID;
  }
  // Every installed file such a description leaves out would be removed.
  if (!anyApplicable) return "it lists none of this product's files";
  // The description of another component of this product (its updater's)
  // would take the bases' place and date: every later set of theirs would
  // look older.
  if (!mirror && !anyOfTheBases)
    return "it describes the component " + otherComponent + ", not the bases' (" + basesComponent + ")";
  return STRING();
}
