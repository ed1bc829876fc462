// Which entries of a new description to download, offer or remove, and
// whether an entry applies to the installed product.
#include <cstdio>

#include "updater/engine/updater.h"
#include "updater/model/local_file.h"
#include "updater/model/no_follow.h"
#include "updater/transfer/updater_result.h"

namespace {
// Two passes over the update descriptions fill the download, upload and remove lists. The first
// marks every new entry as applicable or not, picks a list from its type and four flags, and drops
// files whose copy on disk already has the right size and signature. The second finds entries of
// the current description that no applicable new entry replaces. Both rest on one applicability
// test, which asks the configured lists in mirror mode and the installed product's data otherwise.
constexpr const char* kUnit = "upd_supp";

bool StartsWith(const STRING& text, const STRING& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// Returns how many leading parts were read, so "7.0.x" gives 2 with the rest left at zero. For
// empty text sscanf returns a negative value, which becomes 0.
int ReadVersion(const STRING& text, int out[4]) {
  out[0] = out[1] = out[2] = out[3] = 0;
  const int n = std::sscanf(text.c_str(), "%d.%d.%d.%d", &out[0], &out[1], &out[2], &out[3]);
  return n < 0 ? 0 : n;
}

template <class Pred>
bool AnyOf(const std::vector<STRING>& values, Pred pred) {
  for (const STRING& v : values)
    if (pred(v)) return true;
  return false;
}
}  // namespace

// True when a is not newer than b, or with exact when no shared part differs. Only the parts both
// texts have are compared, as numbers: "5.0" against "5.0.3" is a match, and "5.0.9" counts as
// older than "5.0.10". A text without a leading number shares no parts and so matches anything.
bool CompareVersions(const STRING& a, const STRING& b, bool exact) {
  if (a == b) return true;
  int x[4], y[4];
  const int na = ReadVersion(a, x);
  const int nb = ReadVersion(b, y);
  const int n = na < nb ? na : nb;
  for (int i = 0; i < n; ++i) {
    if (x[i] == y[i]) continue;
    if (exact) return false;
    return x[i] < y[i];
  }
  return true;
}

bool OsMatches(const STRING& name, const STRING& version, const std::vector<OsVersions>& list) {
  if (list.empty()) return true;
  for (const OsVersions& os : list) {
    if (os.Name != name) continue;
    if (os.Versions.empty()) return true;
    // Listed versions are text prefixes, so "2.6" takes in "2.6.32". When none fits, the loop goes
    // on, as the same system name may be listed again.
    if (AnyOf(os.Versions, [&](const STRING& v) { return v.empty() || StartsWith(version, v); })) return true;
  }
  return false;
}

bool Updater::IsEntryListed(const UpdateInfo::FileInfo& e) {
  UpdaterSettingsData* s = Settings->Get();
  // One configured version that is not newer than one of the entry's starting versions is enough:
  // "5.0.1" passes for "5.0.3", "5.0.4" does not.
  auto pairMatches = [](const std::vector<STRING>& listed, const std::vector<STRING>& from) {
    for (const STRING& f : from)
      for (const STRING& v : listed)
        if (CompareVersions(v, f, false)) return true;
    return false;
  };
  if (!e.ApplicationID.empty()) {
    auto app = s->Applications.find(e.ApplicationID);
    if (app == s->Applications.end()) return false;
    if (!app->second.empty() && !e.FromAppVersion.empty() && !pairMatches(app->second, e.FromAppVersion)) return false;
  }
  if (e.ComponentID.empty()) return true;
  auto comp = s->Components.find(e.ComponentID);
  if (comp == s->Components.end()) return false;
  // An empty version list in the settings accepts every version of that component; a component
  // missing from the settings was already turned down above.
  if (comp->second.empty()) return true;
  if (pairMatches(comp->second, e.FromCompVersion)) return true;
  return e.FromCompVersion.empty();
}

bool Updater::IsEntryApplicable(const UpdateInfo::FileInfo& e) {
  UpdaterSettingsData* s = Settings->Get();
  // A mirror serves other installations, so the product installed here has no say.
  if (s->Retranslation) return s->RetranslateProductOnly ? IsEntryListed(e) : true;
  ProductConfigurationData* p = ProductConfig->Get();
  if (!e.LocLang.empty() && !AnyOf(e.LocLang, [&](const STRING& l) { return l.empty() || StartsWith(p->Language, l); }))
    return false;
  if (!e.ApplicationID.empty() && e.ApplicationID != ProductId) return false;
  if (!e.ComponentID.empty()) {
    const STRING* version = nullptr;
    for (const auto& [name, v] : p->Components)
      if (name == e.ComponentID) {
        version = &v;
        break;
      }
    if (version == nullptr) return false;
    // The starting versions act as upper limits: the installed component must not be newer than at
    // least one of them.
    if (!e.FromCompVersion.empty() &&
        !AnyOf(e.FromCompVersion, [&](const STRING& v) { return CompareVersions(*version, v, false); }))
      return false;
  }
  if (!e.FromAppVersion.empty() &&
      !AnyOf(e.FromAppVersion, [&](const STRING& v) { return CompareVersions(p->ProductVersion, v, false); }))
    return false;
  return OsMatches(p->OsName, p->OsVersion, e.OS);
}

// The lists are not cleared here, and the result depends on their being empty, so pass them in
// empty. After kUpdaterLocalFileFailed they may be partly filled.
int Updater::BuildDownloadLists(std::vector<UpdateInfo::FileInfo>& download, std::vector<UpdateInfo::FileInfo>& remove,
                                std::vector<UpdateInfo::FileInfo>& upload, UpdateInfo& current, UpdateInfo& next) {
  UpdaterSettingsData* s = Settings->Get();
  const bool mirror = s->Retranslation;
  const std::array<bool, 4>& f = mirror ? s->RetranslationFileKinds : s->UpdateFileKinds;
  auto localFile = [&](const UpdateInfo::FileInfo& e) {
    return mirror ? STRING(s->RetranslationPath + e.RelativeSrvPath + e.Filename) : STRING(e.LocalPath + e.Filename);
  };
  Note(kUnit, "Starting BuildDownloadLists");
  // The folder may be another user's: a FIFO, a link or a device in place
  // of a file the run would compare, replace or remove is named, and the
  // run ends before it reads or changes anything there.
  const auto notRegular = [&](const STRING& path) {
    const char* kind = SpecialFileKind(path);
    if (kind != nullptr && ReportLog != nullptr)
      ReportLog->Write(kUnit, kLogError, "'%s' is %s, not a regular file: the run stops and changes nothing",
                       path.c_str(), kind);
    return kind != nullptr;
  };
  for (unsigned i = 0; i < next.GetFileCount(); ++i) {
    const UpdateInfo::FileInfo& e = next.GetFileInfo(i);
    const bool applicable = IsEntryApplicable(e);
    if (mirror)
      next.SetRetranslationApplicable(i, applicable);
    else
      next.SetApplicable(i, applicable);
    if (!applicable) continue;
    const bool mandatory = e.UpdateObligation;
    bool toDownload = false;
    bool uploadKind = false;
    // f[3] alone downloads every known type. With only f[0] and f[2] set, a mandatory patch is
    // downloaded, an optional one goes to upload, and a mandatory base goes nowhere.
    switch (e.UpdateType) {
      case kUpdateTypeCode:
      case kUpdateTypePatch:
        toDownload = mandatory ? (f[3] || f[2]) : f[3];
        uploadKind = true;
        break;
      case kUpdateTypeBase:
        toDownload = mandatory ? (f[3] || f[1]) : f[3];
        uploadKind = !mandatory;
        break;
      case kUpdateTypeDesc:
        toDownload = mandatory ? (f[0] || f[1] || f[2] || f[3]) : (f[3] || f[0]);
        break;
      default:
        Note(kUnit, "Unknown update type, skipping it");
        break;
    }
    std::vector<UpdateInfo::FileInfo>* target = nullptr;
    if (toDownload)
      target = &download;
    else if (f[0] && uploadKind)
      target = &upload;
    // Leaving before the disk is touched means a special file in the place of an unwanted entry
    // does not stop the run.
    if (target == nullptr) continue;
    const STRING path = localFile(e);
    if (notRegular(path)) return kUpdaterLocalFileFailed;
    LocalFile file(path, nullptr);
    // The cheap size test comes first, so the signature is checked only on a file that could
    // match. An entry without a signature never counts as unchanged.
    const bool unchanged = file.Exists() && static_cast<long long>(file.GetSize()) == e.FileSize &&
                           !e.FileSign.empty() && CompareFileSignature(path, e.FileSign, ReportLog, Verifier);
    if (!unchanged) target->push_back(e);
  }
  for (unsigned i = 0; i < current.GetFileCount(); ++i) {
    const UpdateInfo::FileInfo& o = current.GetFileInfo(i);
    if (!IsEntryApplicable(o)) continue;
    bool kept = false;
    for (unsigned j = 0; j < next.GetFileCount() && !kept; ++j) {
      const UpdateInfo::FileInfo& n = next.GetFileInfo(j);
      // The new entry must itself be applicable; otherwise the old file is still due for removal.
      kept = n.LocalPath == o.LocalPath && n.Filename == o.Filename && IsEntryApplicable(n);
    }
    if (kept) continue;
    if (notRegular(localFile(o))) return kUpdaterLocalFileFailed;
    if (LocalFile(localFile(o), nullptr).Exists()) remove.push_back(o);
  }
  return download.empty() && remove.empty() && upload.empty() ? kUpdaterNothingToUpdate : kUpdaterOk;
}
