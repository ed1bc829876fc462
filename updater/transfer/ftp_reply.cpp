// FTP reply splitting and the numbers inside replies.
#include "updater/transfer/ftp_reply.h"

#include <cctype>

#include "updater/transfer/http_headers.h"

namespace {

// A reply no server of ours would send; beyond it the peer is not FTP.
constexpr size_t kPendingLimit = 65536;

bool IsCode(std::string_view line) {
  return line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
         std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2]));
}

}  // namespace

// Nothing is erased from pending until a whole reply is there, so after kFtpReplyIncomplete the
// caller appends more bytes and calls again; the scan then restarts at the first line.
FtpReplyStatus TakeFtpReply(std::string* pending, FtpReply* reply) {
  size_t start = 0;
  std::string code;
  for (;;) {
    const size_t end = pending->find('\n', start);
    if (end == std::string::npos) {
      return pending->size() > kPendingLimit ? kFtpReplyMalformed : kFtpReplyIncomplete;
    }
    std::string_view line(pending->data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool done;
    if (code.empty()) {
      if (!IsCode(line)) return kFtpReplyMalformed;
      code.assign(line.substr(0, 3));
      // "220-Hello" opens a multi-line reply that runs until a line starting with "220 ", the same
      // code and a blank. Lines between them, even ones with another code, are passed over.
      done = line.size() < 4 || line[3] != '-';
    } else {
      done = line.size() >= 4 && line.substr(0, 3) == code && line[3] == ' ';
    }
    if (done) {
      reply->code = code;
      reply->last_line.assign(line);
      pending->erase(0, end + 1);
      return kFtpReplyComplete;
    }
    start = end + 1;
  }
}

bool ParsePasvReply(std::string_view line, std::string* address, uint16_t* port) {
  const size_t open = line.find('(');
  if (open == std::string_view::npos) return false;
  const size_t close = line.find(')', open);
  if (close == std::string_view::npos) return false;
  const std::string_view inside = line.substr(open + 1, close - open - 1);
  const size_t second = inside.rfind(',');
  // A comma at position 0 leaves no room for an earlier one, and second - 1 would wrap around in
  // the next search.
  if (second == std::string_view::npos || second == 0) return false;
  const size_t first = inside.rfind(',', second - 1);
  if (first == std::string_view::npos) return false;
  uint32_t high = 0;
  uint32_t low = 0;
  if (!ParseSize(inside.substr(first + 1, second - first - 1), &high) || !ParseSize(inside.substr(second + 1), &low) ||
      high > 255 || low > 255) {
    return false;
  }
  std::string dotted(inside.substr(0, first));
  for (char& c : dotted) {
    if (c == ',') c = '.';
  }
  if (dotted.empty() || dotted.size() > 15) return false;
  *address = dotted;
  *port = static_cast<uint16_t>(high * 256 + low);
  // Port 0 cannot be connected to, so it counts as a failure although both outputs are already
  // set.
  return *port != 0;
}

bool ParseReplyNumber(std::string_view line, uint32_t* out) {
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) {
    *out = 0;
    return true;
  }
  std::string_view rest = line.substr(blank + 1);
  size_t digits = 0;
  while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
  // Text after the digits is ignored: "213 1024 bytes" gives 1024. With a blank but no digit
  // behind it, ParseSize gets an empty text and the result is false.
  return ParseSize(rest.substr(0, digits), out);
}
