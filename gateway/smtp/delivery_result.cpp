// The pieces of a delivery result that stand alone: the enhanced status code
// and diagnostic of a reply, the remote host and arrival time a DSN names,
// and the header block it returns.
#include "gateway/smtp/delivery_result.h"

#include <sys/stat.h>

#include "gateway/core/clock.h"
#include "gateway/core/strings.h"
#include "gateway/queue/envelope.h"
#include "gateway/smtp/reply_code.h"
#include "gateway/smtp/smtp_address.h"

namespace {

// Reads one to three digits at pos; false when there are none.
bool ReadDigits(const std::string& text, size_t& pos) {
  const size_t start = pos;
  while (pos < text.size() && pos - start < 3 && IsAsciiDigit(text[pos])) ++pos;
  return pos > start;
}

// The enhanced status code starting at pos (class.subject.detail) and its end.
bool ReadEnhancedCode(const std::string& text, size_t pos, size_t& end) {
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    if (!ReadDigits(text, pos)) return false;
  }
  if (pos < text.size() && text[pos] != ' ') return false;
  end = pos;
  return true;
}

// A multi-line reply as one line, its lines joined by a blank: the
// diagnostic ends up in a field of a DSN's 7-bit delivery report, where a
// line break would end the field early and an 8-bit byte does not belong.
std::string JoinReplyLines(const std::string& reply) {
  std::string line;
  line.reserve(reply.size());
  for (size_t i = 0; i < reply.size(); ++i) {
    if (reply[i] == '\r' && i + 1 < reply.size() && reply[i + 1] == '\n') ++i;
    const auto c = static_cast<unsigned char>(reply[i]);
    line += c < 32 ? ' ' : c > 126 ? '?' : reply[i];
  }
  return line;
}
}  // namespace

void SplitDiagnostic(const std::string& raw_reply, std::string& status, std::string& diagnostic) {
  const std::string reply = JoinReplyLines(raw_reply);
  status.clear();
  diagnostic = reply;
  size_t end = 0;
  // The code may open a multi-line reply ("550-5.7.1 ...") as well.
  if (reply.size() >= 8 && (reply[3] == ' ' || reply[3] == '-') && ReadEnhancedCode(reply, 4, end)) {
    status = reply.substr(4, end - 4);
    diagnostic = reply.substr(0, 3) + reply.substr(end);
    return;
  }
  unsigned code = 0;
  if (!ReadReplyCode(reply, code)) return;
  if (code >= 200 && code <= 299)
    status = "2.0.0";
  else if (code >= 400 && code <= 499)
    status = "4.0.0";
  else if (code >= 500 && code <= 599)
    status = "5.0.0";
}

std::string ReplyForLog(const std::string& reply) {
  constexpr size_t kLoggedReply = 300;
  std::string line = JoinReplyLines(reply);
  TrimString(line);
  if (line.size() > kLoggedReply) line = line.substr(0, kLoggedReply) + "...";
  return line;
}

std::string DecodeXtext(const std::string& text) { return DecodePrintableXtext(text).value_or(text); }

std::string DecodeOrcpt(const std::string& orcpt) {
  const size_t semicolon = orcpt.find(';');
  if (semicolon == std::string::npos) return DecodeXtext(orcpt);
  return orcpt.substr(0, semicolon + 1) + DecodeXtext(orcpt.substr(semicolon + 1));
}

std::string DsnRemoteHost(const std::string& host) { return host.substr(0, host.find(':')); }

time_t ArrivalTime(const CEnvelope& envelope, int data_fd) {
  time_t first = 0, last = 0, next = 0;
  std::string diagnostic;
  envelope.GetRetryInfo(first, last, next, diagnostic);
  struct stat info {};
  const time_t written = fstat(data_fd, &info) == 0 ? info.st_mtime : 0;
  if (first != 0 && (written == 0 || first < written)) return first;
  return written != 0 ? written : NowTime();
}

bool CutHeaderBlock(std::string& text) {
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  text.resize(end + 1);
  return true;
}
