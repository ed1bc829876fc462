// netCore: settings, the source URL and the session close.
#include "updater/transfer/net_core.h"

#include <arpa/inet.h>

#include <cstring>

#include "updater/transfer/net_ftp.h"
#include "updater/transfer/net_log.h"
#include "updater/transfer/net_transfer.h"
#include "updater/transfer/resolve.h"

namespace {

// Holds the settings that later transfers read and turns a source URL into the host, address, path
// and credentials they connect with. Setters check their input first and keep the old value when
// they refuse it, though a proxy whose name does not resolve leaves none set. Init must come
// first, since the setters write into the objects it creates. The proxy should be set before the
// URL, because SetURL looks up the site's own address only when no proxy is in use. Changing the
// URL or destroying the core first closes the FTP session of the old URL.
constexpr const char* kUnit = "netCore";

bool HasLineBreak(const char* text) { return std::strpbrk(text, "\r\n") != nullptr; }

}  // namespace

netCore::netCore() = default;

netCore::~netCore() { Destroy(); }

NetError netCore::Init(Log* log) {
  if (log != nullptr) log_ = log;
  url_ = std::make_unique<UrlInfo>();
  auth_ = std::make_unique<AuthInfo>();
  file_ = std::make_unique<netFileInfo>();
  initialised_ = true;
  return kNetOk;
}

NetError netCore::SetProgressObject(CallbackInterface* callbacks) {
  if (callbacks == nullptr) return LogNetError(log_, kNetWrongUsage);
  progress_ = callbacks;
  return kNetOk;
}

NetError netCore::SetTimeout(unsigned seconds) {
  timeout_ = seconds;
  return kNetOk;
}

NetError netCore::SetTransferLimits(unsigned minBytesPerSecond, unsigned graceSeconds) {
  // The grace is the whole deadline of an information request, which is armed for size 0; with 0
  // seconds it would be over at once.
  if (graceSeconds == 0) return LogNetError(log_, kNetWrongUsage);
  min_rate_ = minBytesPerSecond;
  grace_ = graceSeconds;
  return kNetOk;
}

NetError netCore::SetLowRateCut(unsigned bytesPerSecond, unsigned seconds) {
  // A stretch of 0 seconds would ask for rate * 0 = 0 bytes and never cut anything; a rate of 0 is
  // the way to turn the cut off. The defaults, 1024 bytes over 60 seconds, ask for 61440 bytes per
  // stretch.
  if (seconds == 0) return LogNetError(log_, kNetWrongUsage);
  low_rate_ = bytesPerSecond;
  low_seconds_ = seconds;
  return kNetOk;
}

NetError netCore::SetAuthInfo(const NetAuthInfo* auth) {
  if (auth == nullptr || auth->user == nullptr) return LogNetError(log_, kNetWrongUsage);
  auto fresh = std::make_unique<AuthInfo>();
  fresh->user = auth->user;
  fresh->password = auth->password != nullptr ? auth->password : "";
  fresh->basic = Base64Encode(fresh->user + ":" + fresh->password);
  auth_ = std::move(fresh);
  NetLog(log_, kUnit, "auth phrase for username='%s' composed.", auth_->user.c_str());
  return kNetOk;
}

NetError netCore::SetProxy(const NetProxyInfo* proxy) {
  if (proxy == nullptr || (proxy->host == nullptr && proxy->address == nullptr) || proxy->port == 0) {
    return LogNetError(log_, kNetWrongUsage);
  }
  // Checks the shape only: 15 characters is the longest dotted IPv4 address, as in
  // 255.255.255.255.
  if (proxy->host == nullptr && (std::strlen(proxy->address) > 15 || std::strchr(proxy->address, '.') == nullptr)) {
    return LogNetError(log_, kNetWrongUsage);
  }
  // The old proxy is dropped before the lookup, so a failed one leaves no proxy, not the former
  // one.
  url_->proxy_address.clear();
  url_->proxy = false;
  if (proxy->host != nullptr) {
    std::string address;
    if (!ResolveHost(proxy->host, &address)) {
      NetLog(log_, kUnit, "error resolving host name '%s'", proxy->host);
      return LogNetError(log_, kNetResolveFailed);
    }
    url_->proxy_address = address;
  } else {
    url_->proxy_address = proxy->address;
  }
  url_->proxy = true;
  url_->proxy_port = proxy->port;
  return kNetOk;
}

NetError netCore::SetIdentity(const char* identity) {
  // The identity goes into a header line and may be an FTP password.
  if (identity == nullptr || HasLineBreak(identity)) return LogNetError(log_, kNetWrongUsage);
  url_->identity = identity;
  return kNetOk;
}

NetError netCore::SetLocalPath(const char* dir) {
  if (dir == nullptr) return LogNetError(log_, kNetWrongUsage);
  std::string path = dir;
  // Leading slashes shrink to one and trailing ones go, as TargetName adds its own: "///data/"
  // moves start to 2, leaving "/data/", and ends as "/data". A lone "/" stays.
  size_t start = 0;
  while (start + 1 < path.size() && path[start] == '/' && path[start + 1] == '/') ++start;
  path.erase(0, start);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  local_path_ = path;
  has_local_path_ = true;
  NetLog(log_, kUnit, "local path to store files on disk is set to '%s'", local_path_.c_str());
  return kNetOk;
}

bool netCore::ResolveHost(const char* name, std::string* dst) {
  in_addr address{};
  // A dotted address needs no lookup. On failure dst is left as it was.
  const bool dotted = inet_pton(AF_INET, name, &address) == 1;
  if (!dotted) NetLog(log_, kUnit, "Resolving server %s...", name);
  if (!dotted && !ResolveIpv4(name, &address)) {
    NetLog(log_, kUnit, "Error resolving host '%s'", name);
    return false;
  }
  *dst = DottedIpv4(address);
  NetLog(log_, kUnit, "Hostname %s resolved, address is: %s", name, dst->c_str());
  return true;
}

NetError netCore::SetURL(const char* url, bool activeFtp) {
  if (url == nullptr) return LogNetError(log_, kNetWrongUsage);
  const std::string normalized = NormalizeSourceUrl(url);
  if (!url_->host.empty()) {
    if (normalized == url_->given) {
      NetLog(log_, kUnit, "got the same url, skipping re-initialization");
      return kNetOk;
    }
    // Must run before url_ is replaced, for it reads the old protocol and proxy flag. Its result
    // is not used: a failed close does not stop the change of URL.
    CheckAndCloseProtocolSession();
    auto fresh = std::make_unique<UrlInfo>();
    // Proxy and identity outlive a change of site; user, password and the origin's Basic phrase
    // are left behind, so one site's credentials do not reach the next.
    fresh->proxy = url_->proxy;
    fresh->proxy_address = url_->proxy_address;
    fresh->proxy_port = url_->proxy_port;
    fresh->identity = url_->identity;
    url_ = std::move(fresh);
    NetLog(log_, kUnit, "new ui created");
  }
  SourceUrl parsed;
  const NetError result = ParseSourceUrl(normalized, activeFtp, &parsed, log_);
  if (result != kNetOk) return LogNetError(log_, result);
  std::string address;
  if (parsed.host == "localhost") {
    address = "127.0.0.1";
  } else if (!url_->proxy && parsed.protocol != kProtoLocal) {
    if (!ResolveHost(parsed.host.c_str(), &address)) {
      NetLog(log_, kUnit, "error resolving host name '%s'", parsed.host.c_str());
      return LogNetError(log_, kNetResolveFailed);
    }
  }
  // Filled in only after parsing and lookup have succeeded. Until then host stays empty, so a
  // repeat of the same URL after a failure is tried again, not skipped as already set.
  url_->protocol = parsed.protocol;
  url_->url = parsed.url;
  url_->given = normalized;
  url_->host = parsed.host;
  url_->address = address;
  url_->path = parsed.path;
  url_->port = parsed.port;
  url_->origin_credentials = parsed.has_credentials;
  url_->user = parsed.user;
  url_->password = parsed.password;
  url_->origin_basic = parsed.has_credentials ? Base64Encode(parsed.user + ":" + parsed.password) : std::string();
  return kNetOk;
}

NetError netCore::CheckAndCloseProtocolSession() {
  if (!url_) return kNetOk;
  NetLog(log_, kUnit, "CheckAndCloseProtocolSession() started");
  const int protocol = url_->protocol;
  if (protocol == kProtoHttp || protocol == kProtoLocal) {
    NetLog(log_, kUnit, "CheckAndCloseProtocolSession(): http/smb protocol detected");
  } else if ((protocol == kProtoFtpActive || protocol == kProtoFtpPassive) && url_->proxy) {
    // MakeTransport gives such a URL to netHTTP, so there is no FTP session to end.
    NetLog(log_, kUnit, "CheckAndCloseProtocolSession(): ftp throuh http proxy protocol detected");
  } else if (protocol == kProtoFtpActive || protocol == kProtoFtpPassive) {
    NetLog(log_, kUnit, "CheckAndCloseProtocolSession(): ftp protocol detected");
    if (transport_) return kNetInternal;
    // Transports live for one operation only, so closing the session takes a netFTP of its own,
    // released below so that the next operation is not refused.
    transport_ = std::make_unique<netFTP>(this);
    const NetError closed = static_cast<netFTP*>(transport_.get())->CloseSession();
    NetLog(log_, kUnit,
           closed != kNetOk ? "CheckAndCloseProtocolSession(): ftp session close failed"
                            : "CheckAndCloseProtocolSession(): ftp session closed");
    transport_.reset();
    return closed;
  } else {
    NetLog(log_, kUnit, "CheckAndCloseProtocolSession(): unknown or not defined protocol detected");
    return kNetInternal;
  }
  NetLog(log_, kUnit, "CheckAndCloseProtocolSession() finished");
  return kNetOk;
}

void netCore::Destroy() {
  // Lets Destroy be called before the destructor calls it again.
  if (!initialised_) return;
  CheckAndCloseProtocolSession();
  // The transport was built with a pointer to this core, so it is cancelled and released before
  // the objects it can reach through it.
  if (transport_) {
    transport_->DoCancel();
    transport_.reset();
  }
  url_.reset();
  auth_.reset();
  file_.reset();
  local_path_.clear();
  initialised_ = false;
}
