// netHTTP: requests, the session connection and "HEAD".
#include "updater/transfer/net_http.h"

#include <poll.h>

#include "updater/transfer/http_headers.h"
#include "updater/transfer/net_core.h"
#include "updater/transfer/net_log.h"
#include "updater/transfer/net_time.h"

namespace {

// Speaks HTTP/1.0 to a server or a proxy: it builds a request, sends it on a kept or new
// connection, reads the answer's header and turns its status into a result. GetFileInfo runs
// HeadOnce inside WithRedirects, which repeats it while the server redirects. BuildRequest must
// come first in a round, because it sets the address ConnectSession connects to and the text
// SendRequest sends. The connection methods share fresh_: it tells a new connection from a kept
// one, and only a kept one may be replaced and the request sent again.
constexpr const char* kUnit = "netHTTP";
constexpr size_t kRequestLimit = 1023;
constexpr size_t kResponseLimit = 1024;
constexpr uint16_t kHttpPort = 80;
constexpr uint16_t kFtpPort = 21;
constexpr uint16_t kProxyPort = 3128;
constexpr int kMaxRedirects = 5;
constexpr size_t kLocationLimit = 1024;

// A kept connection the server has closed (or that holds stray bytes) is
// readable while idle; it must not carry the next request.
bool IdleConnectionUsable(const stdSocket& socket) {
  pollfd entry{socket.Descriptor(), POLLIN, 0};
  // The zero timeout makes this a look without waiting. Only 0, meaning no event, is good;
  // readable data, a hang-up or a poll error rejects the connection.
  return ::poll(&entry, 1, 0) == 0;
}

}  // namespace

// FTP is accepted only with a proxy, as the proxy then does the FTP part and is itself addressed
// in HTTP.
NetError netHTTP::CheckProtocol() {
  if (url_->protocol == kProtoHttp ||
      (url_->proxy && (url_->protocol == kProtoFtpActive || url_->protocol == kProtoFtpPassive))) {
    return kNetOk;
  }
  NetLog(log_, kUnit, "Wrong HTTP protocol usage: only http or ftp through proxy is supported");
  return kNetWrongUsage;
}

NetError netHTTP::BuildRequest(const char* method, const std::string& range) {
  const NetError composed = ComposeRemotePath();
  if (composed != kNetOk) return composed;
  // Set only after a redirect; the composed path would lead to the same redirect again.
  if (!redirect_path_.empty()) remote_path_ = redirect_path_;
  const bool http = url_->protocol == kProtoHttp;
  const std::string authority = url_->Authority(http ? kHttpPort : kFtpPort);
  std::string text = method;
  text += ' ';
  if (url_->proxy) {
    // A proxy has to know the scheme and host, so they go in front of the path; a server asked
    // directly gets the path alone.
    text += std::string(http ? "http" : "ftp") + "://" + authority;
    connect_address_ = url_->proxy_address;
    connect_port_ = url_->proxy_port != 0 ? url_->proxy_port : kProxyPort;
  } else {
    connect_address_ = url_->address;
    connect_port_ = url_->port != 0 ? url_->port : kHttpPort;
  }
  // The range argument must be a whole header line with its line break, or empty. HTTP/1.0 closes
  // after one answer by default, so keeping the connection has to be asked for.
  text += remote_path_ + " HTTP/1.0\r\nHost: " + authority + "\r\n" + range +
          "Pragma: no-cache\r\nCache-Control: no-cache\r\nConnection: Keep-Alive\r\n";
  // The proxy's credentials go to the proxy alone; the origin's come from
  // the URL.
  if (url_->proxy && !auth_->basic.empty()) {
    text += "Proxy-Authorization: Basic " + auth_->basic + "\r\n";
  }
  if (url_->origin_credentials) text += "Authorization: Basic " + url_->origin_basic + "\r\n";
  text += "User-Agent: " + url_->identity + "\r\n\r\n";
  // 1023 characters pass, 1024 do not. The check stands before request_ is set, so the refused
  // text does not replace it.
  if (text.size() > kRequestLimit) {
    NetLogAt(log_, kUnit, kLogError, "The request for %.64s... (%zu characters) is longer than the %zu a request takes",
             remote_path_.c_str(), text.size(), kRequestLimit);
    return kNetPathTooLong;
  }
  request_ = text;
  NetLog(log_, kUnit, "attempting to send '%s' request to address '%s' for host '%s'", method, connect_address_.c_str(),
         url_->host.c_str());
  return kNetOk;
}

// Keeps the present connection only if it is open, has no request running and shows nothing to
// read; otherwise it is retired and a new one made. BuildRequest must have set the address and
// port before.
NetError netHTTP::ConnectSession() {
  if (int c = CheckCancel()) return static_cast<NetError>(c);
  if (url_->session &&
      (url_->session->IsProcessingRequest() || !url_->session->IsOpen() || !IdleConnectionUsable(*url_->session))) {
    url_->Retire(url_->session);
  }
  if (int c = CheckCancel()) return static_cast<NetError>(c);
  if (url_->session) return kNetOk;
  url_->session = std::make_unique<stdSocket>(core_);
  fresh_ = true;
  if (int c = CheckCancel()) return static_cast<NetError>(c);
  if (!url_->session->Create()) {
    NetLog(log_, kUnit, "CSC(): Create socket failed!");
    return kNetSocketIo;
  }
  return ConnectStep("CSC(): Connect failed!");
}

NetError netHTTP::ConnectStep(const char* failure) {
  if (int c = CheckCancel()) return static_cast<NetError>(c);
  const int connected = url_->session->Connect(connect_address_.c_str(), connect_port_);
  if (connected > 0) return static_cast<NetError>(CheckCancel());
  if (connected == kSockCancelled) return kNetCancelled;
  NetLog(log_, kUnit, "%s", failure);
  // The operator must learn which end is down: the proxy or the server.
  if (url_->proxy) {
    NetLogAt(log_, kUnit, kLogError, "Cannot connect to the proxy %s:%u", connect_address_.c_str(),
             static_cast<unsigned>(connect_port_));
  } else {
    NetLogAt(log_, kUnit, kLogError, "Cannot connect to %s:%u", url_->host.c_str(),
             static_cast<unsigned>(connect_port_));
  }
  return MapSocketResult(connected, kNetConnectFailed);
}

// Gives a kept connection one replacement. It then sets fresh_, so a second failure in the same
// exchange ends with kNetSocketIo instead of looping.
NetError netHTTP::ReconnectSocket() {
  if (fresh_) {
    NetLog(log_, kUnit, "TRS(): no more attempts allowed: real worked socket has been used");
    return kNetSocketIo;
  }
  if (int c = CheckCancel()) return static_cast<NetError>(c);
  url_->session->Close();
  if (int c = CheckCancel()) return static_cast<NetError>(c);
  if (!url_->session->Create()) {
    NetLog(log_, kUnit, "TRS(): Error creating socket");
    return kNetSocketIo;
  }
  fresh_ = true;
  return ConnectStep("TRS(): Connect failed!");
}

NetError netHTTP::SendRequest() {
  const int length = static_cast<int>(request_.size());
  int sent = url_->session->SendFully(request_.data(), length);
  if (sent == length) return kNetOk;
  if (sent == kSockCancelled) return kNetCancelled;
  NetLog(log_, kUnit, "SRq(): attempt to send data to %s failed!", url_->host.c_str());
  // Only a result of 0 leads to a new connection and a second send, which starts again from the
  // first byte of request_.
  if (sent == 0) {
    const NetError reconnected = ReconnectSocket();
    if (reconnected != kNetOk) return reconnected;
    NetLog(log_, kUnit, "SRq(): Trying to repeat attempt to send data...");
    sent = url_->session->SendFully(request_.data(), length);
    if (sent == length) return kNetOk;
    if (sent == kSockCancelled) return kNetCancelled;
    NetLog(log_, kUnit, "SRq(): attempt to send data to %s failed! ", url_->host.c_str());
  }
  return MapSocketResult(sent, kNetSocketIo);
}

// True means the case was handled here and *error holds the outcome of the resend; false leaves
// *error alone, and the caller deals with the received value. A resend needs a kept connection and
// no byte of the answer so far, or part of two answers could be joined.
bool netHTTP::ResendOnStaleConnection(int received, bool answer_started, NetError* error) {
  if (fresh_ || answer_started || (received != 0 && received != kSockError && received != -1)) {
    return false;
  }
  NetLog(log_, kUnit, "kept connection to %s was closed, sending the request again", url_->host.c_str());
  *error = ReconnectSocket();
  if (*error == kNetOk) *error = SendRequest();
  return true;
}

// Collects bytes until the blank line that ends the header. Recv is asked only for the room left:
// with 1000 bytes held, 24 more. So response_ does not grow beyond 1024, and a header of exactly
// 1024 bytes still passes. Bytes of a body may follow the header in response_.
NetError netHTTP::ReadResponse() {
  response_.clear();
  char buffer[kResponseLimit];
  while (response_.size() < kResponseLimit) {
    const int got = url_->session->Recv(buffer, static_cast<int>(kResponseLimit - response_.size()), 0);
    if (got == kSockCancelled) return kNetCancelled;
    NetError resent = kNetOk;
    if (ResendOnStaleConnection(got, !response_.empty(), &resent)) {
      if (resent != kNetOk) return resent;
      continue;
    }
    if (got <= 0) {
      NetLog(log_, kUnit, "RRp(): attempt #%d to read data from %s failed!", 1, url_->host.c_str());
      // A closed connection is a lost one; only silence is a time-out.
      return MapSocketResult(got, kNetSocketIo);
    }
    response_.append(buffer, static_cast<size_t>(got));
    if (int c = CheckCancel()) return static_cast<NetError>(c);
    if (response_.find("\r\n\r\n") != std::string::npos) {
      NetLog(log_, kUnit, "RRp(): got response from %s", url_->host.c_str());
      return kNetOk;
    }
  }
  NetLog(log_, kUnit, "RRp(): response from %s exceeded %d bytes, seems to be error", url_->host.c_str(),
         static_cast<int>(kResponseLimit));
  NetLogAt(log_, kUnit, kLogError, "The server %s answered %s with a header of more than %zu bytes", url_->host.c_str(),
           remote_path_.c_str(), kResponseLimit);
  return kNetAnswerRefused;
}

// Having neither header counts as a close, which is the default of HTTP/1.0.
bool netHTTP::CheckConnectionClose(std::string_view headers) {
  std::string ignored;
  if (GetHeader(headers, "Connection:", &ignored, kResponseLimit) == 0 &&
      GetHeader(headers, "Proxy-Connection:", &ignored, kResponseLimit) == 0) {
    NetLog(log_, kUnit, "CCR(): No any 'Connection'-like header was detected! Closing connection.");
    return true;
  }
  if (WantsConnectionClose(headers)) {
    NetLog(log_, kUnit, "CCR(): 'Connection: Close' header detected!");
    return true;
  }
  return false;
}

NetError netHTTP::CloseSession() {
  url_->Retire(url_->session);
  return kNetOk;
}

// A 407 counts as a proxy matter only when a proxy is in use; from a server asked directly it
// falls through to kNetProtocol.
NetError netHTTP::StatusError(int status, const char* prefix) {
  if (status == 407 && url_->proxy) {
    NetLog(log_, kUnit, "%s(): Error 407: Proxy Authorization required ", prefix);
    return kNetProxyAuth;
  }
  if (status == 401) {
    NetLog(log_, kUnit, "%s(): Error 401: Authorization required ", prefix);
    return kNetServerAuth;
  }
  if (status == 404) return kNetNotFound;
  return kNetProtocol;
}

// The statuses left out here have result codes of their own; the others share a general one, so
// the log is where the real status shows.
void netHTTP::ReportStatus(std::string_view headers, int status) {
  if (status == 404 || status == 401 || (status == 407 && url_->proxy)) return;
  NetLogAt(log_, kUnit, kLogError, "The server %s answered '%s' for %s", url_->host.c_str(),
           StatusLine(headers).c_str(), remote_path_.c_str());
}

// Only a path is taken from the redirect, so the next round goes to the same server or proxy. A
// redirect for an FTP URL fetched through a proxy is refused.
NetError netHTTP::FollowRedirect(std::string_view headers, bool* redirected) {
  std::string location;
  std::optional<std::string> path;
  if (url_->protocol == kProtoHttp && GetHeader(headers, "Location:", &location, kLocationLimit) == 1)
    path = RedirectPath(location, url_->Authority(kHttpPort));
  if (!path) {
    NetLogAt(log_, kUnit, kLogError, "The server %s answered '%s' for %s with a redirect that is not followed",
             url_->host.c_str(), StatusLine(headers).c_str(), remote_path_.c_str());
    return kNetAnswerRefused;
  }
  NetLog(log_, kUnit, "following a redirect from %s to %s", remote_path_.c_str(), path->c_str());
  redirect_path_ = *path;
  *redirected = true;
  // Whatever body came with the redirect must not be read as the next answer.
  CloseSession();
  return kNetOk;
}

// Repeats the given exchange until it reports no redirect; the exchange may set *redirected only
// once redirect_path_ holds the next target, as FollowRedirect does. Clearing the path first keeps
// an earlier file's target out of this request.
NetError netHTTP::WithRedirects(NetError (netHTTP::*once)(bool*)) {
  redirect_path_.clear();
  for (int followed = 0;; ++followed) {
    bool redirected = false;
    const NetError result = (this->*once)(&redirected);
    // After a redirect only its target can make the request too long.
    if (!redirected && followed > 0 && result == kNetPathTooLong) {
      NetLogAt(log_, kUnit, kLogError, "The server %s redirected to a path too long to be followed",
               url_->host.c_str());
      return kNetAnswerRefused;
    }
    if (!redirected) return result;
    // The count starts at 0, so up to 5 redirects are followed in at most 6 requests; a redirect
    // in the sixth ends here.
    if (followed == kMaxRedirects) {
      NetLogAt(log_, kUnit, kLogError, "The server %s redirected %s more than %d times", url_->host.c_str(),
               remote_path_.c_str(), kMaxRedirects);
      return kNetAnswerRefused;
    }
  }
}

// A result of kNetOk alone does not mean a match: with *stop set the times differed and
// ProxyForceThrough was just turned on. A mismatch with that flag already on, or without a proxy,
// gives kNetFileMismatch.
NetError netHTTP::CheckModified(std::string_view headers, bool* stop) {
  *stop = false;
  std::string value;
  if (GetHeader(headers, "Last-Modified: ", &value, 256) != 1) return kNetProtocol;
  const uint32_t time = ParseHttpTime(value.c_str());
  NetLog(log_, kUnit, "Time pasrsed from '%s' to '%lu'", value.c_str(), static_cast<unsigned long>(time));
  if (time == file_->rtime) return kNetOk;
  NetLog(log_, kUnit, "GetFile(): FATAL CONNECTION ERROR: Last-modified times mismatch!");
  NetLog(log_, kUnit, "file %s should have %lu time,\n\twhile header reports %lu time.", file_->name.c_str(),
         static_cast<unsigned long>(file_->rtime), static_cast<unsigned long>(time));
  // A proxy may have answered from an old cached copy, so the first mismatch through it is not
  // final.
  if (url_->proxy && !url_->ProxyForceThrough) {
    url_->ProxyForceThrough = true;
    ++url_->force_through_count;
    NetLog(log_, kUnit, "ProxyForceThrough turned on for the %s", url_->host.c_str());
    *stop = true;
    return kNetOk;
  }
  return kNetFileMismatch;
}

NetError netHTTP::GetFileInfo(bool) { return WithRedirects(&netHTTP::HeadOnce); }

// Runs one HEAD exchange, in which a step runs only if those before it succeeded, with cancel
// checks in between. HEAD brings no body, so a kept connection is ready for the next request once
// the header is read.
NetError netHTTP::HeadOnce(bool* redirected) {
  NetError result = CheckProtocol();
  if (result == kNetOk) result = static_cast<NetError>(CheckCancel());
  if (result == kNetOk) result = BuildRequest("HEAD", "");
  if (result == kNetOk) result = static_cast<NetError>(CheckCancel());
  if (result == kNetOk) result = ConnectSession();
  if (result == kNetOk) result = static_cast<NetError>(CheckCancel());
  if (result == kNetOk) result = SendRequest();
  if (result == kNetOk) result = static_cast<NetError>(CheckCancel());
  if (result == kNetOk) result = ReadResponse();
  if (result == kNetOk) result = static_cast<NetError>(CheckCancel());
  if (result != kNetOk) return result;

  const size_t line_end = response_.find("\r\n");
  if (line_end == std::string::npos) {
    NetLog(log_, kUnit,
           "GetFileInfo(): FATAL CONNECTION ERROR: first header hasn't been recieved in HEAD "
           "request, aborting!");
    return kNetProtocol;
  }
  // Done before the status is judged, so the early returns below do not leave behind a connection
  // the server is about to close.
  if (CheckConnectionClose(response_)) {
    if (int c = CheckCancel()) return static_cast<NetError>(c);
    CloseSession();
  }
  if (int c = CheckCancel()) return static_cast<NetError>(c);
  const int status = ParseStatus(response_);
  if (IsRedirect(status)) return FollowRedirect(response_, redirected);
  if (status < 200 || status > 300) {
    ReportStatus(response_, status);
    if (status >= 500) {
      NetLog(log_, kUnit, "GetFileInfo(): Error %d: Service unavailable ", status);
      return kNetServiceUnavailable;
    }
    if (status == 404) {
      NetLog(log_, kUnit, "GetFileInfo(): file %s has not been found on server", file_->name.c_str());
    } else if (status != 401 && !(status == 407 && url_->proxy)) {
      NetLog(log_, kUnit, "GetFileInfo(): FATAL CONNECTION ERROR: Wrong HTTP ret_code: %d", status);
    }
    return StatusError(status, "GetFileInfo");
  }
  std::string value;
  uint32_t size = 0;
  if (GetHeader(response_, "Content-Length: ", &value, 16) != 1 || !ParseSize(value, &size)) {
    NetLog(log_, kUnit, "GetFileInfo(): Content-Length header hasn't found for the file %s on location %s!",
           file_->name.c_str(), url_->host.c_str());
    return kNetProtocol;
  }
  // A missing time fails the query here, while the FTP query goes on with 0 when it cannot read
  // the one it got.
  if (GetHeader(response_, "Last-Modified: ", &value, 256) != 1) {
    NetLog(log_, kUnit, "GetFileInfo(): Last-Modified header hasn't found for the file %s on location %s!",
           file_->name.c_str(), url_->host.c_str());
    return kNetProtocol;
  }
  NetLog(log_, kUnit, "GetFileInfo(): File time retrieved");
  const uint32_t time = ParseHttpTime(value.c_str());
  if (SetFileStats(size, time) != kNetOk) {
    NetLog(log_, kUnit, "GetFileInfo(): SetFileStats() call failed");
    return kNetOk;
  }
  return static_cast<NetError>(CheckCancel());
}
