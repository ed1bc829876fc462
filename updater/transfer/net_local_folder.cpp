// netSMB: size, time and copy of a file of a local or mounted folder.
#include "updater/transfer/net_local_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "updater/model/no_follow.h"
#include "updater/transfer/net_core.h"
#include "updater/transfer/net_log.h"

namespace {

// Copies a file from a mounted or local path in blocks and reports its size and time, using plain
// file calls behind the same interface as the network transfers. GetFileInfo fills rsize and
// rtime; GetFile compares them with a new stat before it opens anything, so a source that changed
// in between is refused. During the copy lsize is both the resume offset and the progress counter.
constexpr const char* kUnit = "netSMB_common";
constexpr size_t kBlock = 102400;

}  // namespace

NetError netSMB::ComposeRemotePath() { return netTransfer::ComposeRemotePath(); }

// Path errors become kNetFileMismatch, the same result as for a path that is no regular file.
// GetFile passes logged as false and so fails without a line here.
NetError netSMB::StatError(int error, bool logged) {
  if (error == ENOENT || error == EACCES || error == ENOTDIR || error == ENAMETOOLONG) {
    if (logged) NetLog(log_, kUnit, "GFI(): invalid or not existing filename specified");
    return kNetFileMismatch;
  }
  if (error == ENOMEM) {
    if (logged) NetLog(log_, kUnit, "GFI(): no free memory");
    return kNetNoMemory;
  }
  if (logged) NetLog(log_, kUnit, "GFI(): unknown stat error");
  return kNetInternal;
}

NetError netSMB::GetFileInfo(bool) {
  const NetError composed = ComposeRemotePath();
  if (composed != kNetOk) return composed;
  // This test gives a missing file its own result, kNetNotFound; through StatError the same file
  // would come back as kNetFileMismatch, as it does in GetFile.
  if (::access(remote_path_.c_str(), F_OK) != 0) return kNetNotFound;
  NetLog(log_, kUnit, "GFI(): access test passed");
  struct stat info {};
  if (::stat(remote_path_.c_str(), &info) != 0) return StatError(errno, true);
  // Sizes are kept in 32 bits, so 4294967295 bytes is the largest file accepted; a larger one
  // would be cut short by the cast below.
  if (!S_ISREG(info.st_mode) || info.st_size > static_cast<off_t>(UINT32_MAX)) {
    NetLog(log_, kUnit, "GFI(): invalid or not existing filename specified");
    return kNetFileMismatch;
  }
  file_->rsize = static_cast<uint32_t>(info.st_size);
  file_->rtime = static_cast<uint32_t>(info.st_mtime);
  return kNetOk;
}

NetError netSMB::GetFile() {
  NetError result = ComposeRemotePath();
  if (result == kNetOk) result = ComposeLocalPath();
  if (result != kNetOk) return result;
  struct stat info {};
  if (::stat(remote_path_.c_str(), &info) != 0) return StatError(errno, false);
  if (!S_ISREG(info.st_mode) || info.st_size > static_cast<off_t>(UINT32_MAX)) {
    return kNetFileMismatch;
  }
  const auto size = static_cast<uint32_t>(info.st_size);
  const auto time = static_cast<uint32_t>(info.st_mtime);
  // Zero means the caller does not know the value, so it is taken from the stat and the comparison
  // below passes for it.
  if (file_->rsize == 0) file_->rsize = size;
  if (file_->rtime == 0) file_->rtime = time;
  if (file_->rsize != size || file_->rtime != time) {
    NetLog(log_, kUnit, "GetFile(): Error: size or time data from server mismatch requested file's data");
    return kNetFileMismatch;
  }
  NetLog(log_, kUnit, "GetFile(): rsize & rtime are checked ok: size=%d, time=%d", static_cast<int>(size),
         static_cast<int>(time));

  // Never waited on: a FIFO put there since the stat is refused.
  const UniqueFd source = OpenGivenFile(remote_path_);
  if (!source.ok()) return kNetProtocol;
  NetLog(log_, kUnit, "GetFile(): read_stream opened");
  // On a resume the source is read from the first byte the local file lacks.
  if (file_->lsize != 0 && ::lseek(source.get(), static_cast<off_t>(file_->lsize), SEEK_SET) < 0) {
    NetLog(log_, kUnit, "fseek() error on filename '%s' to %u pos", remote_path_.c_str(), file_->lsize);
    return kNetFileIo;
  }
  result = OpenLocalFile(kUnit);
  if (result != kNetOk) return result;
  NetLog(log_, kUnit, "GetFile(): write_stream opened");

  std::vector<char> buffer(kBlock);
  ssize_t last = 0;
  bool write_failed = false;
  while (file_->lsize < file_->rsize) {
    const int cancel = CheckCancel();
    if (cancel != 0) return static_cast<NetError>(cancel);
    // The cap at the remaining size keeps a source that has grown from being copied past rsize.
    // With 250000 bytes left the reads ask for 102400, 102400 and 45200.
    const size_t wanted = std::min<size_t>(kBlock, file_->rsize - file_->lsize);
    last = ReadSome(source.get(), buffer.data(), wanted);
    NetLog(log_, kUnit, "GetFile(): read %d bytes", static_cast<int>(last));
    // End of file and a read error both leave the loop here; the checks after it tell them from a
    // complete copy.
    if (last <= 0) break;
    core_->NoteReceived(last);
    if (!file_->file.is_open()) return kNetCancelled;
    if (!file_->file.Write(buffer.data(), static_cast<size_t>(last))) {
      write_failed = true;
      break;
    }
    // lsize grows only after the write succeeded, so it does not count bytes that failed to reach
    // the local file.
    file_->lsize += static_cast<uint32_t>(last);
    const int passed = PassProgress(static_cast<int>(last));
    if (passed != 0) return static_cast<NetError>(passed);
  }
  NetLog(log_, kUnit, "GetFile(): Download i/o loop finished. size = %i, size_todo = %i", static_cast<int>(last),
         static_cast<int>(file_->rsize - file_->lsize));
  if (write_failed) {
    NetLog(log_, kUnit, "GetFile(): write i/o error");
    DoCancel();
    return kNetFileIo;
  }
  if (last < 0 || file_->lsize != file_->rsize) {
    // A source that ends early (it shrank under us) is as bad as a failed read.
    NetLog(log_, kUnit, "GetFile(): read i/o error");
    DoCancel();
    return kNetSocketIo;
  }
  // A complete copy still fails with kNetFileIo if the local file cannot be finished.
  return FinishLocalFile() ? kNetOk : kNetFileIo;
}
