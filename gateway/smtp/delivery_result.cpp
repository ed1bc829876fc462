// The pieces of a delivery result that stand alone: the enhanced status code
// and diagnostic of a reply, the remote host and arrival time a DSN names,
// and the header block it returns.
#include "gateway/smtp/delivery_result.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "gateway/core/clock.h"
#include "gateway/core/strings.h"
#include "gateway/queue/dsn_recipient.h"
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
// The enhanced status code with another class, its subject and detail kept.
std::string WithClass(const std::string& status, char digit) {
  return digit + status.substr(std::min(status.find('.'), status.size()));
}
}  // namespace

void SplitDiagnostic(const std::string& raw_reply, std::string& status, std::string& diagnostic) {
  status.clear();
  std::vector<std::string> lines;
  for (size_t start = 0; start < raw_reply.size();) {
    const size_t end = std::min(raw_reply.find("\r\n", start), raw_reply.size());
    lines.push_back(JoinReplyLines(raw_reply.substr(start, end - start)));
    start = end + 2;
  }
  unsigned code = 0;
  if (lines.empty() || !ReadReplyCode(lines.back(), code)) {
    diagnostic = JoinReplyLines(raw_reply);
    return;
  }
  // The code and status of a multi-line reply are its last line's, the one
  // a client acts on: a reply that opens "250-2.1.5" and ends "550 5.1.1"
  // is a refusal, and its report must not say 2.1.5.
  diagnostic = lines.back().substr(0, 3);
  for (const std::string& line : lines) {
    size_t end = 0;
    const bool coded = line.size() >= 3 && IsAsciiDigit(line[0]) && IsAsciiDigit(line[1]) && IsAsciiDigit(line[2]);
    if (!coded) {
      diagnostic += " " + line;
      continue;
    }
    const bool has_status = line.size() >= 9 && (line[3] == ' ' || line[3] == '-') && ReadEnhancedCode(line, 4, end);
    if (has_status && &line == &lines.back()) status = line.substr(4, end - 4);
    // Each line's text without its code and status: they stand once, first.
    const std::string text = has_status ? line.substr(end) : line.size() > 4 ? " " + line.substr(4) : "";
    if (text.find_first_not_of(' ') != std::string::npos || &line == &lines.back()) diagnostic += text;
  }
  // The reply code decides what the reply is; a status of another class
  // takes the code's.
  if (!status.empty() && code >= 200 && code <= 599) status = WithClass(status, static_cast<char>('0' + code / 100));
  if (!status.empty()) return;
  if (code >= 200 && code <= 299)
    status = "2.0.0";
  else if (code >= 400 && code <= 499)
    status = "4.0.0";
  else if (code >= 500 && code <= 599)
    status = "5.0.0";
}

std::string StatusOfReport(int kind, const std::string& status, bool expired) {
  const char wanted = kind == kDsnFailed ? '5' : kind == kDsnDelayed ? '4' : '2';
  if (status.empty()) return std::string(1, wanted) + ".0.0";
  // Only a failure that is temporary in kind (a message that expired after
  // 4xx replies) keeps the class of its last reply; a success never carries
  // a failure's class, nor a failure a success's.
  if (status[0] == wanted || (kind == kDsnFailed && expired && status[0] == '4')) return status;
  // A failure for good after a reply that named a temporary status keeps
  // what the status says went wrong.
  if (kind == kDsnFailed && status[0] == '4') return WithClass(status, wanted);
  return std::string(1, wanted) + ".0.0";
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

std::string JoinDistinct(const std::vector<std::string>& texts) {
  std::vector<std::string> seen;
  std::string joined;
  for (const std::string& text : texts) {
    if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
    seen.push_back(text);
    joined += (joined.empty() ? "" : "; ") + text;
  }
  return joined;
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
