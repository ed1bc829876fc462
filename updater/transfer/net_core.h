// netCore: the one object behind the network module's functions. It keeps
// the settings, turns a request into the current netFileInfo, decides per
// file whether to fetch it whole, resume or skip it, and runs one transport
// per operation. It is also the module's cancel and pause check: sockets and
// transports ask it once per second of waiting and after every chunk.
//
// Every transfer has a deadline (SetTransferLimits), checked with the cancel
// check: a site that trickles cannot hold a run for longer.
//
// Invariants: a transport exists only while one operation runs (a second is
// refused with kNetInternal); a success of GetFile means the complete file
// lies on disk; a partial file is resumed only while its time still equals
// the remote one (every transfer leaves the remote time on the local file).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "updater/model/log.h"
#include "updater/transfer/callback_interface.h"
#include "updater/transfer/auth_info.h"
#include "updater/transfer/net_api.h"
#include "updater/transfer/net_file_info.h"
#include "updater/transfer/url_info.h"

class netTransfer;

class netCore {
 public:
  netCore();
  netCore(const netCore&) = delete;
  netCore& operator=(const netCore&) = delete;
  ~netCore();

  NetError Init(Log* log);
  NetError SetProgressObject(CallbackInterface* callbacks);
  NetError SetTimeout(unsigned seconds);
  NetError SetTransferLimits(unsigned minBytesPerSecond, unsigned graceSeconds);
  NetError SetLowRateCut(unsigned bytesPerSecond, unsigned seconds);
  // Bytes that came in for the transfer that runs (counted for its low rate).
  void NoteReceived(size_t bytes) { window_bytes_ += bytes; }
  NetError SetAuthInfo(const NetAuthInfo* auth);
  NetError SetProxy(const NetProxyInfo* proxy);
  NetError SetIdentity(const char* identity);
  NetError SetURL(const char* url, bool activeFtp);
  NetError SetLocalPath(const char* dir);
  NetError GetFileInfo(NetFileRequest* request, bool infoOnly);
  NetError GetFile(NetFileRequest* request);
  NetError CheckAndCloseProtocolSession();
  bool ResolveHost(const char* name, std::string* dst);
  void Destroy();

  // The cancel and pause check of request 166: 0 go on, kNetCancelled after
  // the transport's DoCancel, kNetWrongUsage for an answer it does not know.
  int CheckCancel();

  bool IsInitialised() const { return initialised_; }
  Log* GetLog() const { return log_; }
  unsigned Timeout() const { return timeout_; }
  UrlInfo* Url() const { return url_.get(); }
  AuthInfo* Auth() const { return auth_.get(); }
  netFileInfo* File() const { return file_.get(); }
  const std::string& LocalPath() const { return local_path_; }
  CallbackInterface* Progress() const { return progress_; }
  void SetCancelAllowed(bool allowed) { cancel_allowed_ = allowed; }

 private:
  NetError SetFileInfo(const NetFileRequest* request);
  // The transport for the URL's protocol, or null for an unknown one.
  std::unique_ptr<netTransfer> MakeTransport();
  NetError FetchWithTransport();
  NetError CheckLocalResult(NetError result);
  // Arms the deadline of the transfer that starts now, for size bytes.
  void StartDeadline(uint32_t size);
  // A transfer cut by its deadline reads kNetDeadline, and one cut for its
  // low rate kNetTooSlow, not a cancel.
  NetError EndDeadline(NetError result);
  // Past the deadline, or a stretch of the low rate's seconds below it:
  // logs why and stops the transport; the cut's code, or 0.
  NetError CheckLimits();
  void StampLocalFile();
  std::string TargetName() const;

  std::unique_ptr<UrlInfo> url_;
  std::unique_ptr<AuthInfo> auth_;
  std::unique_ptr<netFileInfo> file_;
  Log* log_ = nullptr;
  bool initialised_ = false;
  std::string local_path_;
  bool has_local_path_ = false;
  unsigned timeout_ = 30;
  CallbackInterface* progress_ = nullptr;
  bool cancel_allowed_ = true;
  std::unique_ptr<netTransfer> transport_;
  // Defaults: a file of 10 MB at 8 KB/s gets about 23 minutes.
  unsigned min_rate_ = 8192;
  unsigned grace_ = 120;
  std::chrono::steady_clock::time_point deadline_{};
  bool deadline_armed_ = false;
  // The low rate: a stretch of low_seconds_ from window_start_ must bring
  // low_rate_ * low_seconds_ bytes.
  unsigned low_rate_ = 1024;
  unsigned low_seconds_ = 60;
  std::chrono::steady_clock::time_point window_start_{};
  size_t window_bytes_ = 0;
  // What ended the transfer: kNetDeadline, kNetTooSlow, or 0.
  NetError cut_ = kNetOk;
};
