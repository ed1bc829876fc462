// CSMTPProtocol: replies and extensions, the envelope's commands and
// recipient replies, the dot-stuffed message text, and QUIT.
#include "gateway/smtp/smtp_protocol.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/core/clock.h"
#include "gateway/core/log.h"
#include "gateway/core/stats.h"
#include "gateway/core/strings.h"
#include "common/unique_fd.h"
#include "gateway/queue/envelope.h"
#include "gateway/queue/queue.h"
#include "gateway/smtp/reply_code.h"
#include "gateway/smtp/smtp_exceptions.h"

namespace {
constexpr size_t kBlock = 64 * 1024;
// A next hop's reply is held whole in memory: past these limits it is taken
// for a broken or hostile peer, not for a reply.
constexpr size_t kMaxReplyLines = 100;
constexpr size_t kMaxReplyBytes = 64 * 1024;

// The keyword of one EHLO reply line ("250-SIZE 1024" gives "SIZE") and the
// text behind it.
void SplitExtension(const std::string& line, std::string& keyword, std::string& parameter) {
  keyword.clear();
  parameter.clear();
  if (line.size() <= 4) return;
  const size_t start = 4;
  size_t end = start;
  while (end < line.size() && line[end] != ' ') ++end;
  keyword = line.substr(start, end - start);
  for (char& c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (end < line.size()) parameter = line.substr(end + 1);
}
}  // namespace

std::string DotStuff(const char* data, size_t length, bool& at_line_start, char& previous) {
  // Every byte goes out as at most two: a line end as CR LF, a dot that
  // starts a line as two dots.
  std::string out(2 * length, '\0');
  char* next = out.data();
  // A run of more than a few plain bytes goes out whole, up to the next CR,
  // LF or NUL. Where each of them stands is searched again only once passed,
  // so no byte is searched twice for the same one; a text dense with line
  // ends goes byte by byte.
  size_t cr = 0, lf = 0, nul = 0;
  bool run_start = true;
  for (size_t i = 0; i < length;) {
    const char c = data[i];
    if (c == '\r' || c == '\n') {
      // Every line end goes out as CR LF: a next hop that reads a bare CR
      // or LF as a line end must see the same lines, stuffed dots included.
      // An LF after a CR: that CR already went out as a whole line end.
      if (c == '\r' || previous != '\r') {
        *next++ = '\r';
        *next++ = '\n';
      }
      at_line_start = true;
      previous = c;
      run_start = true;
      ++i;
      continue;
    }
    if (c == '.' && at_line_start) *next++ = '.';
    at_line_start = false;
    if (run_start && c != '\0' && length - i > kNearBytes && !IsLineBreakOrNul(data[i + 1]) &&
        FindNearLineBreakOrNul(data + i, length - i) == kNearBytes) {
      const size_t from = i + kNearBytes;
      if (cr < from) cr = FindByteFrom(data, from, length, '\r');
      if (lf < from) lf = FindByteFrom(data, from, length, '\n');
      if (nul < from) nul = FindByteFrom(data, from, length, '\0');
      const size_t stop = std::min({cr, lf, nul});
      std::memcpy(next, data + i, stop - i);
      next += stop - i;
      previous = data[stop - 1];
      i = stop;
      continue;
    }
    // NUL bytes go out as "#".
    previous = c == '\0' ? '#' : c;
    *next++ = previous;
    run_start = c == '\0';
    ++i;
  }
  out.resize(static_cast<size_t>(next - out.data()));
  return out;
}

void CSMTPProtocol::Init(int read_timeout, int write_timeout, int greeting, int hello, int mail, int rcpt,
                         int data_initiation, int data_termination, int quit) {
  SetTimeouts(read_timeout, write_timeout);
  greeting_timeout_ = greeting;
  hello_timeout_ = hello;
  mail_timeout_ = mail;
  rcpt_timeout_ = rcpt;
  data_initiation_timeout_ = data_initiation;
  data_termination_timeout_ = data_termination;
  quit_timeout_ = quit;
}

void CSMTPProtocol::ReadReply(unsigned& code, int seconds, bool whole_wait) {
  last_reply_.clear();
  // The step's time-out bounds the whole reply: a peer that sends a byte
  // now and then must not hold the worker past it. No step time-out leaves
  // the socket's read time-out alone.
  const int64_t started = NowMonotonicMs();
  const int64_t deadline = seconds > 0 ? started + static_cast<int64_t>(seconds) * 1000 : 0;
  reply_wait_started_ms_.store(std::max<int64_t>(started, 1), std::memory_order_relaxed);
  struct WaitEnd {
    std::atomic<int64_t>& started;
    ~WaitEnd() { started.store(0, std::memory_order_relaxed); }
  } wait_end{reply_wait_started_ms_};
  for (size_t lines = 1;; ++lines) {
    const std::string line = whole_wait ? ReadLineWithin(false, deadline) : ReadLineBefore(false, deadline);
    // A line of the bare code ("250") is a valid reply line; anything
    // shorter, or a code that is not three digits, is not.
    if (!ReadReplyCode(line, code)) throw ESMTP500_3();
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-') throw ESMTP500_3();
    if (lines > kMaxReplyLines || last_reply_.size() + line.size() + 2 > kMaxReplyBytes) throw ESMTP500_3();
    last_reply_ += line;
    last_reply_ += "\r\n";
    if (line.size() < 4 || line[3] != '-') {
      envelope_answered_ = true;
      return;
    }
  }
}

void CSMTPProtocol::Command(const std::string& line, unsigned& code, int seconds) {
  code = 0;
  Send(line);
  ReadReply(code, seconds);
}

std::string CSMTPProtocol::ReplyText() const {
  std::string text = last_reply_;
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
  return text;
}

void CSMTPProtocol::FailFromReply(unsigned code) { FailFromReply(code, ReplyText()); }

void CSMTPProtocol::FailFatalFromReply() {
  peer_reply_ = true;
  throw ESMTPFatal(ReplyText());
}

void CSMTPProtocol::FailFromReply(unsigned code, const std::string& text) {
  peer_reply_ = true;
  if (code >= 400 && code < 500) throw ESMTPTemp(text);
  throw ESMTPFatal(text);
}

// Extensions are recognised by the keyword that starts a line of the reply
// (the first line is the peer's name and greeting), never by a text that
// merely occurs somewhere in it.
void CSMTPProtocol::ReadExtensions() {
  pipelining_ = eight_bit_mime_ = size_ = dsn_ = false;
  size_limit_ = 0;
  size_t start = last_reply_.find("\r\n");
  std::string keyword, parameter;
  while (start != std::string::npos && start + 2 < last_reply_.size()) {
    start += 2;
    const size_t end = last_reply_.find("\r\n", start);
    SplitExtension(last_reply_.substr(start, end - start), keyword, parameter);
    if (keyword == "PIPELINING") {
      pipelining_ = true;
    } else if (keyword == "8BITMIME") {
      eight_bit_mime_ = true;
    } else if (keyword == "DSN") {
      dsn_ = true;
    } else if (keyword == "SIZE") {
      size_ = true;
      unsigned long limit = 0;
      for (size_t i = 0; i < parameter.size() && IsAsciiDigit(parameter[i]) && limit <= 0xFFFFFFFFul; ++i) {
        limit = limit * 10 + static_cast<unsigned>(parameter[i] - '0');
      }
      size_limit_ = limit > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<unsigned>(limit);
    }
    start = end;
  }
}

void CSMTPProtocol::Open(CRemote* remote) {
  if (!remote) {
    peer_reply_ = false;
    throw ESMTPFatal("421 4.3.0 Connection error");
  }
  SetSockets(remote->GetReadSocket(), remote->GetWriteSocket());
  unsigned code = 0;
  ReadReply(code, greeting_timeout_);
  if (code != 220) FailFromReply(code);

  Command("EHLO " + GetHostName() + "\r\n", code, hello_timeout_);
  pipelining_ = false;
  if (code == 250) {
    ReadExtensions();
    return;
  }
  // Only 421 is temporary here; any other refusal of EHLO but 500 (command
  // unknown) ends the login for good.
  if (code == 421) FailFromReply(code);
  if (code != 500) FailFatalFromReply();

  Command("HELO " + GetHostName() + "\r\n", code, hello_timeout_);
  if (code != 250) FailFatalFromReply();
  pipelining_ = eight_bit_mime_ = size_ = dsn_ = false;
  size_limit_ = 0;
}

bool CSMTPProtocol::NoteRecipientReply(unsigned code, CRecipient& recipient) {
  recipient.result = 0;
  recipient.reply.clear();
  if (code >= 200 && code < 300) return true;
  // Only a 2xx reply takes the recipient. Any other code (a 1xx or 3xx that
  // has no meaning here, or no reply class at all) leaves it to be tried
  // again: counting it as delivered could lose the message for it.
  recipient.result = code >= 500 && code < 600 ? 2 : 1;
  recipient.reply = ReplyText();
  return false;
}

void CSMTPProtocol::SendEnvelope(CEnvelope* envelope) {
  envelope_answered_ = false;
  if (!envelope || envelope->GetRecipients().empty()) {
    peer_reply_ = false;
    LogMessage(kLogError, kLogChannelSystem, "%s", "RECEIVE: Invalid envelope.");
    throw ESMTPFatal("421 4.3.0 Invalid internal envelope");
  }
  // The data file is opened before the transaction starts: a missing file
  // then leaves the session usable instead of stranding the peer in DATA,
  // and a damaged one is set aside before any limit of the peer could
  // return it to its sender.
  const UniqueFd data = OpenMessageData(*envelope);
  if (size_limit_ != 0 && envelope->GetSize() > size_limit_) {
    peer_reply_ = false;
    PostStatEvent(StatId::kSendingsFailed, 1);
    PostStatEvent(StatId::kSendingsFailedForSize, 1);
    throw ESMTPFatal(
        FormatString("554 5.3.4 Message too big. Message size is %lu, maximal message size for the remote host is %lu",
                     static_cast<unsigned long>(envelope->GetSize()), static_cast<unsigned long>(size_limit_)));
  }
  if (!eight_bit_mime_ && envelope->Is8BitMime()) {
    peer_reply_ = false;
    PostStatEvent(StatId::kSendingsFailed, 1);
    PostStatEvent(StatId::kSendingsFailedFor8BitMime, 1);
    throw ESMTPFatal("554 5.3.3 Remote host does not support 8BITMIME encoding");
  }

  auto& recipients = envelope->GetRecipients();
  const std::string mail = "MAIL FROM:" + envelope->BuildMailFromParams(size_, eight_bit_mime_, dsn_) + "\r\n";
  auto rcpt = [&](const CRecipient& r) { return "RCPT TO:" + (dsn_ ? r.rcpt_argument : r.bracketed) + "\r\n"; };

  unsigned code = 0;
  size_t accepted = 0;
  if (pipelining_) {
    // MAIL FROM and every RCPT TO go in one write. DATA follows only after
    // their replies: it is never sent when no recipient was accepted.
    std::string batch = mail;
    for (const auto& r : recipients) batch += rcpt(r);
    Send(batch);
    ReadReply(code, mail_timeout_);
    if (code != 250) {
      const unsigned mail_code = code;
      const std::string mail_text = ReplyText();
      for (size_t i = 0; i < recipients.size(); ++i) ReadReply(code, rcpt_timeout_);
      FailFromReply(mail_code, mail_text);
    }
    for (auto& r : recipients) {
      ReadReply(code, rcpt_timeout_);
      if (NoteRecipientReply(code, r)) ++accepted;
    }
  } else {
    Command(mail, code, mail_timeout_);
    if (code != 250) FailFromReply(code);
    for (auto& r : recipients) {
      Command(rcpt(r), code, rcpt_timeout_);
      if (NoteRecipientReply(code, r)) ++accepted;
    }
  }

  if (accepted == 0) {
    // Every recipient was refused: the transaction is dropped, and each
    // recipient's own result decides what becomes of it.
    Command("RSET\r\n", code, mail_timeout_);
    peer_reply_ = false;
    throw ESMTPMixed("421 4.4.0 One or more recipients are invalid");
  }

  Command("DATA\r\n", code, data_initiation_timeout_);
  if (code != 354) FailFromReply(code);

  SendMessageText(data.get());
  // The next hop has the message now; it may take minutes to check it
  // before it answers (RFC 5321 allows 10). A wait cut short by the read
  // time-out would leave it delivered there and tried again here: a copy
  // at every attempt.
  ReadReply(code, data_termination_timeout_, true);
  if (code != 250) FailFromReply(code);

  if (accepted != recipients.size()) {
    peer_reply_ = false;
    throw ESMTPMixed("421 4.4.0 One or more recipients are invalid");
  }
}

UniqueFd CSMTPProtocol::OpenMessageData(const CEnvelope& envelope) {
  peer_reply_ = false;
  if (!GetQueue()) {
    LogMessage(kLogError, kLogChannelSystem, "%s", "RECEIVE: Queue problem.");
    throw ESMTPFatal("421 4.3.0 Internal MTA error: queue problem");
  }
  std::string damage;
  UniqueFd data = GetQueue()->OpenDataFile(envelope, damage);
  if (data.ok()) return data;
  if (!damage.empty()) throw EDamagedData(damage);
  // Out of descriptors, a permission, a failing disk: the message waits and
  // is tried again.
  LogMessage(kLogError, kLogChannelSystem, "%s", "RECEIVE: Cannot open queue data file.");
  throw ESMTPTemp("421 4.3.0 Internal MTA error: cannot open data file");
}

// A failure here must never be followed by the final dot: the peer would
// take a truncated message as complete. It leaves as ESockErr, so that the
// worker drops the connection (which aborts the transaction at the peer)
// instead of sending QUIT into the message text.
//
// The text goes out in large pieces and the final dot with the last one: a
// dot sent on its own behind unacknowledged text waits for the peer's
// delayed acknowledgement, tens of milliseconds a message.
void CSMTPProtocol::SendMessageText(int fd) {
  bool at_line_start = true;
  char previous = '\0';
  std::vector<char> block(kBlock);
  std::string out;
  try {
    for (;;) {
      const ssize_t n = read(fd, block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        peer_reply_ = false;
        LogMessage(kLogError, kLogChannelSystem, "%s", "RECEIVE: Cannot read queue data file.");
        throw ESockErr("421 4.3.0 Internal MTA error: cannot read data file");
      }
      if (n == 0) break;
      out += DotStuff(block.data(), static_cast<size_t>(n), at_line_start, previous);
      if (out.size() >= kBlock) {
        Send(out);
        out.clear();
      }
    }
    // The text gets a line end of its own when it lacks one.
    out += at_line_start ? ".\r\n" : "\r\n.\r\n";
    Send(out);
  } catch (const ESockErr&) {
    throw;
  } catch (const ESMTPException& e) {
    throw ESockErr(e.Text());
  }
}

void CSMTPProtocol::Quit() {
  unsigned code = 0;
  Command("QUIT\r\n", code, quit_timeout_);
  if (code != 221) FailFromReply(code);
}
