// Download of the listed files into the temporary folder, preferring a
// difference file whose base is installed, and the operations that install
// them.
#include <algorithm>

#include "updater/engine/updater.h"
#include "updater/model/local_file.h"
#include "updater/transaction/journal_events.h"
#include "updater/transfer/updater_result.h"

namespace {
constexpr const char* kUnit = "upd_download";
}

static bool IsDifferenceBasePresent(const UpdateInfo::FileInfo& e, size_t index, Log* log,
                                    SignatureVerifier* verifier) {
  const DifferenceFile& from = e.Difference[index].FromFile;
  const STRING base = e.LocalPath + (from.Filename.empty() ? e.Filename : from.Filename);
  LocalFile file(base, nullptr);
  if (!file.Exists() || static_cast<long long>(file.GetSize()) != from.FileSize) return false;
  return from.FileSign.empty() || CompareFileSignature(base, from.FileSign, log, verifier);
}

// A difference whose entry names no signature for it cannot be checked: it
// is neither applied nor passed on by a mirror, and the whole file serves.
static bool IsSigned(const DifferenceInfo& d) { return !d.DiffFile.FileSign.empty(); }

static bool FindApplicableDifference(const UpdateInfo::FileInfo& e, int* index,
                                     const std::vector<DifferenceInfo>& excluded, Log* log,
                                     SignatureVerifier* verifier) {
  for (size_t k = 0; k < e.Difference.size(); ++k) {
    if (!IsSigned(e.Difference[k])) continue;
    if (std::find(excluded.begin(), excluded.end(), e.Difference[k]) != excluded.end()) continue;
    if (!IsDifferenceBasePresent(e, k, log, verifier)) continue;
    *index = static_cast<int>(k);
    return true;
  }
  return false;
}

// The entry with the differences a mirror passes on.
static UpdateInfo::FileInfo SignedDifferencesOnly(UpdateInfo::FileInfo e) {
  e.Difference.erase(
      std::remove_if(e.Difference.begin(), e.Difference.end(), [](const DifferenceInfo& d) { return !IsSigned(d); }),
      e.Difference.end());
  return e;
}

int Updater::DownloadListedFiles(const std::vector<UpdateInfo::FileInfo>& list,
                                 const std::vector<UpdateInfo::FileInfo>& kept,
                                 const std::vector<DifferenceInfo>& excluded, const STRING& mirrorRoot,
                                 const STRING& tempDir, const STRING& reserveDir, UpdaterTransaction* transaction,
                                 const STRING& url, STRING& failedName, unsigned& failures) {
  const bool mirror = Mirror();
  unsigned long expected = 0;
  for (const UpdateInfo::FileInfo& listed : list) {
    const UpdateInfo::FileInfo e = mirror ? SignedDifferencesOnly(listed) : listed;
    int k = 0;
    if (mirror) {
      expected += static_cast<unsigned long>(std::max(e.FileSize, 0));
      for (const DifferenceInfo& d : e.Difference)
        expected += static_cast<unsigned long>(std::max(d.DiffFile.FileSize, 0));
    } else if (FindApplicableDifference(e, &k, excluded, ReportLog, Verifier)) {
      expected += static_cast<unsigned long>(std::max(e.Difference[k].DiffFile.FileSize, 0));
    } else {
      expected += static_cast<unsigned long>(std::max(e.FileSize, 0));
    }
  }
  if (Callbacks != nullptr) Callbacks->StartProgress(expected);
  unsigned long done = 0;
  Send(kMessageStageStart, kMsgFetchListedFiles);
  auto percent = [&](unsigned long p) { SendPercent(static_cast<int>(p)); };
  for (const UpdateInfo::FileInfo& listed : list) {
    UpdateInfo::FileInfo e = mirror ? SignedDifferencesOnly(listed) : listed;
    // A failed transfer costs the caller an attempt; a file that does not
    // match its description, or a local fault, would fail every attempt.
    auto failed = [&](const char* text, int r) {
      Note(kUnit, text);
      Send(kMessageStageEnd, kMsgDownloadFailure);
      PublishError(kJournalListedFilesFailed);
      failedName = e.Filename;
      if (IsSourceFailure(r)) ++failures;
      return r;
    };
    if (Callbacks != nullptr && expected != 0)
      percent(static_cast<uint32_t>(done) * 100u / static_cast<uint32_t>(expected));
    const STRING relative = StripLeadingSlash(mirror ? e.RelativeSrvPath : e.LocalPath);
    const STRING target = mirror ? STRING(mirrorRoot + relative) : e.LocalPath;
    const STRING downloadDir = tempDir + relative;
    const STRING opReserve = reserveDir + relative;
    if (!MakeDirs(downloadDir, ReportLog)) {
      Note(kUnit, "Failed to create dir (%s)", downloadDir.c_str());
      Send(kMessageStageEnd, kMsgFileOperationFailed);
      PublishErrorNamed(kJournalFolderFailed, kKeyDirName, downloadDir);
      PublishDone(false);
      return kUpdaterLocalFileFailed;
    }
    int k = 0;
    bool transform = !mirror && FindApplicableDifference(e, &k, excluded, ReportLog, Verifier);
    // Brings the file the operation needs (the difference of a transform,
    // else the whole file, and for a mirror the differences too) into the
    // download folder and checks it; `stage` says where it stopped.
    enum class Stage { kLocal, kDownload, kCheck } stage = Stage::kLocal;
    auto fetchAndCheck = [&]() -> int {
      const STRING fetch = transform ? e.Difference[k].DiffFile.Filename : e.Filename;
      LocalFile present(downloadDir + fetch, ReportLog);
      bool needDownload = true;
      if (present.Exists()) {
        const bool isKept = std::find(kept.begin(), kept.end(), e) != kept.end();
        const long long size = present.GetSize();
        if (isKept && size <= e.FileSize) {
          done += static_cast<unsigned long>(size);
          needDownload = size < e.FileSize;
        } else if (!present.Unlink()) {
          Note(kUnit, "\t\tFailed to unlink previously downloaded update description file");
          return kUpdaterLocalFileFailed;
        }
      }
      // Each download is bounded by the size its description announces.
      const int fetchSize = static_cast<int>(transform ? e.Difference[k].DiffFile.FileSize : e.FileSize);
      stage = Stage::kDownload;
      if (needDownload) {
        int r = DownloadFile(fetch, e.RelativeSrvPath, fetchSize, downloadDir, url, false);
        for (size_t d = 0; mirror && r == kUpdaterOk && d < e.Difference.size(); ++d)
          r = DownloadFile(e.Difference[d].DiffFile.Filename, e.RelativeSrvPath,
                           static_cast<int>(e.Difference[d].DiffFile.FileSize), downloadDir, url, false);
        if (r != kUpdaterOk) return r;
        done += static_cast<unsigned long>(std::max(fetchSize, 0));
      }
      int r = CheckDownloadedFile(e, downloadDir, transform, k);
      if (r != kUpdaterOk && !needDownload) {
        // A kept file that does not check out was broken before this run
        // looked at it: fetch it anew instead of failing on it every attempt.
        LocalFile(downloadDir + fetch, ReportLog).Unlink();
        r = DownloadFile(fetch, e.RelativeSrvPath, fetchSize, downloadDir, url, false);
        if (r != kUpdaterOk) return r;
        r = CheckDownloadedFile(e, downloadDir, transform, k);
      }
      // The mirror passes its differences on to its clients: each must be
      // the one its description names, in size and signature.
      for (size_t d = 0; mirror && r == kUpdaterOk && d < e.Difference.size(); ++d) {
        const DifferenceFile& diff = e.Difference[d].DiffFile;
        if (!LocalFile(downloadDir + diff.Filename, nullptr).Exists()) {  // the whole file was kept from before
          r = DownloadFile(diff.Filename, e.RelativeSrvPath, static_cast<int>(diff.FileSize), downloadDir, url, false);
          if (r != kUpdaterOk) return r;
        }
        r = CheckDownloadedFile(e, downloadDir, true, static_cast<int>(d));
      }
      stage = Stage::kCheck;
      return r;
    };
    int r = fetchAndCheck();
    if (r != kUpdaterOk && transform && stage == Stage::kCheck) {
      // A difference that is not the one its entry names is never applied:
      // the whole file, which carries its own signature, serves instead.
      const STRING diff = downloadDir + e.Difference[k].DiffFile.Filename;
      if (ReportLog != nullptr)
        ReportLog->Write(kUnit, kLogError, "Difference file '%s' refused, fetching the whole file", diff.c_str());
      LocalFile(diff, ReportLog).Unlink();
      transform = false;
      r = fetchAndCheck();
    }
    if (r == kUpdaterCancelled) return kUpdaterCancelled;
    if (r != kUpdaterOk && stage == Stage::kLocal) return r;
    if (r != kUpdaterOk) return failed(stage == Stage::kDownload ? "\tDownload error" : "Downloaded file is broken", r);

    // A file operation the transaction refuses would leave the file out of
    // the update while the run reported success.
    auto refused = [&](const STRING& name) {
      if (ReportLog != nullptr)
        ReportLog->Write(kUnit, kLogError, "File operation on '%s' refused, giving up", (target + name).c_str());
      Send(kMessageStageEnd, kMsgFileOperationFailed);
      PublishDone(false);
      return kUpdaterLocalFileFailed;
    };
    if (transform) {
      if (!transaction->AddOperation(kOperationTransform, e.Filename, target, downloadDir, opReserve, &e, k))
        return refused(e.Filename);
    } else {
      const int type = LocalFile(target + e.Filename, nullptr).Exists() ? kOperationReplace : kOperationAdd;
      if (!transaction->AddOperation(type, e.Filename, target, downloadDir, opReserve, &e, 0))
        return refused(e.Filename);
    }
    if (mirror) {
      // A difference file carries its own signature, never the whole
      // file's.
      for (const DifferenceInfo& d : e.Difference) {
        UpdateInfo::FileInfo diff = e;
        diff.Filename = d.DiffFile.Filename;
        diff.FileSign = d.DiffFile.FileSign;
        diff.FileSize = d.DiffFile.FileSize;
        diff.Difference.clear();
        const int type = LocalFile(target + diff.Filename, nullptr).Exists() ? kOperationReplace : kOperationAdd;
        if (!transaction->AddOperation(type, diff.Filename, target, downloadDir, opReserve, &diff, 0))
          return refused(diff.Filename);
      }
    }
  }
  if (Callbacks != nullptr) Callbacks->StopProgress();
  percent(100);
  Send(kMessageStageEnd, kMsgDone);
  return kUpdaterOk;
}
