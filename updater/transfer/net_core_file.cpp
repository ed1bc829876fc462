// netCore: the current file, the resume decision and the cancel check.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "updater/model/no_follow.h"
#include "updater/transfer/net_core.h"
#include "updater/transfer/net_ftp.h"
#include "updater/transfer/net_http.h"
#include "updater/transfer/net_log.h"
#include "updater/transfer/net_local_folder.h"
#include "updater/transfer/net_transfer.h"

namespace {

constexpr const char* kUnit = "netCore";
constexpr size_t kPathLimit = 1023;

}  // namespace

std::string netCore::TargetName() const { return file_->lpath + "/" + file_->name; }

NetError netCore::SetFileInfo(const NetFileRequest* request) {
  if (request->path == nullptr || !has_local_path_) return LogNetError(log_, kNetWrongUsage);
  NetLog(log_, kUnit, "fi->rpath = '%s', fi->name = '%s', _fi->filename = '%s'",
         file_->has_name ? file_->rpath.c_str() : "null", file_->has_name ? file_->name.c_str() : "null",
         request->path);
  const std::string path = request->path;
  if (!file_->has_name || file_->rpath + file_->name != path) {
    auto fresh = std::make_unique<netFileInfo>();
    if (!SplitRequestPath(path, &fresh->name, &fresh->rpath)) {
      return LogNetError(log_, kNetWrongUsage);
    }
    fresh->has_name = true;
    if (fresh->rpath == "/") {
      NetLog(log_, kUnit, "filename set to: '%s', relative path set to: '%s'", fresh->name.c_str(),
             fresh->rpath.c_str());
    } else {
      NetLog(log_, kUnit, "filename set to: '%s'", fresh->name.c_str());
      NetLog(log_, kUnit, "relative path found: '%s'", fresh->rpath.c_str());
    }
    file_ = std::move(fresh);
  }
  file_->lpath = local_path_;
  file_->rsize = request->size;
  file_->rtime = request->time;
  NetLog(log_, kUnit, "netFileInfo set from external data: name='%s', local path='%s', rsize=%lu, rtime=%lu",
         file_->name.c_str(), file_->lpath.c_str(), static_cast<unsigned long>(file_->rsize),
         static_cast<unsigned long>(file_->rtime));
  const std::string target = TargetName();
  if (target.size() > kPathLimit) {
    NetLog(log_, kUnit, "Internal error: buffer overflow");
    return LogNetError(log_, kNetPathTooLong);
  }
  NetLog(log_, kUnit, "target_fname = %s", target.c_str());
  // The local file is looked at afresh each time: sizes from an earlier call
  // would resume a file that has since gone or changed.
  file_->lsize = 0;
  file_->ltime = 0;
  struct stat info {};
  if (StatNoFollow(target, &info)) {
    if (S_ISREG(info.st_mode) && info.st_size <= static_cast<off_t>(UINT32_MAX)) {
      file_->lsize = static_cast<uint32_t>(info.st_size);
      file_->ltime = static_cast<uint32_t>(info.st_mtime);
    }
  } else if (errno == ENOMEM) {
    return LogNetError(log_, kNetNoMemory);
  } else if (errno == ENAMETOOLONG) {
    return LogNetError(log_, kNetPathTooLong);
  }
  NetLog(log_, kUnit, "netFileInfo set from local checks: lsize=%lu, ltime=%lu",
         static_cast<unsigned long>(file_->lsize), static_cast<unsigned long>(file_->ltime));
  return kNetOk;
}

std::unique_ptr<netTransfer> netCore::MakeTransport() {
  switch (url_->protocol) {
    case kProtoHttp:
      return std::make_unique<netHTTP>(this);
    case kProtoFtpActive:
    case kProtoFtpPassive:
      if (url_->proxy) return std::make_unique<netHTTP>(this);
      return std::make_unique<netFTP>(this);
    case kProtoLocal:
      return std::make_unique<netSMB>(this);
    default:
      return nullptr;
  }
}

void netCore::StartDeadline(uint32_t size) {
  const uint64_t seconds = grace_ + (min_rate_ != 0 ? size / min_rate_ : 0);
  const auto now = std::chrono::steady_clock::now();
  deadline_ = now + std::chrono::seconds(seconds);
  deadline_armed_ = true;
  cut_ = kNetOk;
  window_start_ = now;
  window_bytes_ = 0;
}

NetError netCore::EndDeadline(NetError result) {
  deadline_armed_ = false;
  const NetError cut = cut_;
  cut_ = kNetOk;
  return cut == kNetOk || result == kNetOk ? result : cut;
}

NetError netCore::CheckLimits() {
  const auto now = std::chrono::steady_clock::now();
  const std::string name = file_ != nullptr ? file_->rpath + file_->name : std::string("a file");
  if (now > deadline_) {
    NetLogAt(log_, kUnit, kLogError, "The transfer of %s did not end within its deadline and is given up",
             name.c_str());
    return kNetDeadline;
  }
  if (low_rate_ == 0 || now - window_start_ < std::chrono::seconds(low_seconds_)) return kNetOk;
  if (window_bytes_ < static_cast<uint64_t>(low_rate_) * low_seconds_) {
    NetLogAt(log_, kUnit, kLogError,
             "The transfer of %s brought %zu bytes in %u seconds, less than %u bytes per second, and is cut",
             name.c_str(), window_bytes_, low_seconds_, low_rate_);
    return kNetTooSlow;
  }
  window_start_ = now;
  window_bytes_ = 0;
  return kNetOk;
}

NetError netCore::GetFileInfo(NetFileRequest* request, bool infoOnly) {
  if (transport_) return kNetInternal;
  if (request == nullptr) return LogNetError(log_, kNetWrongUsage);
  NetLog(log_, kUnit, "GetFileInfo(): setting netFileInfo data");
  NetError result = SetFileInfo(request);
  if (result != kNetOk) return result;
  transport_ = MakeTransport();
  if (!transport_) return LogNetError(log_, kNetWrongUsage);
  cancel_allowed_ = true;
  StartDeadline(0);
  result = EndDeadline(transport_->GetFileInfo(infoOnly));
  transport_.reset();
  if (result == kNetOk) {
    request->size = file_->rsize;
    request->time = file_->rtime;
  }
  return LogNetError(log_, result);
}

NetError netCore::GetFile(NetFileRequest* request) {
  if (transport_) return kNetInternal;
  if (request == nullptr) return LogNetError(log_, kNetWrongUsage);
  NetError result;
  if (request->size != 0 && request->time != 0) {
    NetLog(log_, kUnit, "GetFile(): setting netFileInfo data");
    result = SetFileInfo(request);
  } else {
    NetLog(log_, kUnit, "GetFile(): calling GetFileInfo implicitly");
    result = GetFileInfo(request, false);
  }
  if (result != kNetOk) return result;

  // A local file counts only while it carries the remote time: one left by
  // another version of the file is fetched again from its first byte.
  if (file_->lsize != 0 && (!KnownTime(file_->rtime) || file_->ltime != file_->rtime)) {
    NetLog(log_, kUnit, "local file time (%lu) differs from remote time (%lu), fetching it whole",
           static_cast<unsigned long>(file_->ltime), static_cast<unsigned long>(file_->rtime));
    file_->lsize = 0;
  }
  if (file_->rsize == file_->lsize) {
    NetLog(log_, kUnit, "local file size equals remote size, download skipped");
    if (file_->rsize == 0) {
      // An empty remote file still has to exist locally after a success.
      if (!OpenNoFollow(TargetName(), O_WRONLY | O_CREAT | O_TRUNC, kDownloadMode).ok())
        return LogNetError(log_, kNetFileIo);
      StampLocalFile();
    }
    return kNetOk;
  }
  if (file_->rsize < file_->lsize) {
    NetLog(log_, kUnit, "Error: remote file size (%lu) less then local size (%lu), download skipped",
           static_cast<unsigned long>(file_->rsize), static_cast<unsigned long>(file_->lsize));
    return kNetFileMismatch;
  }
  return LogNetError(log_, FetchWithTransport());
}

NetError netCore::FetchWithTransport() {
  transport_ = MakeTransport();
  if (!transport_) return kNetWrongUsage;
  cancel_allowed_ = true;
  file_->opened = false;
  // The whole file, not what is left of it: a server that ignores the range
  // sends it from its first byte, and a local part larger than the remote
  // size would wrap the difference to no deadline at all.
  StartDeadline(file_->rsize != 0 ? file_->rsize : kMaxUnsizedFileBytes);
  NetError result = EndDeadline(transport_->GetFile());
  transport_.reset();
  // Only a file this transfer wrote takes the remote time: stamping one it
  // never touched would make another version look resumable.
  if (file_->opened) StampLocalFile();
  return CheckLocalResult(result);
}

void netCore::StampLocalFile() {
  if (!KnownTime(file_->rtime)) return;
  const timespec times[2] = {{static_cast<time_t>(file_->rtime), 0}, {static_cast<time_t>(file_->rtime), 0}};
  const PathEntry target = OpenEntry(TargetName());
  if (target.ok()) ::utimensat(target.folder.get(), target.name.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

NetError netCore::CheckLocalResult(NetError result) {
  if (result != kNetOk) return result;
  struct stat info {};
  if (StatNoFollow(TargetName(), &info) && S_ISREG(info.st_mode) && info.st_size == static_cast<off_t>(file_->rsize)) {
    return kNetOk;
  }
  // Success means the complete file, whatever the transport thought.
  NetLog(log_, kUnit, "GetFile(): local file does not hold the %lu bytes of the remote file",
         static_cast<unsigned long>(file_->rsize));
  return kNetFileMismatch;
}

int netCore::CheckCancel() {
  if (deadline_armed_ && cancel_allowed_ && cut_ == kNetOk) {
    cut_ = CheckLimits();
    if (cut_ != kNetOk && transport_) transport_->DoCancel();
  }
  // Once cut every check says stop, as after a cancel; not while an FTP
  // transfer is being ended, which its own time-outs bound.
  if (cut_ != kNetOk) return cancel_allowed_ ? static_cast<int>(kNetCancelled) : 0;
  return RunCancelCheck(progress_, cancel_allowed_, transport_.get());
}
