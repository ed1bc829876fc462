// netFTP: replies, commands, login, session reuse and size/time queries.
#include "updater/transfer/net_ftp.h"

#include "updater/transfer/ftp_reply.h"
#include "updater/transfer/net_core.h"
#include "updater/transfer/net_log.h"
#include "updater/transfer/net_time.h"

namespace {

// Runs the control connection of FTP: it logs in, keeps the session for later files and asks for a
// file's size and time. Commands go out through DoCommand, which sends one line and takes one
// reply with ftpCheckResponse; bytes read beyond that reply wait in url_->control_pending for the
// next call. GetFileInfo first calls StartSession, which reuses a connection that answers NOOP or
// opens a new one with OpenSession. Replies must be taken in the order of the commands, or a late
// one is read as the answer to the next.
constexpr const char* kUnit = "netFTP";
constexpr uint16_t kFtpPort = 21;
constexpr const char* kDefaultPassword = "Bolsafetch@";

// Only 4xx and 5xx replies are errors: 226 gives kNetOk, 550 kNetNotFound, 421 kNetProtocol.
NetError ReplyCodeError(const std::string& code) {
  if (code[0] != '4' && code[0] != '5') return kNetOk;
  if (code == "550") return kNetNotFound;
  if (code == "530") return kNetServerAuth;
  return kNetProtocol;
}

}  // namespace

// Takes exactly one reply, reading from the socket only while the pending bytes hold no complete
// one. An error reply still fills *line, so callers can look at its code; *line stays empty when
// no reply could be taken.
NetError netFTP::ftpCheckResponse(std::string* line) {
  if (!url_->session) {
    NetLog(log_, kUnit, "CheckResponse(): Error: bad socket param!");
    return kNetInternal;
  }
  line->clear();
  FtpReply reply;
  for (;;) {
    const FtpReplyStatus status = TakeFtpReply(&url_->control_pending, &reply);
    if (status == kFtpReplyComplete) break;
    if (status == kFtpReplyMalformed) {
      // Without this the same bad bytes would fail the next call again.
      url_->control_pending.clear();
      return kNetProtocol;
    }
    char buffer[1024];
    const int got = url_->session->Recv(buffer, static_cast<int>(sizeof buffer - 1), 0);
    if (got <= 0) return MapSocketResult(got, kNetSocketIo);
    url_->control_pending.append(buffer, static_cast<size_t>(got));
  }
  *line = reply.last_line;
  NetLog(log_, kUnit, "response code retrieved: %s, chptr=%s, start=%s", reply.code.c_str(),
         url_->control_pending.c_str(), line->c_str());
  const NetError error = ReplyCodeError(reply.code);
  if (error != kNetOk) {
    NetLog(log_, kUnit,
           "ftpCheckResponse(): one of error codes retrieved!\n\terrorCode = %s, chptr='%s', "
           "start='%s'",
           reply.code.c_str(), url_->control_pending.c_str(), line->c_str());
  }
  return error;
}

// The text must come with its closing CR LF, and the first line break found must be that one.
// "NOOP\r\n" has 6 characters and its break at 4, so it passes; a line feed inside a name puts the
// first break earlier, and the command is refused unsent.
NetError netFTP::SendControl(const std::string& text) {
  // A line break inside a value would start a command of its own.
  if (text.find_first_of("\r\n", 0) != text.size() - 2) return kNetWrongUsage;
  const int length = static_cast<int>(text.size());
  const int sent = url_->session->SendFully(text.data(), length);
  return sent == length ? kNetOk : MapSocketResult(sent, kNetSocketIo);
}

NetError netFTP::DoCommand(std::string* line, std::initializer_list<std::string_view> words) {
  if (!url_->session) {
    NetLog(log_, kUnit, "DoCommand(): Error: bad socket param!");
    return kNetInternal;
  }
  std::string text;
  for (std::string_view word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  text += "\r\n";
  NetError result = SendControl(text);
  if (result == kNetOk) result = ftpCheckResponse(line);
  if (result == kNetOk) {
    NetLog(log_, kUnit, "DoCommand(): CheckResponse() done, response: '%s'", line->c_str());
  }
  return result;
}

NetError netFTP::OpenSession() {
  // The origin's credentials come from the URL only, never from the proxy's.
  const std::string user = url_->origin_credentials ? url_->user : "anonymous";
  // The URL's password comes first, then the identity, and the built-in default only when the
  // identity is empty.
  const std::string password = url_->origin_credentials  ? url_->password
                               : !url_->identity.empty() ? url_->identity
                                                         : kDefaultPassword;
  const int connected = url_->session->Connect(url_->address.c_str(), url_->port != 0 ? url_->port : kFtpPort);
  if (connected == kSockCancelled) return kNetCancelled;
  if (connected <= 0) {
    NetLog(log_, kUnit, "OpenSession(): failed to connect to %s", url_->host.c_str());
    return MapSocketResult(connected, kNetConnectFailed);
  }
  // Bytes left from an earlier connection would otherwise be read as this server's greeting.
  url_->control_pending.clear();
  std::string line;
  NetError result = ftpCheckResponse(&line);
  if (result != kNetOk) {
    NetLog(log_, kUnit, "OpenSession(): Error on checking server response");
    return result;
  }
  result = DoCommand(&line, {"USER", user});
  if (result != kNetOk) {
    NetLog(log_, kUnit, "OpenSession(): Error on command 'user %s'", user.c_str());
    return result;
  }
  // A server that logs the user in on USER alone wants no password.
  if (line.rfind("230", 0) != 0) {
    result = DoCommand(&line, {"PASS", password});
    if (result != kNetOk) {
      NetLog(log_, kUnit, "OpenSession(): Error on command 'pass *'");
      return result;
    }
  }
  // Binary mode keeps the server from converting line ends, so sizes and REST offsets count the
  // same bytes as the local file.
  result = DoCommand(&line, {"TYPE", "I"});
  if (result != kNetOk) {
    NetLog(log_, kUnit, "OpenSession(): Error on command 'type i'");
    return result;
  }
  NetLog(log_, kUnit, "OpenSession(): all done");
  return kNetOk;
}

// Sends NOOP and reads on until its 200 turns up, because replies from an earlier abort may still
// be queued in front of it. With "226 ..." and then "200 ..." waiting, the first is passed over
// and the second returns true.
bool netFTP::IsSessionAlive() {
  if (!url_->session) {
    NetLog(log_, kUnit, "socket is null");
    return false;
  }
  std::string line;
  NetError result = DoCommand(&line, {"NOOP"});
  // kNetProtocol is let through because error replies such as 421 map to it; the loop then judges
  // the line itself.
  if (result != kNetOk && result != kNetProtocol) return false;
  for (;;) {
    if (line.rfind("200 ", 0) == 0) return true;
    if (line.rfind("421 ", 0) == 0 || line.rfind("500 ", 0) == 0) return false;
    result = ftpCheckResponse(&line);
    if (result != kNetOk && result != kNetProtocol) {
      NetLog(log_, kUnit, "failed to test control connection status gracefully, resp: '%s'", line.c_str());
      return false;
    }
  }
}

NetError netFTP::StartSession() {
  if (int c = CheckCancel()) return static_cast<NetError>(c);
  if (url_->session && url_->session->IsOpen() && IsSessionAlive()) {
    NetLog(log_, kUnit, "continuing prev ftp session with %s", url_->host.c_str());
    return kNetOk;
  }
  if (url_->session) url_->Retire(url_->session);
  url_->session = std::make_unique<stdSocket>(core_);
  if (!url_->session->Create()) {
    NetLog(log_, kUnit, "Can't create socket");
    return kNetSocketIo;
  }
  const NetError opened = OpenSession();
  if (opened != kNetOk) {
    NetLog(log_, kUnit, "Can't open ftp session to %s!", url_->host.c_str());
    // A connection that did not get through the login is not kept, so the next call starts anew.
    url_->Retire(url_->session);
  }
  return opened;
}

// Ends a running data transfer first, then sends QUIT and passes over replies until 221. Failures
// are only logged: the connection is retired and kNetOk returned in either case.
NetError netFTP::CloseSession() {
  if (!url_->session) return kNetOk;
  if (DoCancel() != 0) {
    NetLog(log_, kUnit, "CloseSession(): attempt to cancel data connection gracefully is failed");
  }
  std::string line;
  NetError result = DoCommand(&line, {"QUIT"});
  while (result == kNetOk && line.rfind("221 ", 0) != 0) result = ftpCheckResponse(&line);
  if (result != kNetOk) {
    NetLog(log_, kUnit, "CloseSession(): attempt to close control socket gracefully is failed, resp: '%s'",
           line.c_str());
  } else {
    NetLog(log_, kUnit, "CloseSession(): session socket gracefully closed, resp: '%s'", line.c_str());
  }
  url_->Retire(url_->session);
  url_->control_pending.clear();
  return kNetOk;
}

NetError netFTP::GetFileInfo(bool) {
  if (int c = CheckCancel()) return static_cast<NetError>(c);
  if (url_->protocol != kProtoFtpActive && url_->protocol != kProtoFtpPassive) {
    NetLog(log_, kUnit,
           "GetFileInfo(): Error: wrong protocol information used (neither passive nor active "
           "ftp protocol).");
    return kNetWrongUsage;
  }
  NetError result = StartSession();
  if (result != kNetOk) {
    NetLog(log_, kUnit, "GetFileInfo(): Error initing ftp session");
    return result;
  }
  std::string line;
  const std::string folder = url_->path + file_->rpath;
  // The size and mdtm commands below send the bare name, so the server must stand in the file's
  // folder first.
  result = DoCommand(&line, {"cwd", folder});
  if (result != kNetOk) {
    NetLog(log_, kUnit, "GetFileInfo(): Error on command 'cwd %s'", folder.c_str());
    return result;
  }
  result = DoCommand(&line, {"size", file_->name});
  if (result != kNetOk) {
    NetLog(log_, kUnit, "GetFileInfo(): Error on command 'size %s'", file_->name.c_str());
    return result;
  }
  uint32_t size = 0;
  if (!ParseReplyNumber(line, &size)) return kNetProtocol;
  NetLog(log_, kUnit, "GetFileInfo(): size of %s is %lu (%s)", file_->name.c_str(), static_cast<unsigned long>(size),
         line.c_str());
  result = DoCommand(&line, {"mdtm", file_->name});
  if (result != kNetOk) {
    NetLog(log_, kUnit, "GetFileInfo(): Error on command 'mdtm %s'", file_->name.c_str());
    return result;
  }
  uint32_t time = 0;
  // In a reply that starts with "213 " the blank is at 3 and the time text begins at 4. A time
  // that cannot be read becomes 0, which KnownTime treats as unknown, and does not fail the query;
  // an unreadable size does.
  const size_t blank = line.find(' ');
  if (blank != std::string::npos && ParseFtpTime(line.c_str() + blank + 1, &time)) {
    NetLog(log_, kUnit, "GetFileInfo(): time of %s is %lu, (%s)", file_->name.c_str(), static_cast<unsigned long>(time),
           line.c_str());
  } else {
    NetLog(log_, kUnit, "GetFileInfo(): Error: conversion of time (%s) to tm failed!", line.c_str());
    time = 0;
  }
  if (SetFileStats(size, time) != kNetOk) {
    NetLog(log_, kUnit, "GetFileInfo(): SetFileStats() call failed");
  }
  return kNetOk;
}
