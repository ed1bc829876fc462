// The network module's plain functions over one process-wide netCore: the
// updater's downloads of one file at a time by URL over HTTP, FTP (directly
// or through an HTTP proxy) or from a local or mounted folder. Every
// function returns a NetError code (net_error.h); every one but NetInit
// returns kNetNotInited while the module is not set up.
//
// The module copies every text handed to it; callers may free theirs as soon
// as a call returns. NetSetAuthInfo's credentials go to the HTTP proxy only
// (Proxy-Authorization); the origin server's come from the URL's
// "user:password@" part, and no password is ever logged.
#pragma once

#include <cstdint>

#include "updater/model/log.h"
#include "updater/transfer/callback_interface.h"
#include "updater/transfer/net_error.h"

struct NetFileRequest {
  const char* path = nullptr;  // server-relative path and name
  uint32_t size = 0;           // bytes, 0 = unknown
  uint32_t time = 0;           // seconds since 1970 UTC, 0 = unknown
};

struct NetProxyInfo {
  char* host = nullptr;     // resolved by the module
  char* address = nullptr;  // dotted, used when host is null
  uint16_t port = 0;
};

struct NetAuthInfo {
  char* user = nullptr;
  char* password = nullptr;  // null is taken as empty
};

NetError NetInit(Log* log);
NetError NetSetProgressObject(CallbackInterface* callbacks);
NetError NetSetAuthInfo(NetAuthInfo* auth);
NetError NetSetTimeout(unsigned seconds);
// The largest file the engine downloads when no description gives its size
// (a primary description or a part); the README states it. A file whose
// size the server does not tell either gets the deadline of this size.
inline constexpr uint32_t kMaxUnsizedFileBytes = 4u * 1024 * 1024;

// Every transfer (a file's information, a file) ends by a deadline:
// graceSeconds, plus the whole file's size at minBytesPerSecond (0: no
// allowance for the size). A resumed file gets the deadline of the whole
// file, for a server may ignore the range and send it all. Past it the
// transfer ends with kNetDeadline, whatever each read's time-out says.
NetError NetSetTransferLimits(unsigned minBytesPerSecond, unsigned graceSeconds);
// A transfer that receives fewer than bytesPerSecond on average over any
// stretch of seconds (counted from its start, one stretch after another)
// is cut with kNetTooSlow: a site that drips its data cannot hold a run up
// to the deadline. 0 bytes per second: no cut.
NetError NetSetLowRateCut(unsigned bytesPerSecond, unsigned seconds);
NetError NetSetProxy(NetProxyInfo* proxy);
NetError NetSetIdentity(const char* identity);
NetError NetSetURL(const char* url, bool activeFtp);
NetError NetSetLocalPath(const char* dir);
// On kNetOk the request's size and time hold the remote file's.
NetError NetGetFileInfo(NetFileRequest* request, bool infoOnly);
// On kNetOk the complete file lies in the local folder under its name. A
// shorter local file is resumed when its time still equals the remote one.
NetError NetGetFile(NetFileRequest* request);
NetError NetDeinit();
