// netTransfer: the base of the three transports. It holds the paths of the
// current file, checks what a server reports against the request, and is
// the transports' one road to the front end: progress messages and the
// cancel and pause check pass through it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "updater/model/log.h"
#include "updater/transfer/message.h"
#include "updater/transfer/net_error.h"

class CallbackInterface;
class netCore;
struct UrlInfo;
struct AuthInfo;
struct netFileInfo;

// The mode a download is made with: the updater's user alone writes it, and
// it carries no execute bit.
inline constexpr mode_t kDownloadMode = 0644;

class netTransfer {
 public:
  explicit netTransfer(netCore* core);
  netTransfer(const netTransfer&) = delete;
  netTransfer& operator=(const netTransfer&) = delete;
  virtual ~netTransfer();

  // URL base path + rpath + name; kNetPathTooLong beyond 1023 characters.
  virtual NetError ComposeRemotePath();
  // lpath + "/" + name, with the same limit.
  virtual NetError ComposeLocalPath();
  virtual NetError GetFileInfo(bool infoOnly) = 0;
  virtual NetError GetFile() = 0;
  // Takes the size and time a server reports, or refuses them with
  // kNetFileMismatch when they differ from non-zero values of the request.
  virtual NetError SetFileStats(uint32_t size, uint32_t time);
  // Hands a progress message to the front end, then checks for cancel.
  virtual int PassMessage(const Message& message);
  virtual int CheckCancel();
  virtual void CloseLocalFile();
  virtual int DoCancel();
  virtual int OnPause();
  virtual int OnResume();
  virtual void PauseSleep();

  static void DefaultPauseSleep();
  const std::string& RemotePath() const { return remote_path_; }

 protected:
  // Opens the local file of the current transfer: for update at lsize when
  // resuming, else created empty. Log lines under the unit given.
  NetError OpenLocalFile(const char* unit);
  // Flushes and closes the local file; false when buffered data was lost.
  bool FinishLocalFile();
  // Keeps a composed path unless it is longer than 1023 characters.
  NetError StorePath(const std::string& path, std::string* target);
  int PassProgress(int bytes) { return PassMessage(Message(2, bytes)); }

  std::string remote_path_;
  std::string local_path_;
  netCore* core_;
  UrlInfo* url_;
  AuthInfo* auth_;
  netFileInfo* file_;
  Log* log_;
};

// The cancel and pause check of request 166 (see netCore::CheckCancel),
// acting on the transport that runs (null when none does).
int RunCancelCheck(CallbackInterface* progress, bool cancel_allowed, netTransfer* transport);

// Maps a socket result to a NetError: cancel, resolve and time-out codes
// to their own, anything else to the code given.
NetError MapSocketResult(int result, NetError other);
