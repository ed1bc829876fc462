// netTransfer: paths, remote data checks, progress and cancellation.
#include "updater/transfer/net_transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "updater/model/no_follow.h"

#include "updater/transfer/callback_interface.h"
#include "updater/transfer/net_core.h"
#include "updater/transfer/net_log.h"
#include "updater/transfer/std_socket.h"

namespace {

// Carries what the transports share: it composes the remote and local paths of a file, compares
// the server's size and time with the request, and manages the local file. The constructor copies
// the core's pointers, and the file record they lead to is shared with the core. Progress and
// cancel checks go out through the core, while RunCancelCheck comes back in through the DoCancel,
// OnPause and OnResume hooks. OpenLocalFile uses the composed local path, so ComposeLocalPath has
// to succeed first.
constexpr const char* kUnit = "netTransfer";
constexpr size_t kPathLimit = 1023;

// The download in the updater's temporary folder, opened without following
// a link or waiting (no_follow.h) and written through the file layer's
// writer; false when it did not open.
bool OpenLocalStream(FileWriter& file, const std::string& path, int flags) {
  file.Adopt(OpenNoFollow(path, flags, kDownloadMode));
  return file.is_open();
}

}  // namespace

// The core is dereferenced here, so it must not be null, and its pointers are read just once.
netTransfer::netTransfer(netCore* core)
    : core_(core), url_(core->Url()), auth_(core->Auth()), file_(core->File()), log_(core->GetLog()) {}

// During a base destructor the virtual call reaches this class's own CloseLocalFile, not an
// override. The file record must still exist at this point.
netTransfer::~netTransfer() { CloseLocalFile(); }

NetError netTransfer::StorePath(const std::string& path, std::string* target) {
  // A path of exactly 1023 characters passes and 1024 is refused. On refusal the target keeps its
  // former value.
  if (path.size() > kPathLimit) {
    NetLogAt(log_, kUnit, kLogError, "The path %.64s... (%zu characters) is longer than the %zu a transfer takes",
             path.c_str(), path.size(), kPathLimit);
    return kNetPathTooLong;
  }
  *target = path;
  return kNetOk;
}

NetError netTransfer::ComposeRemotePath() { return StorePath(url_->path + file_->rpath + file_->name, &remote_path_); }

NetError netTransfer::ComposeLocalPath() { return StorePath(file_->lpath + "/" + file_->name, &local_path_); }

NetError netTransfer::SetFileStats(uint32_t size, uint32_t time) {
  // Zero in the request means unknown and accepts any report. A zero from the server gets no such
  // exception: with 500 requested and 0 reported the file is refused.
  if (file_->rsize != 0 && file_->rsize != size) {
    NetLog(log_, kUnit,
           "SetFileStats(): Size information for the file %s on location %s is invalid: size "
           "requested: %lu, size recieved: %lu",
           file_->name.c_str(), url_->host.c_str(), static_cast<unsigned long>(file_->rsize),
           static_cast<unsigned long>(size));
    return kNetFileMismatch;
  }
  if (file_->rtime != 0 && file_->rtime != time) {
    NetLog(log_, kUnit,
           "SetFileStats(): Time information for the file %s on location %s is invalid: time "
           "requested: %lu, time recieved: %lu",
           file_->name.c_str(), url_->host.c_str(), static_cast<unsigned long>(file_->rtime),
           static_cast<unsigned long>(time));
    return kNetFileMismatch;
  }
  // Stored only after both checks, so a refusal changes neither value. Non-zero values stored here
  // bind any later report for the same record.
  file_->rsize = size;
  file_->rtime = time;
  NetLog(log_, kUnit,
         "SetFileStats(): Information for the file %s has been successfully set to: size=%lu, "
         "time=%lu",
         file_->name.c_str(), static_cast<unsigned long>(size), static_cast<unsigned long>(time));
  return kNetOk;
}

int netTransfer::PassMessage(const Message& message) {
  if (core_->Progress() != nullptr) {
    // OnProgress gets the address of a copy, so the caller's const message stays untouched.
    Message copy = message;
    core_->Progress()->OnProgress(&copy);
  }
  return CheckCancel();
}

int netTransfer::CheckCancel() { return core_->CheckCancel(); }

void netTransfer::CloseLocalFile() {
  if (file_ != nullptr && file_->file.is_open()) file_->file.Close();
}

int netTransfer::DoCancel() {
  CloseLocalFile();
  return 0;
}

int netTransfer::OnPause() { return 0; }
int netTransfer::OnResume() { return 0; }
void netTransfer::PauseSleep() { DefaultPauseSleep(); }
// 1000 microseconds, so a paused transfer asks again about every millisecond. Being static, it
// also serves when no transport runs.
void netTransfer::DefaultPauseSleep() { ::usleep(1000); }

NetError netTransfer::OpenLocalFile(const char* unit) {
  CloseLocalFile();
  if (file_->lsize != 0) {
    NetLog(log_, unit, "opening old file for re-writing..");
    // O_TRUNC is left out to keep the bytes already present. With lsize 4096 the seek makes the
    // next write land at offset 4096.
    if (!OpenLocalStream(file_->file, local_path_, O_RDWR)) return kNetFileIo;
    file_->opened = true;
    if (::lseek(file_->file.fd(), static_cast<off_t>(file_->lsize), SEEK_SET) < 0) {
      NetLog(log_, unit, "fseek() error on filename '%s' to %u pos", local_path_.c_str(), file_->lsize);
      CloseLocalFile();
      return kNetFileIo;
    }
  } else {
    NetLog(log_, unit, "opening new file for writing..");
    if (!OpenLocalStream(file_->file, local_path_, O_WRONLY | O_CREAT | O_TRUNC)) return kNetFileIo;
    file_->opened = true;
  }
  return kNetOk;
}

// Unlike CloseLocalFile, this passes on the result of Close. A file that is not open counts as
// finished.
bool netTransfer::FinishLocalFile() { return !file_->file.is_open() || file_->file.Close(); }

int RunCancelCheck(CallbackInterface* progress, bool cancel_allowed, netTransfer* transport) {
  if (progress == nullptr) return 0;
  int answer = progress->OnRequest(kRequestContinueDownload);
  bool paused = false;
  for (;;) {
    switch (answer) {
      case kDownloadGoOn:
        return 0;
      case kDownloadCancel:
        // While an FTP transfer is being ended the answer cannot start a
        // second abort of it.
        if (!cancel_allowed) return 0;
        if (transport != nullptr) transport->DoCancel();
        return kNetCancelled;
      case kDownloadPause:
        // The paused flag limits OnPause to one call however often the front end repeats its
        // answer, and makes a resume without a pause wrong usage.
        if (!paused && transport != nullptr) transport->OnPause();
        paused = true;
        if (transport != nullptr) {
          transport->PauseSleep();
        } else {
          netTransfer::DefaultPauseSleep();
        }
        answer = progress->OnRequest(kRequestContinueDownload);
        continue;
      case kDownloadResume:
        if (!paused) return kNetWrongUsage;
        if (transport != nullptr) transport->OnResume();
        return 0;
      default:
        return kNetWrongUsage;
    }
  }
}

// Meant for results already known to be failures: a positive count would also come back as the
// fallback code.
NetError MapSocketResult(int result, NetError other) {
  switch (result) {
    case kSockCancelled:
      return kNetCancelled;
    case kSockUnresolved:
      return kNetResolveFailed;
    case kSockTimedOut:
    case kSockNoData:
      return kNetTimedOut;
    default:
      return other;
  }
}
