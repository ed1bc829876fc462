// netFTP: data connections, the abort that ends every transfer, and the
// download itself.
#include <sys/socket.h>

#include <algorithm>
#include <vector>

#include "updater/transfer/ftp_reply.h"
#include "updater/transfer/net_core.h"
#include "updater/transfer/net_ftp.h"
#include "updater/transfer/net_log.h"

namespace {

// Moves one file over an FTP data connection. GetFile checks the sizes, opens the session and the
// local file, and lets StartDataTransfer prepare a passive or active connection and send RETR;
// DownloadLoop then copies bytes until the announced size is reached. FinishDataTransfer aborts
// and retires the data connection and takes the server's closing reply, so that the control
// connection can serve later commands. url_->data links these steps: it must be null before a
// transfer starts, and DoCancel uses it to tell whether there is anything to abort.
constexpr const char* kUnit = "netFTP";
constexpr size_t kBuffer = 102400;

}  // namespace

// Asks for a port with PASV and connects to it before RETR is sent. Of the reply only the port is
// used; the address in it is just compared for the log.
NetError netFTP::PreparePassiveData() {
  NetLog(log_, kUnit, "StartDataTransfer(): preparing PASSIVE data connection");
  NetError result = SendControl("PASV\r\n");
  if (result != kNetOk) return result;
  std::string line;
  if (ftpCheckResponse(&line) != kNetOk) {
    NetLog(log_, kUnit, "StartDataTransfer(): Error on command 'pasv', resp: '%s'", line.c_str());
    return kNetProtocol;
  }
  NetLog(log_, kUnit, "StartDataTransfer(): 'pasv' command ok, resp: '%s'", line.c_str());
  std::string named;
  uint16_t port = 0;
  if (!ParsePasvReply(line, &named, &port)) {
    NetLog(log_, kUnit, "StartDataTransfer(): Address retrieved has invalid length (%d): '%s'",
           static_cast<int>(line.size()), line.c_str());
    return kNetProtocol;
  }
  // The reply's address is not trusted: a server (or whoever speaks for it)
  // could send our data connection anywhere.
  const std::string address = url_->session->GetPeerAddress();
  if (address.empty()) return kNetSocketIo;
  if (named != address) {
    NetLog(log_, kUnit, "StartDataTransfer(): pasv names '%s', using the server's address", named.c_str());
  }
  NetLog(log_, kUnit, "StartDataTransfer(): using ipaddr for data conn: '%s'", address.c_str());
  // Stored before Connect, so a failed attempt leaves url_->data set; the FinishDataTransfer call
  // in GetFile then retires it.
  url_->data = std::make_unique<stdSocket>(core_);
  if (!url_->data->Create()) {
    NetLog(log_, kUnit, "StartDataTransfer(): Can't create data socket");
    return kNetSocketIo;
  }
  const int connected = url_->data->Connect(address.c_str(), port);
  if (connected > 0) {
    NetLog(log_, kUnit, "StartDataTransfer(): PASSIVE data connection ready");
    return kNetOk;
  }
  if (connected != kSockCancelled && connected != kSockUnresolved && connected != kSockTimedOut &&
      connected != kSockNoData) {
    NetLog(log_, kUnit, "StartDataTransfer(): Can't establish data connection to %s", url_->host.c_str());
  }
  return MapSocketResult(connected, kNetConnectFailed);
}

NetError netFTP::PrepareActiveData(stdSocket* listener) {
  NetLog(log_, kUnit, "StartDataTransfer(): preparing ACTIVE data connection");
  const std::string own = url_->session->GetOwnAddress();
  // A dotted IPv4 address has at most 15 characters, and PORT can carry no other kind.
  if (own.empty() || own.size() >= 16) {
    NetLog(log_, kUnit, "StartDataTransfer(): can't determine own IP address: '%s'",
           own.empty() ? "(null)" : own.c_str());
    return kNetInternal;
  }
  NetLog(log_, kUnit, "StartDataTransfer(): own IP address is found: '%s'", own.c_str());
  // The system picks a free port on the address the server already reaches.
  if (!listener->BindAddress(own.c_str(), 0)) {
    NetLog(log_, kUnit, "StartDataTransfer(): Error: no port available on %s", own.c_str());
    return kNetProtocol;
  }
  const int port = listener->BoundPort();
  NetLog(log_, kUnit,
         "StartDataTransfer(): listening socket for active ftp data connection is binded to port "
         "# %i",
         port);
  // Listening starts before PORT is sent, so the server cannot be told of a port nobody listens
  // on.
  if (!listener->Listen(1)) {
    NetLog(log_, kUnit,
           "StartDataTransfer(): Can't listen on server socket for active ftp connection on port "
           "%i",
           port);
    return kNetSocketIo;
  }
  NetLog(log_, kUnit, "StartDataTransfer(): server socket is listening on port %i", port);
  std::string address = own;
  std::replace(address.begin(), address.end(), '.', ',');
  // PORT takes the address and the port as comma-separated bytes, high byte first: port 50000
  // becomes 195,80, as 195 * 256 + 80 = 50000.
  const std::string command =
      "PORT " + address + "," + std::to_string(port / 256) + "," + std::to_string(port % 256) + "\r\n";
  NetLog(log_, kUnit, "StartDataTransfer(): sending PORT cmd: '%s'", command.c_str());
  const NetError sent = SendControl(command);
  if (sent != kNetOk) return sent;
  std::string line;
  if (ftpCheckResponse(&line) != kNetOk) {
    NetLog(log_, kUnit, "StartDataTransfer(): Error on command 'port', resp: '%s'", line.c_str());
    return kNetProtocol;
  }
  NetLog(log_, kUnit, "StartDataTransfer(): 'port' command ok, resp: '%s'", line.c_str());
  NetLog(log_, kUnit, "StartDataTransfer(): ACTIVE data connection prepared");
  return kNetOk;
}

// Runs after RETR, which is what makes the server connect. The wait is cut into short rounds, and
// a refused stranger or an accept that would block uses up a round as well, so a limit of 30 means
// at most 30 rounds; 0 sets no limit.
NetError netFTP::AcceptActiveData(stdSocket* listener) {
  const std::string server = url_->session->GetPeerAddress();
  const unsigned timeout = core_->Timeout();
  for (unsigned waited = 0; timeout == 0 || waited < timeout; ++waited) {
    const int ready = listener->WaitForTime(kWaitRead, 1);
    if (ready == kSockCancelled) return kNetCancelled;
    if (ready == kSockTimedOut) continue;
    if (ready <= 0) break;
    std::unique_ptr<stdSocket> connection = listener->Accept();
    if (!connection) {
      if (stdSocket::WouldBlock()) continue;
      break;
    }
    // Only the server may open our data connection.
    if (connection->GetPeerAddress() != server) {
      NetLog(log_, kUnit, "StartDataTransfer(): data connection from %s refused", connection->GetPeerAddress().c_str());
      // The refused connection is dropped with its unique_ptr at the end of the round, and the
      // listener goes on waiting.
      continue;
    }
    url_->data = std::move(connection);
    NetLog(log_, kUnit, "StartDataTransfer(): ftp data connection (active mode) ready");
    return kNetOk;
  }
  NetLog(log_, kUnit, "StartDataTransfer(): Error: Can't accept server connection to our port");
  return kNetProtocol;
}

// The order is fixed: PASV or PORT first, then REST, then RETR, and in active mode the accept
// last. On failure url_->data may be left set, which the caller clears with FinishDataTransfer.
NetError netFTP::StartDataTransfer(uint32_t offset) {
  NetLog(log_, kUnit, "StartDataTransfer() started");
  if (!url_->session) {
    NetLog(log_, kUnit, "StartDataTransfer(): Error: command socket is null");
    return kNetInternal;
  }
  if (url_->data) {
    NetLog(log_, kUnit, "StartDataTransfer(): Error: data socket is not null");
    return kNetInternal;
  }
  NetError result = ComposeRemotePath();
  if (result != kNetOk) return result;
  std::unique_ptr<stdSocket> listener;
  if (url_->protocol == kProtoFtpActive) {
    listener = std::make_unique<stdSocket>(core_);
    if (!listener->Create()) {
      NetLog(log_, kUnit, "StartDataTransfer(): Can't create server socket for active ftp data connection");
      return kNetSocketIo;
    }
    result = PrepareActiveData(listener.get());
  } else if (url_->protocol == kProtoFtpPassive) {
    result = PreparePassiveData();
  } else {
    NetLog(log_, kUnit,
           "StartDataTransfer(): Error: wrong protocol information used (neither passive nor "
           "active ftp mode).");
    return kNetWrongUsage;
  }
  if (result != kNetOk) return result;
  std::string line;
  // REST applies to the command right after it, so nothing may go between it and RETR. With 400
  // bytes present the server gets "REST 400" and starts at byte offset 400; a fresh download sends
  // no REST.
  if (offset != 0) {
    result = DoCommand(&line, {"REST", std::to_string(offset)});
    if (result != kNetOk) {
      NetLog(log_, kUnit, "StartDataTransfer(): Error on command 'rest', resp: '%s'", line.c_str());
      return result;
    }
  }
  result = DoCommand(&line, {"RETR", remote_path_});
  if (result != kNetOk) {
    NetLog(log_, kUnit, "StartDataTransfer(): Error on command 'retr', resp: '%s'", line.c_str());
    return result;
  }
  if (!listener) return kNetOk;
  return AcceptActiveData(listener.get());
}

// Sends the Telnet signals that FTP puts before ABOR. On TCP only the last byte of the urgent send
// is marked urgent, and that byte forms a pair with the 0xf2 that opens the next send, so the two
// sends must follow each other directly.
NetError netFTP::AbortDT() {
  static constexpr char kInterrupt[] = {'\xff', '\xf4', '\xff'};
  int sent = url_->session->SendFully(kInterrupt, sizeof kInterrupt, MSG_OOB);
  if (sent != static_cast<int>(sizeof kInterrupt)) {
    NetLog(log_, kUnit, "AbortDT(): error while send IAC with MSG_OOB flag...");
    return MapSocketResult(sent, kNetSocketIo);
  }
  // The literal is split because a hex escape takes in all hex digits that follow: in one piece,
  // the A and B of ABOR would join the escape. The - 1 below leaves out the terminating zero.
  static constexpr char kAbort[] =
      "\xf2"
      "ABOR\r\n";
  sent = url_->session->SendFully(kAbort, sizeof kAbort - 1);
  if (sent != static_cast<int>(sizeof kAbort - 1)) {
    NetLog(log_, kUnit, "AbortDT(): Error while send ABOR...");
    return MapSocketResult(sent, kNetSocketIo);
  }
  return kNetOk;
}

// Does nothing without a data connection, so it can be called after any failed start. Otherwise it
// aborts, retires the data connection and reads one or two replies: a 226 ends it at once, while
// 426 or 451 reports the broken transfer and is followed by the answer to ABOR.
NetError netFTP::FinishDataTransfer() {
  if (!url_->session || !url_->data) return kNetOk;
  // A cancel answer while the abort runs must not start a second one.
  core_->SetCancelAllowed(false);
  if (AbortDT() != kNetOk) NetLog(log_, kUnit, "FinishDataTransfer(): low-level abort failed");
  url_->Retire(url_->data);
  std::string line;
  NetError result = ftpCheckResponse(&line);
  // After a complete file this 226 can be the answer to RETR; a reply to ABOR that comes later is
  // passed over by IsSessionAlive.
  if (result == kNetOk && line.rfind("226", 0) == 0) {
    NetLog(log_, kUnit, "FinishDataTransfer(): 226 OK status recieved. Data transfer finished.");
    core_->SetCancelAllowed(true);
    return kNetOk;
  }
  if (line.rfind("426", 0) == 0 || line.rfind("451", 0) == 0) {
    result = ftpCheckResponse(&line);
  }
  core_->SetCancelAllowed(true);
  if (result != kNetOk && line.empty()) return result;
  if (line.rfind("225", 0) == 0 || line.rfind("226", 0) == 0) {
    NetLog(log_, kUnit, "FinishDataTransfer(): abort done, final data resp received: '%s'", line.c_str());
  }
  // An error reply to the abort, such as 502, still shows a working control connection and counts
  // as success.
  return result == kNetTimedOut || result == kNetCancelled || result == kNetSocketIo ? result : kNetOk;
}

// CloseSession calls this too, so closing the session also closes the local file.
int netFTP::DoCancel() {
  NetLog(log_, kUnit, "DoCancel(): started");
  NetError result = kNetOk;
  if (url_->data) {
    NetLog(log_, kUnit, "DoCancel(): data socket is alive, aborting it");
    result = FinishDataTransfer();
    if (result != kNetOk) NetLog(log_, kUnit, "DoCancel(): FinishDataTransfer() call failed");
  }
  CloseLocalFile();
  return static_cast<int>(result);
}

NetError netFTP::GetFile() {
  if (int c = CheckCancel()) return static_cast<NetError>(c);
  if (url_->protocol != kProtoFtpActive && url_->protocol != kProtoFtpPassive) {
    NetLog(log_, kUnit,
           "GetFile(): wrong protocol information used (neither passive nor active ftp "
           "protocol).");
    return kNetWrongUsage;
  }
  NetLog(log_, kUnit, "GetFile(): RemoteSize = %lu, LocalSize = %lu", static_cast<unsigned long>(file_->rsize),
         static_cast<unsigned long>(file_->lsize));
  // Equal sizes mean there is nothing left to fetch, and a larger local file cannot be resumed.
  // The test also keeps the subtraction in DownloadLoop from wrapping: past it, lsize is 0 or
  // below rsize.
  if (file_->lsize != 0 && file_->lsize >= file_->rsize) {
    NetLog(log_, kUnit, "GetFile(): inconsistent GetFile() usage: remote file size=%lu, local file size=%lu",
           static_cast<unsigned long>(file_->rsize), static_cast<unsigned long>(file_->lsize));
    return file_->lsize == file_->rsize ? kNetOk : kNetWrongUsage;
  }
  NetError result = ComposeLocalPath();
  if (result != kNetOk) return result;
  result = StartSession();
  if (result != kNetOk) {
    NetLog(log_, kUnit, "GetFile(): Error initing ftp session");
    return result;
  }
  if (int c = CheckCancel()) return static_cast<NetError>(c);
  result = OpenLocalFile(kUnit);
  if (result != kNetOk) return result;
  if (int c = CheckCancel()) return static_cast<NetError>(c);
  result = StartDataTransfer(file_->lsize);
  if (result != kNetOk) {
    NetLog(log_, kUnit, "GetFile(): StartDataTransfer failed on %s with error", file_->name.c_str());
    // The start may have failed with the data connection already made, for example when RETR is
    // refused. Left in place, it would make the next StartDataTransfer fail.
    if (FinishDataTransfer() != kNetOk) {
      NetLog(log_, kUnit, "GetFile(): FinishDataTransfer() call failed");
    }
    return result;
  }
  NetLog(log_, kUnit, "GetFile(): attempting to use ftp download: %s%s%s, offset %lu, size %lu", url_->path.c_str(),
         file_->rpath.c_str(), file_->name.c_str(), static_cast<unsigned long>(file_->lsize),
         static_cast<unsigned long>(file_->rsize));
  if (int c = CheckCancel()) return static_cast<NetError>(c);
  return DownloadLoop();
}

NetError netFTP::DownloadLoop() {
  std::vector<char> buffer(kBuffer);
  // Only the bytes still missing: with rsize 1000 and lsize 400 this is 600.
  const uint32_t expected = file_->rsize - file_->lsize;
  uint32_t received = 0;
  int last = 0;
  NetError error = kNetOk;
  for (;;) {
    NetLog(log_, kUnit, "download loop, cb=%lu", static_cast<unsigned long>(last > 0 ? last : 0));
    // DoCancel retires the data connection, so finding none here is taken as a cancel.
    if (!url_->data) return kNetCancelled;
    last = url_->data->Recv(buffer.data(), static_cast<int>(buffer.size()), 0);
    if (last == kSockCancelled) return kNetCancelled;
    if (last <= 0) {
      error = MapSocketResult(last, kNetSocketIo);
      break;
    }
    // Bytes beyond the announced size are never written.
    const size_t take = std::min<size_t>(static_cast<size_t>(last), expected - received);
    // With 600 expected, 500 received and 200 just read, take is 100: those 100 are written, and
    // the surplus then ends the transfer with kNetFileMismatch.
    if (!file_->file.is_open() || !file_->file.Write(buffer.data(), take)) {
      NetLog(log_, kUnit, "GetFile(): write error occured");
      error = kNetFileIo;
      break;
    }
    received += static_cast<uint32_t>(take);
    if (take < static_cast<size_t>(last)) {
      NetLogAt(log_, kUnit, kLogError, "The server sent more than the %lu bytes it announced for %s%s; refused",
               static_cast<unsigned long>(expected), file_->rpath.c_str(), file_->name.c_str());
      error = kNetFileMismatch;
      break;
    }
    if (int passed = PassProgress(last)) return static_cast<NetError>(passed);
    if (received == expected) break;
  }
  if (error == kNetOk) {
    NetLog(log_, kUnit, "GetFile(): Download finished. size = %i, size_todo = %i", static_cast<int>(received),
           static_cast<int>(expected));
    const NetError finished = FinishDataTransfer();
    if (finished != kNetOk) {
      NetLog(log_, kUnit, "GetFile(): FinishDataTransfer() call finished with error");
      return finished;
    }
    if (!FinishLocalFile()) return kNetFileIo;
    return static_cast<NetError>(CheckCancel());
  }
  NetLog(log_, kUnit, "GetFile(): Download breaked with error. cb = %i, size = %i, size_todo = %i", last,
         static_cast<int>(received), static_cast<int>(expected));
  // The results of both closing steps are not returned, so the caller learns the error that broke
  // the download.
  FinishLocalFile();
  if (FinishDataTransfer() != kNetOk) {
    NetLog(log_, kUnit, "GetFile(): FinishDataTransfer() call failed");
  }
  return error;
}
