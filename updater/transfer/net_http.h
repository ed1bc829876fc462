// netHTTP: HTTP/1.0 "HEAD" for a file's size and time and "GET" for the file,
// resumed with "Range", for http addresses directly or through a proxy and
// for ftp addresses through a proxy. The connection is the URL record's
// session socket, kept for the next request while the server allows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "updater/transfer/net_transfer.h"

class netHTTP : public netTransfer {
 public:
  using netTransfer::netTransfer;
  ~netHTTP() override = default;

  NetError GetFileInfo(bool infoOnly) override;
  NetError GetFile() override;

  // The request text of the last BuildRequest, for tests.
  const std::string& Request() const { return request_; }
  NetError BuildRequest(const char* method, const std::string& range);

 private:
  NetError CheckProtocol();
  NetError ConnectSession();
  NetError ReconnectSocket();
  // Cancel check, connect, cancel check; the failure text is logged.
  NetError ConnectStep(const char* failure);
  NetError SendRequest();
  NetError ReadResponse();
  bool CheckConnectionClose(std::string_view headers);
  NetError CloseSession();
  // A kept connection the server closed while it idled gives an end of
  // stream before any answer; such a request is sent once more on a new
  // connection. True when that was done.
  bool ResendOnStaleConnection(int received, bool answer_started, NetError* error);
  // Reads "Last-Modified" and compares it with rtime; kNetOk when it
  // matches, else the error (or kNetOk with *stop set for the first
  // mismatch behind a proxy).
  NetError CheckModified(std::string_view headers, bool* stop);
  NetError StatusError(int status, const char* prefix);
  // An answer that is no success: its status line goes to the operator
  // (a missing file or a login aside, which the caller reports).
  void ReportStatus(std::string_view headers, int status);
  // A redirect to the same server and scheme sets *redirected and the path
  // the request goes to next; any other is refused (kNetProtocol).
  NetError FollowRedirect(std::string_view headers, bool* redirected);
  // One "HEAD" or "GET"; *redirected when it must be sent again elsewhere.
  NetError HeadOnce(bool* redirected);
  NetError GetOnce(bool* redirected);
  // Runs one of the two, following up to kMaxRedirects redirects.
  NetError WithRedirects(NetError (netHTTP::*once)(bool*));

  std::string redirect_path_;  // where a redirect sent the current request
  std::string connect_address_;
  uint16_t connect_port_ = 0;
  std::string request_;
  std::string response_;
  bool fresh_ = false;
};
