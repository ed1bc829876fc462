// netHTTP: "GET" with resume, header parsing from the first receives and
// the body written straight to the local file.
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "updater/transfer/http_headers.h"
#include "updater/transfer/net_core.h"
#include "updater/transfer/net_http.h"
#include "updater/transfer/net_log.h"

namespace {

// Downloads one file over HTTP in a single loop that first gathers the header block in a buffer,
// then writes the body to the local file as it arrives. The headers must agree with the size and
// time held in file_ before a body byte is written. Failures found while reading an answer set
// error or socket_failed and break to a shared ending, which finishes the local file and closes
// the session. A good end can leave the session open for the next request. Cancellation is checked
// between the steps and returns directly.
constexpr const char* kUnit = "netHTTP";
constexpr size_t kBuffer = 102400;
// A header block that does not end within this many bytes is not HTTP.
constexpr size_t kHeaderLimit = 16384;
// The count runs over the whole download and is not reset when data arrives, so the third empty
// receive ends it.
constexpr int kZeroReadsAllowed = 2;

}  // namespace

// A redirect runs GetOnce again from its start, so the request is rebuilt and the local file
// opened anew.
NetError netHTTP::GetFile() { return WithRedirects(&netHTTP::GetOnce); }

NetError netHTTP::GetOnce(bool* redirected) {
  NetError result = CheckProtocol();
  if (result == kNetOk) result = static_cast<NetError>(CheckCancel());
  if (result != kNetOk) return result;
  const bool ftp_proxy = url_->protocol != kProtoHttp;
  NetLog(log_, kUnit, "GetFile(): RemoteSize = %lu, LocalSize = %lu", static_cast<unsigned long>(file_->rsize),
         static_cast<unsigned long>(file_->lsize));
  std::string range;
  bool ranged = false;
  if (file_->lsize != 0) {
    // Nothing is left to fetch, so this succeeds without connecting. An empty remote file does not
    // come here, because lsize is 0 then and the request is made.
    if (file_->lsize == file_->rsize) {
      NetLog(log_, kUnit, "inconsistent GetFile() usage: remote file size=%lu, local file size=%lu",
             static_cast<unsigned long>(file_->rsize), static_cast<unsigned long>(file_->lsize));
      return kNetOk;
    }
    // The count of bytes already held is also the offset of the first missing one: with 400 bytes
    // held, offsets 0 to 399 are there and the range starts at 400.
    range = "Range: bytes=" + std::to_string(file_->lsize) + "-" + std::to_string(file_->rsize) + "\r\n";
    ranged = true;
    NetLog(log_, kUnit, "Range has been set due to fi->lsize=%lu, fi->rsize=%lu, header='%s'",
           static_cast<unsigned long>(file_->lsize), static_cast<unsigned long>(file_->rsize), range.c_str());
  }
  result = BuildRequest("GET", range);
  if (result == kNetOk) result = static_cast<NetError>(CheckCancel());
  if (result == kNetOk) result = ConnectSession();
  if (result == kNetOk) result = static_cast<NetError>(CheckCancel());
  if (result == kNetOk) result = SendRequest();
  if (result == kNetOk) result = static_cast<NetError>(CheckCancel());
  // The local file is opened after the request has gone out, so a failed connection or send leaves
  // it untouched.
  if (result == kNetOk) result = ComposeLocalPath();
  if (result == kNetOk) result = OpenLocalFile(kUnit);
  if (result == kNetOk) result = static_cast<NetError>(CheckCancel());
  if (result != kNetOk) return result;

  std::vector<char> buffer(kBuffer);
  uint32_t expected = file_->rsize - file_->lsize;
  uint32_t received = 0;
  size_t kept = 0;
  bool header_pending = true;
  int zero_reads = 0;
  int last = 0;
  bool close_marked = false;
  bool socket_failed = false;
  NetError error = kNetOk;
  for (;;) {
    if (int c = CheckCancel()) return static_cast<NetError>(c);
    NetLog(log_, kUnit, "download loop, cb=%lu", static_cast<unsigned long>(last > 0 ? last : 0));
    last = url_->session->Recv(buffer.data() + kept, static_cast<int>(buffer.size() - kept), 0);
    if (last == kSockCancelled) return kNetCancelled;
    NetError resent = kNetOk;
    // Bytes kept from a partial header, or a header already parsed, count as a started answer. A
    // resend is thus possible only while the buffer is empty, and the loop can go on with its
    // state unchanged.
    if (ResendOnStaleConnection(last, kept != 0 || !header_pending, &resent)) {
      if (resent != kNetOk) {
        FinishLocalFile();
        CloseSession();
        return resent;
      }
      continue;
    }
    if (last < 0 || (last == 0 && ++zero_reads > kZeroReadsAllowed)) {
      socket_failed = true;
      break;
    }
    if (last == 0) continue;
    const char* body = buffer.data();
    size_t body_length = static_cast<size_t>(last);
    if (header_pending) {
      const std::string_view seen(buffer.data(), kept + static_cast<size_t>(last));
      const size_t end = seen.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        NetLog(log_, kUnit,
               seen.find("\r\n") == std::string_view::npos
                   ? "GetFile(): first header hasn't been recieved (read %i bytes), continuing..."
                   : "GetFile(): full header hasn't been recieved, continuing...",
               static_cast<int>(seen.size()));
        // The next receive appends behind these bytes, so a terminator split between two receives
        // is still found. Since kept stays below 16384 when the loop goes on, at least 86017 bytes
        // of the buffer remain free.
        kept = seen.size();
        if (kept >= kHeaderLimit) {
          NetLogAt(log_, kUnit, kLogError, "The server %s answered %s with a header of more than %zu bytes",
                   url_->host.c_str(), remote_path_.c_str(), kHeaderLimit);
          error = kNetAnswerRefused;
          break;
        }
        continue;
      }
      const std::string_view headers = seen.substr(0, end + 4);
      if (CheckConnectionClose(headers)) close_marked = true;
      const int status = ParseStatus(headers);
      if (IsRedirect(status)) {
        error = FollowRedirect(headers, redirected);
        break;
      }
      // A server that ignores the range sends the whole file: start again.
      const bool restart = ranged && status == 200;
      // A ranged request needs 206 and a plain one 200; the one exception is 200 to a ranged
      // request, handled as a restart below.
      if (status != (ranged ? 206 : 200) && !restart) {
        NetLog(log_, kUnit, "GetFile(): FATAL CONNECTION ERROR: Wrong HTTP ret_code: %d", status);
        ReportStatus(headers, status);
        error = status >= 500 ? kNetServiceUnavailable : StatusError(status, "GetFile");
        break;
      }
      std::string value;
      uint32_t length = 0;
      if (GetHeader(headers, "Content-Length: ", &value, 16) != 1 || !ParseSize(value, &length)) {
        NetLog(log_, kUnit, "GetFile(): FATAL CONNECTION ERROR: Content-Length header hasn't been found!");
        error = kNetProtocol;
        break;
      }
      if (int c = CheckCancel()) return static_cast<NetError>(c);
      NetLog(log_, kUnit, "content_length parsed from '%s' to %lu", value.c_str(), static_cast<unsigned long>(length));
      if (restart) {
        NetLog(log_, kUnit, "GetFile(): range ignored by the server, fetching the file whole");
        // Both steps are needed: cutting a file to zero length does not move its write position,
        // and a body written at the old offset would leave a gap in front.
        if (!file_->file.Truncate(0) || ::lseek(file_->file.fd(), 0, SEEK_SET) != 0) {
          error = kNetFileIo;
          break;
        }
        file_->lsize = 0;
        // With rsize 1000 and lsize 400, expected goes from 600 to 1000, so the length check below
        // compares against the whole file. Clearing ranged skips the Content-Range check.
        expected = file_->rsize;
        ranged = false;
      }
      uint32_t first = 0;
      uint32_t last_byte = 0;
      uint32_t total = 0;
      // A 206 without Content-Range is accepted on its length alone. If the header is there, it
      // must start at lsize and name rsize as the total: "bytes 400-999/1000" fits 400 held bytes
      // of 1000. The last byte position is parsed but not compared.
      const bool range_wrong =
          ranged && GetHeader(headers, "Content-Range: ", &value, 64) == 1 &&
          (!ParseContentRange(value, &first, &last_byte, &total) || first != file_->lsize || total != file_->rsize);
      if (length != expected || range_wrong) {
        NetLog(log_, kUnit,
               "GetFile(): FATAL CONNECTION ERROR: Sizes mismatch! Size recieved is %d, size "
               "awaiting is %d",
               static_cast<int>(length), static_cast<int>(file_->rsize));
        error = kNetFileMismatch;
        break;
      }
      if (GetHeader(headers, "Last-Modified: ", &value, 256) != 1) {
        NetLog(log_, kUnit, "GetFile(): FATAL CONNECTION ERROR: Last-Modified header hasn't been found!");
        error = kNetProtocol;
        break;
      }
      bool stop = false;
      error = CheckModified(headers, &stop);
      if (error != kNetOk) break;
      // error is still kNetOk here, so the loop ends without writing and the normal ending below
      // is taken.
      if (stop) {
        // The body is not read: the connection cannot carry another request.
        close_marked = true;
        break;
      }
      // The receive that completed the header may already hold body bytes. If the blank line is
      // found at offset 300 of 1000 bytes, the body starts at 304 and 696 bytes are written now.
      // Later receives fill the buffer from its start, as kept is 0 again.
      body = buffer.data() + end + 4;
      body_length = seen.size() - (end + 4);
      header_pending = false;
      kept = 0;
    }
    // Bytes beyond the announced size are never written.
    const size_t room = expected - received;
    const size_t take = std::min(body_length, room);
    if (take > 0 && (!file_->file.is_open() || !file_->file.Write(body, take))) {
      NetLog(log_, kUnit, "GetFile(): write error occured");
      error = kNetFileIo;
      break;
    }
    received += static_cast<uint32_t>(take);
    if (body_length > room) {
      // The surplus makes the connection unusable for another request. For an ftp address the file
      // still counts as complete, since take has just filled the room exactly; for http the
      // download fails.
      close_marked = true;
      if (ftp_proxy) break;
      // Not a lost connection: the server's answer is longer than it said.
      NetLogAt(log_, kUnit, kLogError, "The server sent more than the %lu bytes it announced for %s%s; refused",
               static_cast<unsigned long>(expected), file_->rpath.c_str(), file_->name.c_str());
      error = kNetFileMismatch;
      break;
    }
    if (take > 0) {
      if (int passed = PassProgress(static_cast<int>(take))) return static_cast<NetError>(passed);
    }
    // Completion is judged by the byte count, not by the server closing, which is what lets a kept
    // connection work. With expected 0 the loop ends right after the headers.
    if (received == expected) break;
  }

  if (*redirected) {
    // Nothing of this answer was written; the request goes elsewhere.
    return FinishLocalFile() ? kNetOk : kNetFileIo;
  }
  if (!socket_failed && error == kNetOk) {
    NetLog(log_, kUnit, "GetFile(): Download i/o loop finished. size = %i, size_todo = %i", static_cast<int>(received),
           static_cast<int>(expected));
    if (!FinishLocalFile()) return kNetFileIo;
    if (int c = CheckCancel()) return static_cast<NetError>(c);
    if (close_marked || ftp_proxy) CloseSession();
    return static_cast<NetError>(CheckCancel());
  }
  NetLog(log_, kUnit, "GetFile(): Download breaked with error. cb = %i, size = %i, size_todo = %i", last,
         static_cast<int>(received), static_cast<int>(expected));
  FinishLocalFile();
  // Whatever is left of this response must not be read as the next one.
  CloseSession();
  if (socket_failed) return MapSocketResult(last, kNetSocketIo);
  return error;
}
