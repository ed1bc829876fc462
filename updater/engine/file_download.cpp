// One file from one source through the network module, with the dial-up
// check after a lost connection and up to three attempts; an answer that
// another attempt would meet again takes none.
#include <optional>

#include "updater/engine/updater.h"
#include "updater/transaction/journal_events.h"
#include "updater/transfer/net_api.h"
#include "updater/transfer/source_url.h"
#include "updater/transfer/updater_result.h"

namespace {
constexpr const char* kUnit = "upd_download";
constexpr int kAttempts = 3;
constexpr int kDialupWaitSeconds = 900;
}  // namespace

int Updater::DownloadFile(const STRING& name, const STRING& serverPath, int expectedSize, const STRING& localDir,
                          const STRING& url, bool infoOnly) {
  Send(kMessageStageStart, kMsgDownloadFile, name);
  lastNetFailure_ = kNetOk;
  auto setupFailed = [this](const char* format, const STRING& text) {
    Note(kUnit, format, text.c_str());
    Send(kMessageStageEnd, kMsgDownloadFailure);
    return kUpdaterDownloadFailed;
  };
  if (NetSetLocalPath(localDir.c_str()) != kNetOk)
    return setupFailed("Error setting temporary path for network module (%s)", localDir);
  if (NetSetURL(url.c_str(), !Settings->Get()->PassiveFtp) != kNetOk)
    return setupFailed("%s", STRING("Error setting URL for network module"));
  if (NetSetIdentity(GetIdentity().c_str()) != kNetOk)
    return setupFailed("Error setting identity info for network module (%s)", GetIdentity());

  const STRING requestPath = serverPath + name;
  auto notOnServer = [&](int result) {
    Send(kMessageStageEnd, kMsgDownloadFailure);
    PublishErrorNamed(kJournalFileNotOnServer, kKeyFilename, requestPath);
    return result;
  };
  // A path the network module cannot put into a request or a local name:
  // another attempt, here or at another site, would meet the same.
  auto pathTooLong = [&]() {
    if (ReportLog != nullptr)
      ReportLog->Write(kUnit, kLogError, "The path of %s on %.200s is too long for the network module; refused",
                       requestPath.c_str(), UrlForDisplay(url).c_str());
    Send(kMessageStageEnd, kMsgDownloadFailure);
    PublishErrorNamed(kJournalDownloadFailed, kKeyFilename, requestPath);
    return kUpdaterBadDescription;
  };
  // A site that answered so that another attempt would get the same answer
  // (a redirect not followed, a header too long, data slower than the low
  // rate or past the transfer's deadline), or that stayed silent, as a dead
  // or hostile site does: no more attempts at that site.
  auto siteRefused = [&](const char* why) {
    if (ReportLog != nullptr)
      ReportLog->Write(kUnit, kLogError, "Download of %s from %s %s, giving up on that site", requestPath.c_str(),
                       UrlForDisplay(url).c_str(), why);
    siteRefused_ = true;
    Send(kMessageStageEnd, kMsgDownloadFailure);
    PublishErrorNamed(kJournalDownloadFailed, kKeyFilename, requestPath);
    return kUpdaterDownloadFailed;
  };
  auto refusalOf = [&](int r) -> std::optional<int> {
    switch (r) {
      case kNetPathTooLong:
        return pathTooLong();
      case kNetAnswerRefused:
        return siteRefused("was answered with what is not taken (a redirect not followed, a header too long)");
      case kNetTooSlow:
        return siteRefused("stayed below the low rate (TransferLowRate)");
      case kNetDeadline:
        return siteRefused("did not end within its deadline");
      case kNetTimedOut:
        return siteRefused("got no answer within the network time-out");
      default:
        return std::nullopt;
    }
  };
  int failures = 0;
  while (failures < kAttempts) {
    if (Journal != nullptr) Journal->PublishString(kEventDownloading, kKeyFilename, requestPath);
    NetFileRequest request;
    request.path = requestPath.c_str();
    int r = lastNetFailure_ = NetGetFileInfo(&request, infoOnly);
    if (r == kNetCancelled) return kUpdaterCancelled;
    // A lock file behind a redirect (or an answer not taken) counts as
    // none, as one not found.
    if (r == kNetAnswerRefused && infoOnly) return kUpdaterFileNotOnServer;
    if (const std::optional<int> refused = refusalOf(r)) return *refused;
    if (r == kNetNotFound || r == kNetProtocol) {
      if (infoOnly) return kUpdaterFileNotOnServer;
      if (r == kNetNotFound) return notOnServer(kUpdaterDownloadFailed);
      // Something other than "not found" (the transport logged what): the
      // file may well be there.
      Send(kMessageStageEnd, kMsgDownloadFailure);
      PublishErrorNamed(kJournalDownloadFailed, kKeyFilename, requestPath);
      return kUpdaterDownloadFailed;
    }
    if (r == kNetOk) {
      // The site's file is not the one its signed description names:
      // another attempt would find the same file.
      if (expectedSize != 0 && request.size != static_cast<uint32_t>(expectedSize)) {
        if (ReportLog != nullptr)
          ReportLog->Write(kUnit, kLogError, "File %s is %lu bytes on the server, its description gives %d; refused",
                           requestPath.c_str(), static_cast<unsigned long>(request.size), expectedSize);
        Send(kMessageStageEnd, kMsgDownloadFailure);
        PublishErrorNamed(kJournalWrongSize, kKeyFilename, requestPath);
        return kUpdaterBadSignature;
      }
      if (expectedSize == 0 && request.size > kMaxUnsizedFileBytes) {
        // Nothing vouches for the size of a description: a site that
        // announces more than any description holds would only fill the
        // temporary folder.
        if (ReportLog != nullptr)
          ReportLog->Write(kUnit, kLogError,
                           "File %s is %lu bytes on the server, more than the %lu bytes a file whose size no "
                           "description gives may have; it is not downloaded",
                           requestPath.c_str(), static_cast<unsigned long>(request.size),
                           static_cast<unsigned long>(kMaxUnsizedFileBytes));
        Send(kMessageStageEnd, kMsgDownloadFailure);
        PublishErrorNamed(kJournalWrongSize, kKeyFilename, requestPath);
        return kUpdaterBadSignature;
      }
      if (infoOnly) {
        Send(kMessageStageEnd, kMsgDone);
        return kUpdaterOk;
      }
      r = lastNetFailure_ = NetGetFile(&request);
    }
    if (r == kNetCancelled) return kUpdaterCancelled;
    if (r == kNetOk) {
      if (Journal != nullptr) Journal->PublishString(kEventFileCopied, kKeyFilename, requestPath);
      Send(kMessageStageEnd, kMsgDone);
      return kUpdaterOk;
    }
    if (r == kNetNotFound) return notOnServer(kUpdaterFileNotOnServer);
    if (const std::optional<int> refused = refusalOf(r)) return *refused;
    if (r == kNetFileIo) {
      // A full or failing disk here is no fault of the site: waiting for
      // it would not empty the disk.
      if (ReportLog != nullptr)
        ReportLog->Write(kUnit, kLogError, "Download of %s cannot be written into %s, giving up", requestPath.c_str(),
                         localDir.c_str());
      Send(kMessageStageEnd, kMsgFileOperationFailed);
      PublishErrorNamed(kJournalDownloadFailed, kKeyFilename, requestPath);
      return kUpdaterLocalFileFailed;
    }
    if (r != kNetSocketIo) {
      PublishErrorNamed(kJournalDownloadFailed, kKeyFilename, requestPath);
      NoteInt(kUnit, "Network module error %d ", r);
      ++failures;
      continue;
    }
    // A lost connection may be a dial-up line that dropped.
    PublishError(kJournalTimedOut);
    if (Callbacks == nullptr) {
      Note(kUnit, "No callback to receive dialup restore confirmation, giving up");
      Send(kMessageStageEnd, kMsgDownloadFailure);
      return kUpdaterDownloadFailed;
    }
    if (Callbacks->OnRequest(kRequestDialupDropped) != 3) {
      ++failures;
      continue;
    }
    Note(kUnit, "Dialup disconnect event received");
    Send(kMessageStageStart, kMsgWaitDialup);
    const time_t start = Now();
    bool restored = false;
    while (Now() - start < kDialupWaitSeconds) {
      const int answer = Callbacks->OnRequest(kRequestDialupWait);
      if (answer == 1) {
        Send(kMessageStageEnd, kMsgDownloadFailure);
        PublishError(kJournalCancelled);
        return kUpdaterDownloadFailed;
      }
      if (answer == 4) {
        Note(kUnit, "Dialup restore event received");
        restored = true;
      }
      Pause();
    }
    Send(kMessageStageEnd, kMsgDone);
    if (!restored) {
      PublishError(kJournalDialupNotRestored);
      return kUpdaterDownloadFailed;
    }
    ++failures;
  }
  Send(kMessageStageEnd, kMsgDownloadFailure);
  return kUpdaterDownloadFailed;
}
