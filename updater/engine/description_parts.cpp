// Secondary description parts: attached from the installed copy or
// downloaded during the source loop, or collected from disk.
#include <algorithm>

#include "updater/engine/updater.h"
#include "updater/model/local_file.h"
#include "updater/transaction/journal_events.h"
#include "updater/transfer/updater_result.h"

namespace {
// Completes an update description by merging the secondary parts that its entries name. Both
// methods choose entries alike: of the description type, applicable, and not yet attached.
// AttachSecondaryDescriptions() goes through them once, takes each part from the installed copy,
// the temporary folder or a download, and stops at the first failure.
// CollectLocalDescriptionParts() uses only files on disk, passes over what it cannot use, and
// repeats until nothing is left. Both copy the chosen entries before merging, so that a merge
// which changes the description's list cannot disturb the loop.
constexpr const char* kUnit = "upd_description";

// A part counts as attached when its recorded parent equals the entry by value; no index is
// compared.
bool IsAttached(const UpdateInfo& info, const UpdateInfo::FileInfo& entry) {
  std::vector<SecondaryDescription> parts;
  info.GetSecondaryDescriptions(parts);
  return std::any_of(parts.begin(), parts.end(), [&](const SecondaryDescription& d) { return d.Parent == entry; });
}
}  // namespace

// The size is compared first, which spares the signature check for a file that cannot match. An
// entry without a signature matches on size alone, or not at all when needSign is set.
static bool FileMatches(const STRING& path, const UpdateInfo::FileInfo& e, Log* log, SignatureVerifier* verifier,
                        bool needSign) {
  LocalFile file(path, nullptr);
  if (!file.Exists() || static_cast<long long>(file.GetSize()) != e.FileSize) return false;
  if (e.FileSign.empty()) return !needSign;
  return CompareFileSignature(path, e.FileSign, log, verifier);
}

// The return value and *result must be read together. False means that a folder could not be made
// or a part could not be merged; true may still come with a failed download or a refused part in
// *result. Parts merged before a failure stay in the description, and a later call skips them
// through IsAttached().
bool Updater::AttachSecondaryDescriptions(UpdateInfo* info, const STRING& tempDir, const STRING& url,
                                          STRING& /*lastFailedName*/, int* result) {
  UpdaterSettingsData* s = Settings->Get();
  const std::array<bool, 4>& kinds = s->Retranslation ? s->RetranslationFileKinds : s->UpdateFileKinds;
  std::vector<UpdateInfo::FileInfo> pending;
  for (unsigned i = 0; i < info->GetFileCount(); ++i) {
    const UpdateInfo::FileInfo& e = info->GetFileInfo(i);
    if (e.UpdateType != kUpdateTypeDesc || !IsEntryApplicable(e) || IsAttached(*info, e)) continue;
    // An optional part is taken only when the settings ask for upload-only or all files; otherwise
    // it is left out without a message.
    if (e.UpdateObligation || kinds[kFileKindUploadOnly] || kinds[kFileKindAll]) pending.push_back(e);
  }
  for (const UpdateInfo::FileInfo& p : pending) {
    // Retranslation keeps its copies by server path under its own folder, an ordinary update by
    // local path.
    STRING part = s->Retranslation ? STRING(s->RetranslationPath + p.RelativeSrvPath + p.Filename)
                                   : STRING(p.LocalPath + p.Filename);
    if (!FileMatches(part, p, ReportLog, Verifier, true)) {
      const STRING dir = tempDir + StripLeadingSlash(p.LocalPath);
      part = dir + p.Filename;
      // A part already in the temporary folder, say from an earlier attempt, is used again if it
      // matches. Otherwise it is deleted before the download.
      if (!FileMatches(part, p, ReportLog, Verifier, true)) {
        LocalFile stale(part, nullptr);
        if (stale.Exists()) stale.Unlink();
        if (!MakeDirs(dir, ReportLog)) {
          Note(kUnit, "Failed to create updater temporary dir");
          PublishErrorNamed(kJournalFolderFailed, kKeyName, dir);
          *result = kUpdaterLocalFileFailed;
          return false;
        }
        *result = DownloadFile(p.Filename, p.RelativeSrvPath, 0, dir, url, false);
        // The remaining parts are not tried; the download's code is left in *result.
        if (*result != kUpdaterOk) return true;
        // A part is merged only with a signature its parent entry vouches
        // for: an entry without signature text is refused.
        if (p.FileSign.empty() || !FileMatches(part, p, ReportLog, Verifier, true)) {
          if (ReportLog != nullptr)
            ReportLog->Write(kUnit, kLogError,
                             "The description part %s does not have the size and signature its entry gives; it is "
                             "refused",
                             (p.RelativeSrvPath + p.Filename).c_str());
          *result = kUpdaterBadSignature;
          return true;
        }
      }
    }
    if (!info->MergeDescription(part, p)) {
      Note(kUnit, "Failed to attach secondary update description file '%s'", part.c_str());
      if (ReportLog != nullptr)
        ReportLog->Write(kUnit, kLogError, "The update description is refused: %s", info->ParseError().c_str());
      *result = kUpdaterBadDescription;
      return false;
    }
  }
  *result = kUpdaterOk;
  return true;
}

// Each pass either attaches an entry or puts it in the failed list, which is what ends the loop.
// Any new way to skip an entry must add it there too, or the same entry would be pending forever.
// Another pass is needed because a merged part can bring description entries of its own.
void Updater::CollectLocalDescriptionParts(UpdateInfo* info, const STRING& sourceDir) {
  UpdaterSettingsData* s = Settings->Get();
  std::vector<UpdateInfo::FileInfo> failed;
  for (;;) {
    std::vector<UpdateInfo::FileInfo> pending;
    for (unsigned i = 0; i < info->GetFileCount(); ++i) {
      const UpdateInfo::FileInfo& e = info->GetFileInfo(i);
      if (e.UpdateType != kUpdateTypeDesc || !IsEntryApplicable(e) || IsAttached(*info, e)) continue;
      if (std::find(failed.begin(), failed.end(), e) == failed.end()) pending.push_back(e);
    }
    if (pending.empty()) return;
    for (const UpdateInfo::FileInfo& p : pending) {
      STRING path = s->Retranslation ? STRING(s->RetranslationPath + p.RelativeSrvPath + p.Filename)
                                     : STRING(p.LocalPath + p.Filename);
      // A copy under sourceDir wins over the installed one, but only if it exists. The whole path
      // is kept below it: "/src/" and "/var/a" give "/src/var/a", so sourceDir has to end in a
      // slash.
      if (!sourceDir.empty() && LocalFile(sourceDir + StripLeadingSlash(path), nullptr).Exists())
        path = sourceDir + StripLeadingSlash(path);
      LocalFile file(path, nullptr);
      const char* skip = nullptr;
      if (!file.Exists()) {
        Note(kUnit, "\tNo existing update description component '%s', skipping it", p.Filename.c_str());
        failed.push_back(p);
        continue;
      }
      // Here an entry without a signature is accepted on its size, unlike in
      // AttachSecondaryDescriptions(), which demands one.
      if (static_cast<long long>(file.GetSize()) != p.FileSize)
        skip = "\tExisting local update description part differes in size, skipping it";
      else if (!p.FileSign.empty() && !CompareFileSignature(path, p.FileSign, ReportLog, Verifier))
        skip = "\tExisting local Description part has invalid signature, skipping it";
      if (skip != nullptr) {
        Note(kUnit, skip);
        failed.push_back(p);
        continue;
      }
      // A part that does not merge is noted and skipped; the others are still collected, and the
      // caller gets no failure code.
      if (!info->MergeDescription(path, p)) {
        Note(kUnit, "Failed to attach secondary update description file '%s', skipping it", path.c_str());
        failed.push_back(p);
      }
    }
  }
}
