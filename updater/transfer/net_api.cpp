// The network module's functions over the process-wide core.
#include "updater/transfer/net_api.h"

#include <memory>
#include <new>

#include "updater/transfer/net_core.h"

namespace {

// The module is single-threaded by contract: only the update run's thread
// calls these functions.
std::unique_ptr<netCore> the_core;

// Yields the core only once its Init has run, so the url, auth and file objects exist behind any
// call passed on. NetInit takes a non-null result as kNetAlreadyInited; the other functions turn
// null into kNetNotInited.
netCore* Ready() { return the_core && the_core->IsInitialised() ? the_core.get() : nullptr; }

}  // namespace

NetError NetInit(Log* log) {
  if (Ready() != nullptr) return kNetAlreadyInited;
  the_core.reset();
  auto core = std::unique_ptr<netCore>(new (std::nothrow) netCore());
  if (!core) return kNetNoMemory;
  const NetError result = core->Init(log);
  // The new core is still local here, so a failed Init destroys it and leaves the_core empty for
  // another NetInit.
  if (result != kNetOk) return result;
  the_core = std::move(core);
  return kNetOk;
}

// The core keeps the bare pointer, so the callbacks object must outlive the core or be replaced by
// another; null is refused and leaves the old one set.
NetError NetSetProgressObject(CallbackInterface* callbacks) {
  netCore* core = Ready();
  return core != nullptr ? core->SetProgressObject(callbacks) : kNetNotInited;
}

NetError NetSetAuthInfo(NetAuthInfo* auth) {
  netCore* core = Ready();
  return core != nullptr ? core->SetAuthInfo(auth) : kNetNotInited;
}

NetError NetSetTimeout(unsigned seconds) {
  netCore* core = Ready();
  return core != nullptr ? core->SetTimeout(seconds) : kNetNotInited;
}

NetError NetSetTransferLimits(unsigned minBytesPerSecond, unsigned graceSeconds) {
  netCore* core = Ready();
  return core != nullptr ? core->SetTransferLimits(minBytesPerSecond, graceSeconds) : kNetNotInited;
}

NetError NetSetLowRateCut(unsigned bytesPerSecond, unsigned seconds) {
  netCore* core = Ready();
  return core != nullptr ? core->SetLowRateCut(bytesPerSecond, seconds) : kNetNotInited;
}

NetError NetSetProxy(NetProxyInfo* proxy) {
  netCore* core = Ready();
  return core != nullptr ? core->SetProxy(proxy) : kNetNotInited;
}

NetError NetSetIdentity(const char* identity) {
  netCore* core = Ready();
  return core != nullptr ? core->SetIdentity(identity) : kNetNotInited;
}

NetError NetSetURL(const char* url, bool activeFtp) {
  netCore* core = Ready();
  return core != nullptr ? core->SetURL(url, activeFtp) : kNetNotInited;
}

NetError NetSetLocalPath(const char* dir) {
  netCore* core = Ready();
  return core != nullptr ? core->SetLocalPath(dir) : kNetNotInited;
}

NetError NetGetFileInfo(NetFileRequest* request, bool infoOnly) {
  netCore* core = Ready();
  return core != nullptr ? core->GetFileInfo(request, infoOnly) : kNetNotInited;
}

NetError NetGetFile(NetFileRequest* request) {
  netCore* core = Ready();
  return core != nullptr ? core->GetFile(request) : kNetNotInited;
}

NetError NetDeinit() {
  if (Ready() == nullptr) return kNetNotInited;
  // The core's destructor closes a direct FTP session and logs while doing so, so the log given to
  // NetInit must still exist here. The settings go with the core: after the next NetInit they have
  // to be made again.
  the_core.reset();
  return kNetOk;
}
