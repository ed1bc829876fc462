// libFuzzer target for the network module's readers of outside text: source
// URLs, request paths, HTTP header blocks, redirects and dates, FTP replies.
#include <cstddef>
#include <cstdint>
#include <string>

#include "updater/transfer/auth_info.h"
#include "updater/transfer/ftp_reply.h"
#include "updater/transfer/http_headers.h"
#include "updater/transfer/net_file_info.h"
#include "updater/transfer/net_time.h"
#include "updater/transfer/source_url.h"

// Hands the same bytes to one reader after another and drops what they return, so a fault shows
// only as a crash, a sanitizer report, an uncaught exception or a hang.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  SourceUrl url;
  // The parity of the length sets the flag: 10 bytes give true, 11 false.
  ParseSourceUrl(NormalizeSourceUrl(text), size % 2 == 0, &url, nullptr);
  std::string name;
  std::string rpath;
  SplitRequestPath(text, &name, &rpath);

  std::string value;
  GetHeader(text, "Content-Length: ", &value, 16);
  ParseStatus(text);
  WantsConnectionClose(text);
  uint32_t a = 0, b = 0, c = 0;
  ParseContentRange(text, &a, &b, &c);
  StatusLine(text);
  RedirectPath(text, "127.0.0.1:8080");
  UrlForDisplay(text);
  // The time readers take C strings; without a NUL, find gives npos and substr keeps the whole
  // text.
  const std::string terminated = text.substr(0, text.find('\0'));
  ParseHttpTime(terminated.c_str());
  ParseFtpTime(terminated.c_str(), &a);

  std::string pending = text;
  FtpReply reply;
  // Ends only once no complete reply comes, so each one must be taken out of pending.
  while (TakeFtpReply(&pending, &reply) == kFtpReplyComplete) {
    std::string address;
    uint16_t port = 0;
    ParsePasvReply(reply.last_line, &address, &port);
    ParseReplyNumber(reply.last_line, &a);
  }
  return 0;
}
