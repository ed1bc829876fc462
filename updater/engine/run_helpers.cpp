// Checks of downloaded and reserved files, the cancellable wait, component
// stop and restart requests, and the primary description's names.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "updater/engine/updater.h"
#include "common/unique_fd.h"
#include "updater/model/local_file.h"
#include "updater/model/no_follow.h"
#include "updater/transaction/journal_events.h"
#include "updater/transfer/updater_result.h"

// Returns false for a missing verifier and for a signature that can't be read as well as for a
// mismatch, so callers can't tell these cases apart except in the log. The match is exact text
// equality.
bool CompareFileSignature(const STRING& path, const STRING& expected, Log* log, SignatureVerifier* verifier) {
  char* text = nullptr;
  if (verifier == nullptr || verifier->GetFileSignature(path.c_str(), &text) != 0 || text == nullptr) {
    if (log != nullptr)
      log->Write("upd_supp", kLogDiagnostic, "Failed to get file signature for file (%s)", path.c_str());
    return false;
  }
  const bool same = expected == text;
  // The verifier hands over a malloc'd buffer that this function owns, so the comparison has to be
  // finished before the buffer is released.
  free(text);
  if (!same && log != nullptr) log->Write("upd_supp", kLogDiagnostic, "Wrong signature for file (%s)", path.c_str());
  return same;
}

// Checks either the whole file or one of its differences, in the order existence, size, signature,
// and stops at the first failure. Wrong size and wrong signature return the same code; only the
// journal body tells them apart.
int Updater::CheckDownloadedFile(const UpdateInfo::FileInfo& entry, const STRING& downloadDir, bool transform,
                                 int diffIndex) {
  // An index outside the list falls back to the whole file. With two differences, diffIndex 1
  // checks the second one, while 2 or -1 checks the entry's own file, as does transform being
  // false.
  const bool diff = transform && diffIndex >= 0 && static_cast<size_t>(diffIndex) < entry.Difference.size();
  const DifferenceFile* d = diff ? &entry.Difference[diffIndex].DiffFile : nullptr;
  const STRING path = downloadDir + (d != nullptr ? d->Filename : entry.Filename);
  LocalFile file(path, ReportLog);
  if (!file.Exists()) {
    Note("upd_supp", "Fatal, can't access downloaded file");
    return kUpdaterLocalFileFailed;
  }
  const long long expectedSize = d != nullptr ? d->FileSize : entry.FileSize;
  if (static_cast<long long>(file.GetSize()) != expectedSize) {
    Note("upd_supp", "Fatal, downloaded file does not fit its description (wrong size)");
    if (ReportLog != nullptr)
      ReportLog->Write("upd_supp", kLogError,
                       "Downloaded file '%s' has %lld bytes, its description gives %lld; refused", path.c_str(),
                       static_cast<long long>(file.GetSize()), expectedSize);
    PublishError(kJournalWrongSize);
    return kUpdaterBadSignature;
  }
  // Every file is checked: one whose description names no signature is
  // refused rather than used unchecked. A difference needs its own, and the
  // entry one for the file it builds.
  const STRING& sign = d != nullptr ? d->FileSign : entry.FileSign;
  if (sign.empty() || entry.FileSign.empty() || !CompareFileSignature(path, sign, ReportLog, Verifier)) {
    if (ReportLog != nullptr)
      ReportLog->Write("upd_supp", kLogError, "Wrong file signature of '%s', refused", path.c_str());
    Note("upd_supp", "Fatal, downloaded file does not fit its description (wrong signature)");
    PublishErrorNamed(kJournalWrongSignature, kKeyFilename, path);
    return kUpdaterBadSignature;
  }
  return kUpdaterOk;
}

// The path is joined without a separator, so BackUpPath must end in a slash and relativePath must
// not start with one; AddRestores strips it. One false here makes AddRestores refuse the whole
// rollback before its transaction runs.
bool CheckReservedFile(Updater& updater, const STRING& relativePath, const UpdateInfo::FileInfo& entry) {
  const STRING path = updater.Settings->Get()->BackUpPath + relativePath;
  Log* log = updater.ReportLog;
  // This comes before the size and signature checks so that nothing but a regular file gets opened
  // for them; reading a pipe, for instance, could block.
  if (const char* kind = SpecialFileKind(path); kind != nullptr) {
    if (log != nullptr)
      log->Write("upd_supp", kLogError, "The reserve copy '%s' is %s, not a regular file", path.c_str(), kind);
    return false;
  }
  LocalFile file(path, log);
  if (!file.Exists()) {
    if (log != nullptr) log->Write("upd_supp", kLogDiagnostic, "Internal error, reserved file has disappeared");
    return false;
  }
  if (static_cast<long long>(file.GetSize()) != entry.FileSize) {
    if (log != nullptr) log->Write("upd_supp", kLogDiagnostic, "\tReserved file '%s' has invalid size", path.c_str());
    return false;
  }
  // As with downloads, an entry that names no signature proves nothing.
  if (!entry.FileSign.empty() && CompareFileSignature(path, entry.FileSign, log, updater.Verifier)) return true;
  if (log != nullptr)
    log->Write("upd_supp", kLogDiagnostic, "\tReserved file '%s' has invalid signature", path.c_str());
  return false;
}

// Returns true when the time has run out and false when the user cancelled. Without callbacks the
// wait can't be cancelled and runs to its end.
bool Updater::CancellableSleep(int seconds) {
  Send(kMessageStageStart, kMsgDelayOperation);
  SendPercent(0);
  const time_t start = Now();
  int last = 0;
  for (;;) {
    const long elapsed = static_cast<long>(Now() - start);
    // With seconds at 0 and no time passed, this returns before the division by seconds below.
    if (elapsed >= seconds) {
      SendPercent(100);
      NoteInt("upd_supp", "Sleep of %d seconds completed\n", seconds);
      Send(kMessageStageEnd, kMsgDone);
      return true;
    }
    // After 10 of 30 seconds this gives 1000 / 30 = 33. Polls that yield the same percentage send
    // nothing, and 100 is left to the branch above.
    const int p = static_cast<int>(elapsed * 100 / seconds);
    if (p > last) {
      SendPercent(p);
      last = p;
    }
    if (Callbacks != nullptr && Callbacks->OnRequest(kRequestCancelOperation) == 1) {
      Note("upd_supp", "Sleep operation cancelled");
      Send(kMessageStageEnd, kMsgCancelled);
      return false;
    }
    // The wait sleeps between polls so that it neither spins nor blocks a
    // cancel for long.
    Pause();
  }
}

namespace {
// Holds what differs between stopping and restarting, so that AskComponents can serve both.
struct ComponentRequest {
  int stage;
  // Used as a format string with the application ID as its one argument, so it must hold exactly
  // one %s.
  const char* logText;
  const char* event;
  int request;
  // Journalled when no callback exists or the wait times out; a cancel is journalled as
  // kJournalCancelled instead.
  int failure;
};
}  // namespace

// Handles the components strictly one after another: the next is not announced until the current
// one is confirmed. The first failure ends the run, and components already confirmed are left as
// they are. An empty list succeeds at once.
static bool AskComponents(Updater& u, const ComponentRequest& what, const std::vector<UpdateInfo::FileInfo>& list,
                          const std::function<void(int, int)>& send, const std::function<time_t()>& now,
                          const std::function<void()>& pause) {
  send(kMessageStageStart, what.stage);
  for (const UpdateInfo::FileInfo& e : list) {
    if (u.ReportLog != nullptr) u.ReportLog->Write("upd_supp", kLogDiagnostic, what.logText, e.ApplicationID.c_str());
    // The request polled below carries only a code, so this event is what names the component in
    // the journal.
    if (u.Journal != nullptr) u.Journal->PublishString(what.event, kKeyCode, e.ApplicationID);
    if (u.Callbacks == nullptr) {
      if (u.ReportLog != nullptr)
        u.ReportLog->Write("upd_supp", kLogDiagnostic, "No callback to receive confirmation, giving up");
      if (u.Journal != nullptr) u.Journal->PublishInt(kEventError, kKeyBody, what.failure);
      return false;
    }
    const time_t start = now();
    for (;;) {
      // The clock starts anew for each component, so with whole seconds each gets 900, or 15
      // minutes; three slow ones can take close to 45 in all.
      if (now() - start > 899) {
        if (u.Journal != nullptr) u.Journal->PublishInt(kEventError, kKeyBody, what.failure);
        return false;
      }
      // Answer 1 cancels and 12 confirms; any other answer means not yet, and the question is put
      // again after a pause.
      const int answer = u.Callbacks->OnRequest(what.request);
      if (answer == 1) {
        if (u.Journal != nullptr) u.Journal->PublishInt(kEventError, kKeyBody, kJournalCancelled);
        return false;
      }
      if (answer == 12) break;
      pause();
    }
  }
  send(kMessageStageEnd, kMsgDone);
  return true;
}

bool Updater::StopComponent(const std::vector<UpdateInfo::FileInfo>& list) {
  // The values are matched to the fields of ComponentRequest by position, so reordering either
  // side changes their meaning.
  static const ComponentRequest stop{30, "Sending a request to stop component (%s)", kEventStopComponent,
                                     kRequestComponentStopped, kJournalComponentsNotStopped};
  return AskComponents(
      *this, stop, list, [this](int t, int c) { Send(t, c); }, [this] { return Now(); }, [this] { Pause(); });
}

// Runs the same loop as StopComponent, with its own codes and the same time limit per component.
bool Updater::RestartComponent(const std::vector<UpdateInfo::FileInfo>& list) {
  static const ComponentRequest restart{31, "Sending a request to restart component (%s)", kEventRestartComponent,
                                        kRequestComponentRestarted, kJournalComponentNotRestarted};
  return AskComponents(
      *this, restart, list, [this](int t, int c) { Send(t, c); }, [this] { return Now(); }, [this] { Pause(); });
}

// The first call reads the file and later calls return the kept object, so changes on disk after
// that go unseen. LoadRollbackSettings therefore calls it only after RecoverInterrupted.
// ProductConfig must already be loaded.
RootDescriptionInfo* Updater::GetRootDescriptionInfo() {
  if (RootDescription != nullptr) return RootDescription;
  ProductConfigurationData* product = ProductConfig->Get();
  RootDescriptionInfo read;
  std::map<STRING, STRING> folders(product->Folders.begin(), product->Folders.end());
  ReadRootDescriptionInfo(read, folders, product->BasesPath + "updcfg.xml", ReportLog, Verifier);
  RootDescription = new RootDescriptionInfo;
  RootDescription->Filename = read.Filename;
  RootDescription->RelativeSrvPath = read.RelativeSrvPath.empty() ? STRING("/") : read.RelativeSrvPath;
  // An empty folder falls back to the bases folder, so callers can join LocalPath and Filename
  // directly, as CheckReserveIsOlder does.
  RootDescription->LocalPath = read.LocalPath.empty() ? product->BasesPath : read.LocalPath;
  return RootDescription;
}
