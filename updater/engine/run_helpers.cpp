// Checks of downloaded and reserved files, folder locks, the cancellable
// wait, component stop and restart requests, and the primary description's
// names.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "updater/engine/updater.h"
#include "updater/model/local_file.h"
#include "updater/transfer/journal_events.h"
#include "updater/transfer/updater_result.h"

bool CompareFileSignature(const STRING& path, const STRING& expected, Log* log, SignatureVerifier* verifier) {
  char* text = nullptr;
  if (verifier == nullptr || verifier->GetFileSignature(path.c_str(), &text) != 0 || text == nullptr) {
    if (log != nullptr) log->Write("upd_supp", kLogDiagnostic, "Failed to get file signature for file (%s)", path.c_str());
    return false;
  }
  const bool same = expected == text;
  free(text);
  if (!same && log != nullptr) log->Write("upd_supp", kLogDiagnostic, "Wrong signature for file (%s)", path.c_str());
  return same;
}

int Updater::CheckDownloadedFile(const UpdateInfo::FileInfo& entry, const STRING& downloadDir, bool transform,
                                 int diffIndex) {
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
    PublishError(kJournalWrongSize);
    return kUpdaterLocalFileFailed;
  }
  // Every installed file is checked: a file whose description names no
  // signature is refused rather than installed unchecked. A difference is
  // not installed itself; the file it builds must match the entry's
  // signature, so the entry needs one and the difference's own is optional.
  const STRING& sign = d != nullptr ? d->FileSign : entry.FileSign;
  const bool unsigned_ = d != nullptr ? entry.FileSign.empty() : sign.empty();
  if (unsigned_ || (!sign.empty() && !CompareFileSignature(path, sign, ReportLog, Verifier))) {
    Note("upd_supp", "Fatal, downloaded file does not fit its description (wrong signature)");
    PublishError(kJournalWrongSignature);
    return kUpdaterLocalFileFailed;
  }
  return kUpdaterOk;
}

bool CheckReservedFile(Updater& updater, const STRING& relativePath, const UpdateInfo::FileInfo& entry) {
  const STRING path = updater.Settings->Get()->BackUpPath + relativePath;
  Log* log = updater.ReportLog;
  LocalFile file(path, log);
  if (!file.Exists()) {
    if (log != nullptr) log->Write("upd_supp", kLogDiagnostic, "Internal error, reserved file has disappeared");
    return false;
  }
  if (static_cast<long long>(file.GetSize()) != entry.FileSize) {
    if (log != nullptr) log->Write("upd_supp", kLogDiagnostic, "\tReserved file '%s' has invalid size", path.c_str());
    return false;
  }
  if (entry.FileSign.empty() || CompareFileSignature(path, entry.FileSign, log, updater.Verifier)) return true;
  if (log != nullptr) log->Write("upd_supp", kLogDiagnostic, "\tReserved file '%s' has invalid signature", path.c_str());
  return false;
}

namespace {
// The process recorded in a lock file; 0 when it names none.
pid_t LockHolder(const STRING& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[32] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  return pid > 0 && pid <= INT32_MAX && (*end == '\n' || *end == '\0') ? static_cast<pid_t>(pid) : 0;
}

bool ProcessAlive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }
}  // namespace

bool Updater::LockDir(const STRING& dir) {
  Send(kMessageStageStart, 36);
  const STRING path = dir + ".closed";
  // The lock is made with O_EXCL and names its process, so that two runs
  // never both hold it and a lock left by a run that died can be told from
  // one that is still writing.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const std::string pid = std::to_string(::getpid()) + "\n";
      const bool written = ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
      if (::close(fd) == 0 && written) {
        Send(kMessageStageEnd, 62);
        return true;
      }
      ::unlink(path.c_str());
      break;
    }
    if (errno != EEXIST) break;
    const pid_t holder = LockHolder(path);
    if (holder == ::getpid()) {  // this run's own lock
      Send(kMessageStageEnd, 62);
      return true;
    }
    if (holder != 0 && ProcessAlive(holder)) {
      if (ReportLog != nullptr)
        ReportLog->Write("upd_supp", kLogDiagnostic, "Dir (%s) is locked by running process %d", dir.c_str(),
                         static_cast<int>(holder));
      Send(kMessageStageEnd, 46);
      return false;
    }
    Note("upd_supp", "Taking over stale lock file (%s)", path.c_str());
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) break;
  }
  Note("upd_supp", "Failed to create lock file");
  Send(kMessageStageEnd, 46);
  return false;
}

bool Updater::UnlockDir(const STRING& dir) {
  Send(kMessageStageStart, 37);
  const STRING path = dir + ".closed";
  LocalFile lock(path, ReportLog);
  if (!lock.Exists()) {
    Note("upd_supp", "Passed dir (%s) is not locked, giving up", dir.c_str());
    Send(kMessageStageEnd, 46);
    return false;
  }
  // A lock another live run took over is that run's to remove.
  const pid_t holder = LockHolder(path);
  if (holder != 0 && holder != ::getpid() && ProcessAlive(holder)) {
    Note("upd_supp", "Passed dir (%s) is locked by another process", dir.c_str());
    Send(kMessageStageEnd, 46);
    return false;
  }
  if (!lock.Unlink()) {
    Note("upd_supp", "Failed to unlink file (%s)", path.c_str());
    Send(kMessageStageEnd, 46);
    return false;
  }
  Send(kMessageStageEnd, 62);
  return true;
}

bool Updater::CancellableSleep(int seconds) {
  Send(kMessageStageStart, 39);
  SendPercent(0);
  const time_t start = Now();
  int last = 0;
  for (;;) {
    const long elapsed = static_cast<long>(Now() - start);
    if (elapsed >= seconds) {
      SendPercent(100);
      NoteInt("upd_supp", "Sleep of %d seconds completed\n", seconds);
      Send(kMessageStageEnd, 62);
      return true;
    }
    const int p = static_cast<int>(elapsed * 100 / seconds);
    if (p > last) {
      SendPercent(p);
      last = p;
    }
    if (Callbacks != nullptr && Callbacks->OnRequest(kRequestCancelOperation) == 1) {
      Note("upd_supp", "Sleep operation cancelled");
      Send(kMessageStageEnd, 61);
      return false;
    }
    // The wait sleeps between polls so that it neither spins nor blocks a
    // cancel for long.
    Pause();
  }
}

namespace {
struct ComponentRequest {
  int stage;
  const char* logText;
  const char* event;
  int request;
  int failure;
};
}  // namespace

static bool AskComponents(Updater& u, const ComponentRequest& what, const std::vector<UpdateInfo::FileInfo>& list,
                          const std::function<void(int, int)>& send, const std::function<time_t()>& now,
                          const std::function<void()>& pause) {
  send(kMessageStageStart, what.stage);
  for (const UpdateInfo::FileInfo& e : list) {
    if (u.ReportLog != nullptr) u.ReportLog->Write("upd_supp", kLogDiagnostic, what.logText, e.ApplicationID.c_str());
    if (u.Journal != nullptr) u.Journal->PublishString(what.event, kKeyCode, e.ApplicationID);
    if (u.Callbacks == nullptr) {
      if (u.ReportLog != nullptr)
        u.ReportLog->Write("upd_supp", kLogDiagnostic, "No callback to receive confirmation, giving up");
      if (u.Journal != nullptr) u.Journal->PublishInt(kEventError, kKeyBody, what.failure);
      return false;
    }
    const time_t start = now();
    for (;;) {
      if (now() - start > 899) {
        if (u.Journal != nullptr) u.Journal->PublishInt(kEventError, kKeyBody, what.failure);
        return false;
      }
      const int answer = u.Callbacks->OnRequest(what.request);
      if (answer == 1) {
        if (u.Journal != nullptr) u.Journal->PublishInt(kEventError, kKeyBody, kJournalCancelled);
        return false;
      }
      if (answer == 12) break;
      pause();
    }
  }
  send(kMessageStageEnd, 62);
  return true;
}

bool Updater::StopComponent(const std::vector<UpdateInfo::FileInfo>& list) {
  static const ComponentRequest stop{30, "Sending a request to stop component (%s)", kEventStopComponent,
                                     kRequestComponentStopped, kJournalComponentsNotStopped};
  return AskComponents(*this, stop, list, [this](int t, int c) { Send(t, c); }, [this] { return Now(); },
                       [this] { Pause(); });
}

bool Updater::RestartComponent(const std::vector<UpdateInfo::FileInfo>& list) {
  static const ComponentRequest restart{31, "Sending a request to restart component (%s)", kEventRestartComponent,
                                        kRequestComponentRestarted, kJournalComponentNotRestarted};
  return AskComponents(*this, restart, list, [this](int t, int c) { Send(t, c); }, [this] { return Now(); },
                       [this] { Pause(); });
}

RootDescriptionInfo* Updater::GetRootDescriptionInfo() {
  if (RootDescription != nullptr) return RootDescription;
  ProductConfigurationData* product = ProductConfig->Get();
  RootDescriptionInfo read;
  std::map<STRING, STRING> folders(product->Folders.begin(), product->Folders.end());
  ReadRootDescriptionInfo(read, folders, product->BasesPath + "updcfg.xml", ReportLog, Verifier);
  RootDescription = new RootDescriptionInfo;
  RootDescription->Filename = read.Filename;
  RootDescription->RelativeSrvPath = read.RelativeSrvPath.empty() ? STRING("/") : read.RelativeSrvPath;
  RootDescription->LocalPath = read.LocalPath.empty() ? product->BasesPath : read.LocalPath;
  return RootDescription;
}
