// The source loop: up to four attempts over the sources, each with the lock
// check, the primary description, its parts, the download lists and the
// downloads, filling the run's transaction.
#include "updater/engine/installed_date.h"
#include "updater/engine/updater.h"
#include "updater/model/local_file.h"
#include "updater/transaction/journal_events.h"
#include "updater/transfer/net_error.h"
#include "updater/transfer/source_url.h"
#include "updater/transfer/updater_result.h"

namespace {
constexpr const char* kUnit = "upd_supp";
constexpr unsigned kMaxAttempt = 3;
constexpr int kSourceRetryDelays[4] = {0, 60, 300, 600};
enum class Step { kEnd, kFailed, kGoOn };
}  // namespace

int Updater::DownloadFiles(const STRING& tempDir, std::vector<STRING>* sourceUrls, size_t* currentUrl,
                           UpdaterTransaction* transaction, TuneProductInfo* tune,
                           std::vector<DifferenceInfo>* excludedDifferences) {
  Note(kUnit, "DownloadFiles Started");
  ProductConfigurationData* product = ProductConfig->Get();
  UpdaterSettingsData* s = Settings->Get();
  RootDescriptionInfo* root = GetRootDescriptionInfo();
  bool installedFound = false;
  transaction->Reset();
  const std::map<STRING, STRING> folders(product->Folders.begin(), product->Folders.end());
  const bool mirror = s->Retranslation;

  // Installed description.
  UpdateInfo installed(mirror ? STRING(s->RetranslationPath + root->RelativeSrvPath + root->Filename)
                              : STRING(root->LocalPath + root->Filename),
                       folders, ProductConfig, ReportLog);
  if (LocalFile(installed.GetPath(), nullptr).Exists()) {
    Send(kMessageStageStart, kMsgParseDescription);
    if (!installed.ParseDescriptionFile(true)) {
      Note(kUnit, "\t\tUpdate description file error");
      if (ReportLog != nullptr)
        ReportLog->Write(kUnit, kLogWarning,
                         "The installed update description %s cannot be read (%s); the installed bases are dated by "
                         "their files",
                         installed.GetPath().c_str(), installed.ParseError().c_str());
      Send(kMessageStageStart, kMsgInvalidDescription);
      PublishError(kJournalDescriptionUnparsable);
    } else {
      installedFound = true;
      Send(kMessageStageEnd, kMsgDone);
      CollectLocalDescriptionParts(&installed, STRING());
    }
  }

  // Without a description to compare with (a damaged one, or a bundled set
  // that never had one) the installed set still has a date: an older set
  // from a site is refused against it as against a description.
  const STRING installedFolder = installed.GetPath().substr(0, installed.GetPath().rfind('/') + 1);
  bool undatable = false;
  const std::optional<uint32_t> installedTime =
      installedFound ? std::optional<uint32_t>(installed.GetUpdateTime())
                     : InstalledSetTime(installed.GetPath(), installedFolder, ::time(nullptr), ReportLog, &undatable);
  // A FIFO or a link among the files that date the set (named in the
  // report): no later attempt would read it either.
  if (undatable) {
    PublishError(kJournalDescriptionUnparsable);
    PublishDone(false);
    return kUpdaterLocalFileFailed;
  }

  const STRING descriptionDir = tempDir + StripLeadingSlash(root->LocalPath);
  const STRING descriptionPath = descriptionDir + root->Filename;
  std::vector<UpdateInfo::FileInfo> keptList;
  if (LocalFile(descriptionPath, nullptr).Exists()) {
    Send(kMessageStageStart, kMsgParseDescription);
    UpdateInfo leftover(descriptionPath, folders, ProductConfig, ReportLog);
    leftover.SetSignatureVerifier(Verifier);
    if (!leftover.ParseDescriptionFile(true)) {
      Note(kUnit, "Update description file error");
      Send(kMessageStageStart, kMsgInvalidDescription);
      PublishError(kJournalDescriptionUnparsable);
    } else {
      Send(kMessageStageEnd, kMsgDone);
      CollectLocalDescriptionParts(&leftover, tempDir);
      std::vector<UpdateInfo::FileInfo> scratch1, scratch2;
      BuildDownloadLists(keptList, scratch1, scratch2, installed, leftover);
    }
  } else {
    Note(kUnit, "\tClearing temporary download dir '%s'", tempDir.c_str());
    if (!ClearDir(tempDir, ReportLog)) {
      Note(kUnit, "\t\tFailed to clear temporary dir");
      PublishErrorNamed(kJournalFolderFailed, kKeyName, tempDir);
      return kUpdaterLocalFileFailed;
    }
    if (!MakeDirs(descriptionDir, ReportLog)) {
      Note(kUnit, "Failed to create updater temporary dir");
      PublishErrorNamed(kJournalFolderFailed, kKeyName, descriptionDir);
      return kUpdaterLocalFileFailed;
    }
  }

  unsigned attempt = 0;
  siteRefused_ = false;
  const bool siteList = s->UseSitesList;
  STRING url = siteList ? (*sourceUrls)[*currentUrl] : s->UpdateServerUrl;
  STRING lastFailed;
  int result = kUpdaterOk;
  const STRING targetRoot = mirror ? s->RetranslationPath : product->BasesPath;
  const STRING reserveDir = mirror ? STRING(tempDir + "retranslates_reserve/") : s->BackUpPath;
  const STRING relativeDir =
      mirror ? StripLeadingSlash(s->RetranslationPath + root->RelativeSrvPath) : StripLeadingSlash(root->LocalPath);
  std::vector<UpdateInfo::FileInfo> downloadList, removeList;

  // A file operation the transaction refuses ends the call: the update
  // would leave that file out and still report success.
  auto refused = [&](const STRING& path) {
    if (ReportLog != nullptr)
      ReportLog->Write(kUnit, kLogError, "File operation on '%s' refused, giving up", path.c_str());
    PublishDone(false);
    result = kUpdaterLocalFileFailed;
    return Step::kEnd;
  };
  // A refusal that another attempt would meet again (a file that does not
  // match its signed description, a description refused, a local fault)
  // ends the call at once; only a failed transfer is worth another try.
  auto refusedForGood = [&](int code = kUpdaterOk) {
    if (code != kUpdaterOk) result = code;
    PublishDone(false);
    return Step::kEnd;
  };
  // An attempt at a single server that fails just as the one before it
  // (the same file, the same answer) would only fail so again after the
  // next wait: that server is given up.
  STRING previousFailure;
  bool failedAgain = false;
  auto noteFailure = [&](const STRING& failure) {
    failedAgain = failure == previousFailure;
    previousFailure = failure;
  };
  auto failedOn = [&](const STRING& name) {
    if (lastNetFailure_ == kNetOk) return name;
    // The network module's texts leave this answer out of their set.
    if (lastNetFailure_ == kNetServiceUnavailable) return name + ": an HTTP status of 500 or above";
    return name + ": " + NetErrorText(static_cast<NetError>(lastNetFailure_));
  };
  auto failAttempt = [&](const STRING& name, int code, const STRING& failure = STRING()) {
    noteFailure(failure.empty() ? failedOn(name) : failure);
    lastFailed = name;
    ++attempt;
    result = code;
  };

  // The primary description step; on kEnd the call returns result.
  auto primaryDescription = [&]() -> Step {
    LocalFile previous(descriptionPath, ReportLog);
    if (previous.Exists() && !previous.Unlink()) {
      Note(kUnit, "\tFailed to unlink previously downloaded update description file");
      result = kUpdaterLocalFileFailed;
      return Step::kEnd;
    }
    Send(kMessageStageStart, kMsgDownloadDescription);
    result = DownloadFile(root->Filename, root->RelativeSrvPath, 0, descriptionDir, url, false);
    if (result == kUpdaterCancelled) return Step::kEnd;
    if (result != kUpdaterOk) {
      Note(kUnit, "Failed to get update description file");
      Send(kMessageStageEnd, kMsgDownloadFailure);
      PublishErrorNamed(kJournalDownloadFailed, kKeyFilename, root->RelativeSrvPath + root->Filename);
      if (!IsSourceFailure(result)) return refusedForGood();
      failAttempt(root->Filename, result);
      return Step::kFailed;
    }
    if (lastFailed == root->Filename && siteList) attempt = 0;
    Send(kMessageStageEnd, kMsgDone);
    Send(kMessageStageStart, kMsgCheckDescriptionSignature);
    if (Verifier->CheckFileSignature(descriptionPath.c_str()) != 0) {
      Note(kUnit, "Wrong update description file signature");
      Send(kMessageStageEnd, kMsgWrongSignature);
      PublishErrorNamed(kJournalWrongSignature, kKeyFilename, descriptionPath);
      PublishDone(false);
      result = kUpdaterBadSignature;
      return Step::kEnd;
    }
    Send(kMessageStageEnd, kMsgDone);
    Send(kMessageStageStart, kMsgParseDescription);
    UpdateInfo next(descriptionPath, folders, ProductConfig, ReportLog);
    next.SetDescriptionEntry(MakeDescriptionFileInfo(root->LocalPath, root->Filename));
    next.SetSignatureVerifier(Verifier);
    if (!next.ParseDescriptionFile(true)) {
      Note(kUnit, "Update description file parse error");
      if (ReportLog != nullptr)
        ReportLog->Write(kUnit, kLogError, "The update description %s from %s is refused: %s",
                         (root->RelativeSrvPath + root->Filename).c_str(), UrlForDisplay(url).c_str(),
                         next.ParseError().c_str());
      Send(kMessageStageStart, kMsgInvalidDescription);
      PublishError(kJournalDescriptionUnparsable);
      PublishDone(false);
      result = kUpdaterBadDescription;
      return Step::kEnd;
    }
    // Signed material of another product (same key) is refused before its
    // date or its file list counts for anything: the installed files it
    // does not name would otherwise be removed, and its date would make
    // every later set of this product look older.
    if (const STRING why = NotThisProducts(next); !why.empty()) {
      if (ReportLog != nullptr)
        ReportLog->Write(kUnit, kLogError,
                         "The update description %s from %s is not this product's: %s; it is refused and the bases "
                         "stay as they are",
                         (root->RelativeSrvPath + root->Filename).c_str(), UrlForDisplay(url).c_str(), why.c_str());
      Send(kMessageStageStart, kMsgInvalidDescription);
      PublishError(kJournalDescriptionUnparsable);
      return refusedForGood(kUpdaterBadDescription);
    }
    Send(kMessageStageEnd, kMsgDone);
    if (Journal != nullptr)
      Journal->PublishInt(kEventUpdateVersion, kKeyVersion, static_cast<int>(next.GetUpdateTime()));
    tune->UpdateDate = next.GetUpdateDate();
    const STRING descTarget = mirror ? STRING(s->RetranslationPath + root->RelativeSrvPath) : root->LocalPath;
    if (!installedFound && installedTime && next.GetUpdateTime() < *installedTime) {
      Note(kUnit, "Nothing to update from given update description file, the installed bases are newer");
      // Refused on a date the base files give, not a description: an
      // operator must see it, for a wrong date there stops every update,
      // and so the run fails.
      if (ReportLog != nullptr)
        ReportLog->Write(kUnit, kLogError,
                         "The installed bases in '%s' have no readable description and are dated later than the "
                         "set offered (%s); the set is refused and the bases stay as they are",
                         installedFolder.c_str(), next.GetUpdateDate().c_str());
      Send(kMessageStageEnd, kMsgCurrentIsNewer);
      PublishDone(false);
      result = kUpdaterBadDescription;
      return Step::kEnd;
    } else if (!installedFound) {
      Note(kUnit, "No previous update description file found, using a new one");
      if (!transaction->AddFileOperation(kOperationAdd, root->Filename, descTarget, descriptionDir,
                                         reserveDir + relativeDir, kUpdateTypeDesc))
        return refused(descTarget + root->Filename);
    } else if (next.GetUpdateTime() < installed.GetUpdateTime()) {
      Note(kUnit, "Nothing to update from given update description file, current version is newer");
      // A site behind this host (a mirror not yet refreshed) is no
      // failure: the run ends as one with nothing to update.
      if (ReportLog != nullptr)
        ReportLog->Write(kUnit, kLogInfo,
                         "The set offered (dated %s) is older than the installed one (dated %s); nothing is updated",
                         next.GetUpdateDate().c_str(), installed.GetUpdateDate().c_str());
      Send(kMessageStageEnd, kMsgCurrentIsNewer);
      result = kUpdaterCurrentIsNewer;
      return Step::kEnd;
    } else if (next.GetUpdateTime() == installed.GetUpdateTime()) {
      // The same date must mean the same set: files of another set under
      // the installed description would leave the bases matching no
      // description, and a rollback could never tell the two apart.
      if (!SamePrimaryEntries(installed, next)) {
        if (ReportLog != nullptr)
          ReportLog->Write(kUnit, kLogError,
                           "The set offered is dated %s like the installed one but lists other files; it is "
                           "refused and the bases stay as they are (a new set needs a later date)",
                           next.GetUpdateDate().c_str());
        Send(kMessageStageEnd, kMsgInvalidDescription);
        return refusedForGood(kUpdaterBadDescription);
      }
      PublishError(kJournalDescriptionSame);
      Note(kUnit, "Proceeding with given update description file, though it has the same version with current one");
      Send(kMessageStageEnd, kMsgDone);
    } else {
      Note(kUnit, "Update description file has to be replaced, downloaded version is newer");
      if (!transaction->AddFileOperation(kOperationReplace, root->Filename, descTarget, descriptionDir,
                                         reserveDir + relativeDir, kUpdateTypeDesc))
        return refused(descTarget + root->Filename);
      Send(kMessageStageEnd, kMsgDone);
    }
    int partsResult = kUpdaterOk;
    if (!AttachSecondaryDescriptions(&next, tempDir, url, lastFailed, &partsResult)) {
      result = partsResult;
      return Step::kEnd;
    }
    if (partsResult == kUpdaterCancelled) {
      result = kUpdaterCancelled;
      return Step::kEnd;
    }
    if (partsResult != kUpdaterOk) {
      Note(kUnit, "Failed to get full update description");
      if (!IsSourceFailure(partsResult)) return refusedForGood(partsResult);
      noteFailure(failedOn("a part of the description"));
      ++attempt;
      result = partsResult;
      return Step::kFailed;
    }
    if (const STRING twice = TargetListedTwice(next); !twice.empty()) {
      if (ReportLog != nullptr)
        ReportLog->Write(kUnit, kLogError,
                         "The update description lists %s twice with different contents; it is refused", twice.c_str());
      Send(kMessageStageEnd, kMsgInvalidDescription);
      PublishError(kJournalDescriptionUnparsable);
      transaction->Reset();
      return refusedForGood(kUpdaterBadDescription);
    }
    transaction->SetUpdateInfo(next);
    result = BuildDownloadLists(downloadList, removeList, tune->UploadList, installed, next);
    transaction->SetUpdateInfo(next);
    if (result == kUpdaterNothingToUpdate && installedFound) {
      Note(kUnit, "Nothing to update from given update description file");
      if (Journal != nullptr) Journal->PublishEvent(kEventNothingToUpdate);
      Send(kMessageStageEnd, kMsgNothingToUpdate);
      return Step::kEnd;
    }
    if (result != kUpdaterOk) {
      PublishError(kJournalDownloadListsFailed);
      PublishDone(false);
      return Step::kEnd;
    }
    // A file the signed description names without signature text could
    // never be checked; another attempt would read the same description,
    // so it is refused like a wrong signature, before anything applies.
    for (const std::vector<UpdateInfo::FileInfo>* list : {&downloadList, &tune->UploadList}) {
      for (const UpdateInfo::FileInfo& e : *list) {
        if (!e.FileSign.empty()) continue;
        Note(kUnit, "Update description names a file without signature (%s)", e.Filename.c_str());
        PublishErrorNamed(kJournalWrongSignature, kKeyFilename, e.LocalPath + e.Filename);
        PublishDone(false);
        transaction->Reset();
        downloadList.clear();
        tune->UploadList.clear();
        result = kUpdaterBadSignature;
        return Step::kEnd;
      }
    }
    return Step::kGoOn;
  };

  auto downloads = [&]() -> Step {
    const unsigned before = attempt;
    result = DownloadListedFiles(downloadList, std::vector<UpdateInfo::FileInfo>(keptList), *excludedDifferences,
                                 targetRoot, tempDir, reserveDir, transaction, url, lastFailed, attempt);
    if (result == kUpdaterCancelled) return Step::kEnd;
    // Only a failed transfer costs an attempt; anything else (a local
    // failure, a file that does not match its description) another attempt
    // would meet again.
    if (result != kUpdaterOk) {
      if (!IsSourceFailure(result)) return refusedForGood();
      noteFailure(failedOn(lastFailed));
      if (attempt == before) ++attempt;
      return Step::kFailed;
    }
    for (const UpdateInfo::FileInfo& e : downloadList) {
      if (e.RestartSystem) tune->RebootNeeded = true;
      if (e.StopComponent) tune->StopList.push_back(e);
      if (e.RestartExecute) tune->RestartList.push_back(e);
    }
    for (UpdateInfo::FileInfo e : removeList) {
      e.ParentIndex = transaction->maxParentIndex;
      const STRING reservePath = reserveDir + StripLeadingSlash(e.LocalPath);
      const STRING target = mirror ? STRING(targetRoot + StripLeadingSlash(e.RelativeSrvPath)) : e.LocalPath;
      if (!transaction->AddOperation(kOperationRemove, e.Filename, target, tempDir, reservePath, &e, 0))
        return refused(target + e.Filename);
    }
    result = kUpdaterOk;
    return Step::kEnd;
  };

  while (attempt <= kMaxAttempt) {
    if (attempt > 0) {
      // Waiting would only bring the same answer from that site again.
      if ((siteRefused_ || failedAgain) && !siteList) {
        if (failedAgain && ReportLog != nullptr)
          ReportLog->Write(kUnit, kLogError,
                           "The update server %s failed again as at the attempt before (%s), giving up on that site",
                           UrlForDisplay(url).c_str(), previousFailure.c_str());
        Note(kUnit, "Giving up the update server without another attempt");
        return kUpdaterDownloadFailed;
      }
      siteRefused_ = false;
      if (siteList) {
        ++*currentUrl;
        if (*currentUrl >= sourceUrls->size()) {
          Note(kUnit, "The list of URLS exhausted");
          return result;
        }
        url = (*sourceUrls)[*currentUrl];
        Note(kUnit, "Performing next attempt with next URL");
        if (Journal != nullptr) Journal->PublishString(kEventUpdateSource, kKeySource, url);
      } else {
        if (!CancellableSleep(kSourceRetryDelays[attempt])) {
          Note(kUnit, "Giving up to update from mounted resourse");
          return kUpdaterCancelled;
        }
        Note(kUnit, "Performing next attempt to update from mounted resource");
      }
      if (!downloadList.empty()) keptList = downloadList;
      tune->RebootNeeded = false;
      tune->StopList.clear();
      tune->RestartList.clear();
      tune->UploadList.clear();
      transaction->Reset();
      downloadList.clear();
      removeList.clear();
    }
    Note(kUnit, "\tChecking server lock status");
    // The mirror this run built and holds has no lock but the run's own.
    const int lock =
        url == heldMirrorSource_ ? kUpdaterFileNotOnServer : DownloadFile(".closed", "/", 0, tempDir, url, true);
    if (lock == kUpdaterCancelled) return kUpdaterCancelled;
    if (lock == kUpdaterBadDescription) {
      refusedForGood(lock);
      return result;
    }
    if (lock != kUpdaterFileNotOnServer) {
      if (lock == kUpdaterOk) {
        Note(kUnit, "\t\tServer resource is locked");
        PublishError(kJournalSourceLocked);
      }
      failAttempt(".closed", kUpdaterDownloadFailed, lock == kUpdaterOk ? "its lock file .closed is there" : "");
      continue;
    }
    if (lastFailed == ".closed" && siteList) attempt = 0;
    Send(kMessageStageEnd, kMsgDone);
    Step step = primaryDescription();
    if (step == Step::kEnd) return result;
    if (step == Step::kFailed) continue;
    step = downloads();
    if (step == Step::kEnd) return result;
  }
  Note(kUnit, "Download failure, exiting");
  return result == kUpdaterFileNotOnServer || result == kUpdaterLocalFileFailed ? result : kUpdaterDownloadFailed;
}
