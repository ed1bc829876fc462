// Checks of downloaded and reserved files, folder locks, the cancellable
// wait, component stop and restart requests, and the primary description's
// names.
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

bool CompareFileSignature(const STRING& path, const STRING& expected, Log* log, SignatureVerifier* verifier) {
  char* text = nullptr;
  if (verifier == nullptr || verifier->GetFileSignature(path.c_str(), &text) != 0 || text == nullptr) {
    if (log != nullptr)
      log->Write("upd_supp", kLogDiagnostic, "Failed to get file signature for file (%s)", path.c_str());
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

bool CheckReservedFile(Updater& updater, const STRING& relativePath, const UpdateInfo::FileInfo& entry) {
  const STRING path = updater.Settings->Get()->BackUpPath + relativePath;
  Log* log = updater.ReportLog;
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

namespace {
// The process recorded in a lock file; 0 when it names none.
pid_t LockHolder(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  return pid > 0 && pid <= INT32_MAX && (*end == '\n' || *end == '\0') ? static_cast<pid_t>(pid) : 0;
}

bool ProcessAlive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The lock file of a locked folder.
constexpr const char* kLockName = ".closed";

// True while the descriptor is still the lock file of the folder: a lock
// removed (and perhaps made anew) between open and flock is not the lock.
bool StillNamed(int fd, int folder) {
  struct stat a {
  }, b{};
  return ::fstat(fd, &a) == 0 && ::fstatat(folder, kLockName, &b, AT_SYMLINK_NOFOLLOW) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

enum class LockTry { kHeld, kLive, kRetry, kFailed };

// Opens the lock file of the open folder, creating it when missing, and
// takes its flock; the file is opened in that folder without following a
// link or waiting (no_follow.h), so a link or a FIFO put there fails the
// lock (errno tells which). The flock, held for the whole run, is what makes
// a lock live; the pid inside serves the log and locks of runs that hold no
// flock here (another host, an older run): such a lock is live unless the
// process it names is gone.
LockTry TakeLock(int folder, UniqueFd* held, pid_t* holder, bool* stale) {
  bool created = true;
  UniqueFd fd = OpenFileAt(folder, kLockName, O_RDWR | O_CREAT | O_EXCL, 0644);
  if (!fd.ok() && errno == EEXIST) {
    created = false;
    fd = OpenFileAt(folder, kLockName, O_RDWR);
    if (!fd.ok()) return errno == ENOENT ? LockTry::kRetry : LockTry::kFailed;
  }
  if (!fd.ok()) return LockTry::kFailed;
  // Whoever made the file takes its flock before writing its pid; a reader
  // only inspects it for a moment, so the maker may wait for it.
  if (::flock(fd.get(), created ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
    const bool live = errno == EWOULDBLOCK;
    *holder = LockHolder(fd.get());
    return live ? LockTry::kLive : LockTry::kFailed;
  }
  if (!StillNamed(fd.get(), folder)) return LockTry::kRetry;
  if (!created) {
    *holder = LockHolder(fd.get());
    if (*holder != ::getpid() && (*holder == 0 || ProcessAlive(*holder))) return LockTry::kLive;
    *stale = *holder != ::getpid();
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) != 0 ||
      ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    if (created) ::unlinkat(folder, kLockName, 0);
    return LockTry::kFailed;
  }
  *held = std::move(fd);
  return LockTry::kHeld;
}
}  // namespace

bool Updater::LockDir(const STRING& dir) {
  Send(kMessageStageStart, kMsgLockFolder);
  const STRING path = dir + kLockName;
  if (lockFd_.ok() && lockPath_ == path && StillNamed(lockFd_.get(), lockFolder_.get())) {  // this run's own lock
    Send(kMessageStageEnd, kMsgDone);
    return true;
  }
  // The lock is taken in the folder opened without following a link, by
  // that descriptor: neither a link at the folder nor one in it leads the
  // lock file anywhere else.
  UniqueFd folder = OpenFolder(dir);
  if (!folder.ok()) {
    if (ReportLog != nullptr)
      ReportLog->Write("upd_supp", kLogError,
                       "Cannot lock %s: it cannot be opened as a folder without following a link (%s)", dir.c_str(),
                       std::strerror(errno));
    Send(kMessageStageEnd, kMsgLocalFileSystemFailed);
    return false;
  }
  int error = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    UniqueFd fd;
    pid_t holder = 0;
    bool stale = false;
    const LockTry got = TakeLock(folder.get(), &fd, &holder, &stale);
    if (got == LockTry::kRetry) continue;
    if (got == LockTry::kLive) {
      if (ReportLog != nullptr)
        ReportLog->Write("upd_supp", kLogDiagnostic, "Dir (%s) is locked by running process %d", dir.c_str(),
                         static_cast<int>(holder));
      Send(kMessageStageEnd, kMsgLocalFileSystemFailed);
      return false;
    }
    if (got == LockTry::kFailed) {
      error = errno;
      break;
    }
    if (stale) Note("upd_supp", "Taking over stale lock file (%s)", path.c_str());
    lockFd_ = std::move(fd);
    lockFolder_ = std::move(folder);
    lockPath_ = path;
    Send(kMessageStageEnd, kMsgDone);
    return true;
  }
  if (const char* kind = RefusalText(path, error); kind != nullptr && ReportLog != nullptr)
    ReportLog->Write("upd_supp", kLogError, "Cannot lock %s: %s is %s", dir.c_str(), path.c_str(), kind);
  Note("upd_supp", "Failed to create lock file");
  Send(kMessageStageEnd, kMsgLocalFileSystemFailed);
  return false;
}

bool Updater::UnlockDir(const STRING& dir) {
  Send(kMessageStageStart, kMsgUnlockFolder);
  const STRING path = dir + kLockName;
  const bool own = lockFd_.ok() && lockPath_ == path && StillNamed(lockFd_.get(), lockFolder_.get());
  UniqueFd folder = own ? std::move(lockFolder_) : OpenFolder(dir);
  struct stat st {};
  if (!folder.ok() || ::fstatat(folder.get(), kLockName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    Note("upd_supp", "Passed dir (%s) is not locked, giving up", dir.c_str());
    Send(kMessageStageEnd, kMsgLocalFileSystemFailed);
    return false;
  }
  // The file is removed while its flock is held, so that no other run takes
  // it between the check and the removal; a lock another live run holds is
  // that run's to remove.
  UniqueFd fd = own ? std::move(lockFd_) : UniqueFd();
  if (!own) {
    pid_t holder = 0;
    bool stale = false;
    if (TakeLock(folder.get(), &fd, &holder, &stale) != LockTry::kHeld) {
      Note("upd_supp", "Passed dir (%s) is locked by another process", dir.c_str());
      Send(kMessageStageEnd, kMsgLocalFileSystemFailed);
      return false;
    }
  }
  const bool removed = ::unlinkat(folder.get(), kLockName, 0) == 0;
  fd.reset();
  if (!removed) {
    Note("upd_supp", "Failed to unlink file (%s)", path.c_str());
    Send(kMessageStageEnd, kMsgLocalFileSystemFailed);
    return false;
  }
  Send(kMessageStageEnd, kMsgDone);
  return true;
}

bool Updater::CancellableSleep(int seconds) {
  Send(kMessageStageStart, kMsgDelayOperation);
  SendPercent(0);
  const time_t start = Now();
  int last = 0;
  for (;;) {
    const long elapsed = static_cast<long>(Now() - start);
    if (elapsed >= seconds) {
      SendPercent(100);
      NoteInt("upd_supp", "Sleep of %d seconds completed\n", seconds);
      Send(kMessageStageEnd, kMsgDone);
      return true;
    }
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
  send(kMessageStageEnd, kMsgDone);
  return true;
}

bool Updater::StopComponent(const std::vector<UpdateInfo::FileInfo>& list) {
  static const ComponentRequest stop{30, "Sending a request to stop component (%s)", kEventStopComponent,
                                     kRequestComponentStopped, kJournalComponentsNotStopped};
  return AskComponents(
      *this, stop, list, [this](int t, int c) { Send(t, c); }, [this] { return Now(); }, [this] { Pause(); });
}

bool Updater::RestartComponent(const std::vector<UpdateInfo::FileInfo>& list) {
  static const ComponentRequest restart{31, "Sending a request to restart component (%s)", kEventRestartComponent,
                                        kRequestComponentRestarted, kJournalComponentNotRestarted};
  return AskComponents(
      *this, restart, list, [this](int t, int c) { Send(t, c); }, [this] { return Now(); }, [this] { Pause(); });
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
