// DATA: the message of the open transaction goes into a new data file of the
// queue, its header block is checked and completed, the limits are applied
// and the envelope is stored in esToCheck for the anti-virus step.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "gateway/core/strings.h"
#include "common/file_writer.h"
#include "gateway/queue/durable_file.h"
#include "gateway/mime/mail_date.h"
#include "gateway/mime/mime_header.h"
#include "gateway/mime/part_header_lines.h"
#include "gateway/queue/queue.h"
#include "gateway/compose/message_copy.h"
#include "gateway/smtp/smtp_server.h"

namespace {

// The header block is held in memory until its end; past this size the
// message is refused rather than held.
constexpr size_t kMaxHeaderBlock = 256 * 1024;

// The log line of a 451 that the queue's disk caused (full, read-only,
// gone): the operator learns why mail is refused.
void LogQueueFailure(const char* what, const std::string& path, int error) {
  LogMessage(kLogError, kLogChannelSystem, "RECEIVE: %s %s: %s.", what, path.c_str(),
             ErrnoText(error != 0 ? error : EIO).c_str());
}

// A field is known by its whole name: "Received-SPF" is no hop and "Topic"
// no To field.
bool IsField(std::string_view name, const char* field) {
  return name.size() == std::char_traits<char>::length(field) && strncasecmp(name.data(), field, name.size()) == 0;
}

// The value kept in the envelope and logged; the header line itself is
// stored as it came.
std::string MessageIdValue(const std::string& line) {
  const size_t start = HeaderFieldColon(line) + 1;
  if (line.size() <= start) return {};
  std::string value = line.substr(start);
  const size_t first = value.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  value = value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1);
  for (char& c : value) {
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  }
  return value;
}

// A Message-ID as log lines show it, between "<" and ">" of their own.
std::string LoggedMessageId(const std::string& message_id) {
  if (message_id.empty() || (message_id.front() != '<' && message_id.back() != '>')) return message_id;
  return message_id.size() >= 2 ? message_id.substr(1, message_id.size() - 2) : std::string();
}

}  // namespace

bool IsValidHeaderLine(const std::string& line, bool& seen_field) {
  if (line.empty()) return false;
  if (line[0] == ' ' || line[0] == '\t') return seen_field;
  seen_field = true;
  return HeaderFieldColon(line) != std::string::npos;
}

// The locals of one DATA command.
class CSMTPServer::Reception {
 public:
  explicit Reception(FileWriter& file) : file_(file) {}

  void Write(const std::string& text) {
    if (closed_ || discarding || text.empty()) return;
    file_.Write(text);
    written_ += text.size();
  }
  // The bytes of the data file: what the envelope records as the message's
  // size, which delivery checks the file against.
  uint64_t Written() const { return written_; }
  // True when every byte reached the file; later calls repeat the answer.
  bool Close() {
    if (!std::exchange(closed_, true)) {
      // The 250 reply promises the message is on disk, not in a cache: the
      // queue's first store flushes the file before its envelope counts.
      // Its writeback starts now, to reach the disk with the envelope's.
      file_.StartWriteback();
      file_.Close();
    }
    return file_.Error() == 0;
  }
  // The errno of the first failure (0: none), for the log line of the 451.
  int Error() const { return file_.Error(); }

  // Applies the field table to one field (its lines); false for an empty
  // Message-ID, which goes unless the message is signed.
  bool NoteField(const std::string& line) {
    const std::string_view name = HeaderFieldName(line);
    if (IsField(name, "Received") || IsField(name, "Delivered-To")) {
      ++hops;
    } else if (IsField(name, "Message-ID")) {
      std::string value = MessageIdValue(line);
      if (value.empty()) return false;
      msgid_seen = true;
      message_id = std::move(value);
    } else if (IsField(name, "From")) {
      from_seen = true;
    } else if (IsField(name, "To")) {
      to_seen = true;
    } else if (IsField(name, "Date")) {
      date_seen = true;
    } else if (IsField(name, "DKIM-Signature")) {
      dkim_signed = true;
    }
    return true;
  }

  // A field is taken whole, with its continuation lines, before the field
  // table applies: a Message-ID's value may stand on the next line.
  void HoldHeaderLine(const std::string& line) {
    if (discarding) return;
    if (line[0] != ' ' && line[0] != '\t') EndField();
    field_ += line;
    if (header_lines.size() + field_.size() > kMaxHeaderBlock) {
      header_too_big = true;
      StopKeeping();
    }
  }

  // The field being read is complete: it counts and is kept.
  void EndField() {
    if (field_.empty()) return;
    if (!NoteField(field_)) empty_message_ids_.emplace_back(header_lines.size(), field_.size());
    header_lines += field_;
    field_.clear();
  }

  // The fields as they go on, once the header has ended: an empty
  // Message-ID is replaced by one of the gateway's (it names no message,
  // and the log and the envelope need a name), except in a signed message,
  // whose signature may cover that field as it came: a signed message
  // keeps every field it came with.
  std::string TakeHeaderLines() {
    std::string lines = std::move(header_lines);
    header_lines.clear();
    if (!dkim_signed) {
      for (auto it = empty_message_ids_.rbegin(); it != empty_message_ids_.rend(); ++it) {
        lines.erase(it->first, it->second);
      }
    }
    empty_message_ids_.clear();
    return lines;
  }

  // Past a limit nothing more is kept: the message will be refused once
  // its end has been read.
  void StopKeeping() {
    discarding = true;
    std::string().swap(header_lines);
    std::string().swap(field_);
    empty_message_ids_.clear();
  }

  bool header_mode = true;
  bool first_line = true;
  PartHeaderLines part_header;  // which body lines readers take for a part's header
  bool seen_field = false;
  bool msgid_seen = false;
  bool date_seen = false;
  bool from_seen = false;
  bool to_seen = false;
  // A signature may cover fields the message lacks (a signer that
  // oversigns To signs its absence): nothing but Received is added.
  bool dkim_signed = false;
  std::string message_id;
  std::string fixed_fields;  // the fields added, logged when the message is queued
  unsigned hops = 0;
  std::string header_lines;
  bool discarding = false;
  bool header_too_big = false;

 private:
  FileWriter& file_;
  bool closed_ = false;
  uint64_t written_ = 0;
  std::string field_;  // the field being read, its continuation lines included
  // Where the empty Message-ID fields stand in header_lines (offset, size).
  std::vector<std::pair<size_t, size_t>> empty_message_ids_;
};

namespace {

// The data ends only at CR LF "." CR LF. A line end made of a bare LF does
// not count on either side of the dot, nor does "." followed by several CRs
// (which read as one line end): otherwise a message could carry "<LF>.<LF>",
// "<LF>.<CR><LF>" or "." CR CR LF past this gateway to a next hop that reads
// it as the end of the data and the rest as commands.
bool IsEndOfData(const std::string& line, bool at_line_start, bool ended_crlf) {
  return at_line_start && ended_crlf && line == ".\r\n";
}

// The client's greeting name as the Received header carries it: control
// characters become "?", and the name is cut so that the header's first line
// stays within the 998 characters a next hop accepts.
std::string ReceivedFromName(const std::string& name, size_t room) {
  std::string out = name.substr(0, room);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) c = '?';
  }
  return out;
}

}  // namespace

void CSMTPServer::MakeReceivedHeader(std::ostream& out) {
  constexpr size_t kMaxHeaderLine = 998;
  const std::string head = "Received: from ";
  const std::string tail = " (" + client_address_ + ")";
  const size_t room = kMaxHeaderLine > head.size() + tail.size() ? kMaxHeaderLine - head.size() - tail.size() : 0;
  out << head << ReceivedFromName(helo_name_, room) << tail << "\r\n\tby " << GetHostName() << " with "
      << (esmtp_ ? "ESMTP" : "SMTP") << " id " << (envelope_ ? envelope_->GetId() : std::string()) << ";\r\n\t"
      << CLocalTime().FormatMailDate() << "\r\n";
}

std::string CSMTPServer::FixEnvelopeHeaders(bool msgid_seen, bool date_seen, bool from_seen, bool to_seen,
                                            std::ostream& out, std::string& message_id) {
  std::string fixed;
  const auto note = [&fixed](const char* name) {
    if (!fixed.empty()) fixed += ",";
    fixed += name;
  };
  const std::string id = envelope_ ? envelope_->GetId() : std::string();
  if (!msgid_seen) {
    message_id = "<" + id + "@" + GetHostName() + ">";
    out << "Message-ID: " << message_id << "\r\n";
    note("msgid");
  }
  if (!date_seen) {
    out << "Date: " << CLocalTime().FormatMailDate() << "\r\n";
    note("date");
  }
  if (!from_seen && envelope_) {
    const std::string sender = envelope_->GetSender();
    if (!sender.empty() && sender != "<>") {
      out << "From: <" << sender << ">\r\n";
      note("from");
    }
  }
  if (!to_seen) {
    // Listing the envelope recipients would disclose the Bcc recipients.
    out << "To: undisclosed-recipients:;\r\n";
    note("to");
  }
  return fixed;
}

void CSMTPServer::OnData(const std::string&) {
  if (refuse_mode_ != 0) {
    penalty_.Hit(CSMTPPenalty::kFailed);
    throw ESMTPError_badseq();
  }
  CheckSequence(kStateMail);
  CQueue* queue = GetQueue();
  if (rcpt_count_ == 0 || !queue || !envelope_) {
    penalty_.Hit(CSMTPPenalty::kFailed);
    throw ESMTPError_badseq();
  }

  QueueDataWriter data = queue->NewDataWriter();
  if (!data.ok()) {
    if (data.name().empty()) {
      LogMessage(kLogError, kLogChannelSystem, "%s", "RECEIVE: Cannot get queue data file name.");
    } else {
      LogQueueFailure("Cannot open queue data file", data.path(), errno);
    }
    throw ESMTPError(451, "4.3.1", kProcessingError);
  }
  Reception reception(data.file());
  // From here the envelope owns the file: dropping it removes the data.
  data.CommitTo(*envelope_);

  Send("354 Start mail input; end with <CRLF>.<CRLF>\r\n");
  message_bytes_ = 0;
  timers_.Activate(kTimerData);

  const auto abandon = [&] {
    reception.Close();
    DropEnvelope();
    PostStatEvent(StatId::kReceivingsRefused, 1);
  };
  try {
    ReceiveLines(reception);
    if (reception.header_mode) EndOfDataInHeaderMode(reception);
  } catch (const ESMTPDrop&) {
    throw;
  } catch (const ESockErr&) {
    // The client went away (end of file or a reset, seen as soon as it
    // comes): nothing of the message is kept.
    LogMessage(kLogNotice, kLogChannelSession, "%s: RECEIVE: Connection lost during DATA, message not accepted.",
               envelope_->GetId().c_str());
    abandon();
    throw;
  } catch (const ESMTP500& e) {
    // A bad line: the rest of the message is read and thrown away, so that
    // none of it is taken for a command.
    LogRefusal(e);
    refusal_logged_ = true;
    abandon();
    SkipToEndOfData();
    throw;
  } catch (...) {
    abandon();
    throw;
  }
  StoreMessage(reception);
}

void CSMTPServer::ReceiveLines(Reception& reception) {
  // The DATA command's own line end precedes the first line.
  bool first = true;
  for (;;) {
    if (IsAborted()) throw EProtoBreak();
    std::string line = ReadLine(true);
    const bool at_start = first || !LastLineStartedAfterBare();
    first = false;
    if (IsEndOfData(line, at_start, LastLineEndedCRLF())) return;
    // A line that begins with a dot and has more characters lost a stuffed
    // dot, in the header as in the body (the next hop unstuffs every line);
    // a lone "." line (ended by a bare LF or several CRs, so not the end of
    // the data) is text.
    if (line[0] == '.' && line != ".\r\n") line.erase(0, 1);
    // The message is stored with CR LF line ends only, so that the analysis,
    // the copies and the next hop read the same lines whatever each of them
    // takes a bare CR for. CRs right before the CR LF belong to its line end
    // (ReadLine leaves them out): "CR CR LF" is a line end that a conversion
    // of line ends doubled, in the header as in a part's header, which
    // reception cannot tell from the body.
    if (reception.header_mode && ReceiveHeaderLine(reception, line)) continue;
    ReceiveBodyLine(reception, line);
  }
}

void CSMTPServer::ReceiveBodyLine(Reception& reception, const std::string& line) {
  const size_t line_end = line.size() - 2;  // ReadLine ends every line in CR LF
  // In a part's header a CR inside a line is a blank, as in the message's
  // header ("Content-Type: application/pdf;<CR>name=a.pdf" stays one field);
  // elsewhere in the body it ends a line.
  if (line.find('\r') >= line_end) {
    reception.part_header.Next(std::string_view(line).substr(0, line_end));
    StoreLine(reception, line);
    return;
  }
  std::string blanked = line;
  std::replace(blanked.begin(), blanked.begin() + static_cast<std::ptrdiff_t>(line_end), '\r', ' ');
  if (reception.part_header.Next(std::string_view(blanked).substr(0, line_end))) {
    StoreLine(reception, blanked);
    return;
  }
  for (size_t start = 0;;) {
    const size_t cr = line.find('\r', start);
    if (cr >= line_end) {
      if (start == 0) {
        StoreLine(reception, line);
      } else {
        StoreLine(reception, line.substr(start));
      }
      return;
    }
    StoreLine(reception, line.substr(start, cr - start) + "\r\n");
    start = cr + 1;
  }
}

void CSMTPServer::StoreLine(Reception& reception, const std::string& line) {
  CountBytes(reception, line.size());
  reception.Write(line);
}

bool CSMTPServer::ReceiveHeaderLine(Reception& reception, const std::string& line) {
  // In the header a CR inside a line is a blank, as Postfix takes it: a
  // field goes on behind it ("Subject: quarterly<CR>report"), where a line
  // end would cut the header short and move its other fields to the body.
  std::string header_line = line;
  std::replace(header_line.begin(), header_line.end() - 2, '\r', ' ');
  if (header_line != "\r\n" && ReceiveField(reception, header_line)) {
    CountBytes(reception, header_line.size());
    return true;
  }
  // The header ends at the empty line or, as mail readers end it, at the
  // first line that cannot be a field: the fields before it stay the
  // header, and an empty line is put before that line, so that every
  // reader and the check take it and the rest for the body.
  EndHeaderBlock(reception);
  reception.header_mode = false;
  if (header_line == "\r\n") {
    StoreLine(reception, header_line);
    return true;
  }
  reception.Write("\r\n");
  return false;
}

bool CSMTPServer::ReceiveField(Reception& reception, const std::string& line) {
  // An mbox separator ("From sender date") that mail exported from a mail
  // store begins with is no part of the message: it leaves the header,
  // which it would otherwise end (and it names no From field).
  const bool first = std::exchange(reception.first_line, false);
  if (first && line.starts_with("From ") && HeaderFieldColon(line) == std::string::npos) return true;
  // A field with blanks before its colon (RFC 5322's obsolete form) is
  // kept with them taken out: some readers would end the header there and
  // read the rest, this header's fields included, as the body, so the
  // message would not read the same to every reader (and to the check).
  const std::string field = WithoutBlanksBeforeColon(line);
  if (!IsValidHeaderLine(field, reception.seen_field)) return false;
  reception.HoldHeaderLine(field);
  return true;
}

void CSMTPServer::CountBytes(Reception& reception, size_t bytes) {
  message_bytes_ += bytes;
  const uint64_t message_limit = static_cast<uint64_t>(message_size_kb_) * 1024;
  const uint64_t session_limit = static_cast<uint64_t>(session_size_kb_) * 1024;
  const bool over = (message_limit != 0 && message_bytes_ > message_limit) ||
                    (session_limit != 0 && session_bytes_ + message_bytes_ > session_limit);
  if (over && !reception.discarding) reception.StopKeeping();
}

void CSMTPServer::WriteHeaderBlock(Reception& reception) {
  if (reception.discarding) return;
  std::ostringstream out;
  if (prepend_received_) MakeReceivedHeader(out);
  out << reception.TakeHeaderLines();
  if (!reception.dkim_signed) {
    reception.fixed_fields = FixEnvelopeHeaders(reception.msgid_seen, reception.date_seen, reception.from_seen,
                                                reception.to_seen, out, reception.message_id);
  }
  reception.Write(out.str());
}

void CSMTPServer::EndHeaderBlock(Reception& reception) {
  reception.EndField();
  if (keep_malformed_) {
    WriteHeaderBlock(reception);
    return;
  }
  // Past a limit the fields are no longer read: the message is refused
  // once its end has come, not dropped with a 250.
  if (reception.discarding) return;
  if (reception.msgid_seen && reception.date_seen && reception.from_seen) {
    reception.Write(reception.TakeHeaderLines());
    return;
  }
  std::string missing;
  for (const auto& [seen, name] : {std::pair{reception.msgid_seen, "Message-ID"},
                                   std::pair{reception.date_seen, "Date"}, std::pair{reception.from_seen, "From"}}) {
    if (!seen) missing += std::string(missing.empty() ? "" : ", ") + name;
  }
  DropMalformed(reception, "Drop malformed envelope", "missing header fields: " + missing);
  SkipToEndOfData();
  throw ESMTPDrop();
}

void CSMTPServer::EndOfDataInHeaderMode(Reception& reception) {
  reception.EndField();
  if (keep_malformed_ || reception.discarding) {
    WriteHeaderBlock(reception);
    return;
  }
  DropMalformed(reception, "Drop malformed message", "the data ended in the header, with no empty line after it");
  throw ESMTPDrop();
}

void CSMTPServer::DropMalformed(Reception& reception, const char* what, const std::string& why) {
  // The message is named as the RECEIVED line of a kept one names it, so
  // that a sender asking after it can be told why it did not come.
  const std::string message_id = reception.msgid_seen ? "<" + LoggedMessageId(reception.message_id) + ">" : "none";
  LogMessage(kLogError, kLogChannelSession,
             "%s: RECEIVED, %s, client %s, %s, message-id=%s: %s (DropMalformedMail=yes).", envelope_->GetId().c_str(),
             what, ClientText().c_str(), EnvelopeText().c_str(), message_id.c_str(), why.c_str());
  PostStatEvent(StatId::kMalformedMessages, 1);
  reception.Close();
}

void CSMTPServer::SkipToEndOfData() {
  for (;;) {
    if (IsAborted()) throw EProtoBreak();
    std::string line;
    try {
      line = ReadLine(true);
    } catch (const ESMTP500&) {
      // Only the bad line is lost; the next read starts behind it.
      continue;
    }
    if (IsEndOfData(line, !LastLineStartedAfterBare(), LastLineEndedCRLF())) return;
  }
}

void CSMTPServer::RefuseMessage(StatId event, int code, const char* status, const char* text, const std::string& why) {
  LogRefusal(ESMTPError(code, status, text), why);
  refusal_logged_ = true;
  DropEnvelope();
  PostStatEvent(StatId::kReceivingsRefused, 1);
  PostStatEvent(event, 1);
  throw ESMTPError(code, status, text);
}

void CSMTPServer::StoreMessage(Reception& reception) {
  CQueue* queue = GetQueue();
  // The size of the stored message, with the Received line and the fields
  // added; the limits are checked against what the client sent.
  const auto size =
      static_cast<uint32_t>(std::min<uint64_t>(reception.Written(), std::numeric_limits<uint32_t>::max()));
  envelope_->SetSize(size);
  envelope_->SetClientAddress(client_address_);
  envelope_->SetMessageId(reception.message_id);

  if (!reception.Close()) {
    std::string data_path;
    queue->GetDataFilePath(*envelope_, data_path);
    LogQueueFailure("Cannot write queue data file", data_path, reception.Error());
    DropEnvelope();
    PostStatEvent(StatId::kReceivingsRefused, 1);
    throw ESMTPError(451, "4.3.1", kProcessingError);
  }
  session_bytes_ += message_bytes_;
  if (message_size_kb_ != 0 && message_bytes_ > static_cast<uint64_t>(message_size_kb_) * 1024) {
    RefuseMessage(StatId::kRefusedForMessageSize, 552, "5.2.3", kStorageExceeded,
                  "the message is over MaximalIncomingMessageSize=" + std::to_string(message_size_kb_) + " KB");
  }
  if (reception.header_too_big) {
    RefuseMessage(StatId::kRefusedForMessageSize, 552, "5.3.4", kStorageExceeded,
                  "the header is over " + std::to_string(kMaxHeaderBlock / 1024) + " KB");
  }
  if (session_size_kb_ != 0 && session_bytes_ > static_cast<uint64_t>(session_size_kb_) * 1024) {
    RefuseMessage(StatId::kRefusedForSessionSize, 451, "4.7.0", kProcessingError,
                  "the session is over MaximalIncomingSessionSize=" + std::to_string(session_size_kb_) + " KB");
  }
  if (max_hops_ != 0 && reception.hops > max_hops_) {
    RefuseMessage(StatId::kRefusedForHops, 554, "5.4.6", "Transaction failed",
                  "too many hops: " + std::to_string(reception.hops) +
                      " Received and Delivered-To fields, more than MaximalIncomingHops=" + std::to_string(max_hops_));
  }

  // The archive copy is made while the data file is surely there: once the
  // envelope is in esToCheck the anti-virus step may change or remove it.
  std::string archive_copy;
  std::string data_path;
  if (!incoming_archive_.empty() && queue->GetDataFilePath(*envelope_, data_path)) {
    message_copy_t copy;
    copy.kind = kCopyIncomingArchive;
    copy.data_file = data_path;
    copy.folder = incoming_archive_;
    copy.id = envelope_->GetId();
    copy.sender = envelope_->GetSender();
    copy.recipients = envelope_->GetRecipientAddresses();
    if (WriteMessageCopy(copy)) archive_copy = MessageCopyPath(copy);
  }

  if (!queue->Store(*envelope_, esToCheck)) {
    const int error = errno;
    std::string env_path;
    queue->GetEnvelopePath(envelope_.get(), env_path);
    LogQueueFailure("Cannot store queue envelope file", env_path, error);
    if (!archive_copy.empty()) unlink(archive_copy.c_str());
    DropEnvelope();
    PostStatEvent(StatId::kReceivingsRefused, 1);
    throw ESMTPError(451, "4.3.1", kProcessingError);
  }

  if (!reception.fixed_fields.empty()) {
    LogMessage(kLogNotice, kLogChannelSession, "%s: RECEIVED, Fix envelope fields=\"%s\"", envelope_->GetId().c_str(),
               reception.fixed_fields.c_str());
  }
  std::string flags = esmtp_ ? "E" : "";
  const char ret = envelope_->GetRet();
  if (ret == '1' || ret == '2') flags += "D";
  const std::string logged_id = LoggedMessageId(envelope_->GetMessageId());
  LogMessage(kLogMessage, kLogChannelSession,
             "%s: RECEIVED, from=<%s>, nrcpt=%d, size=%d, client=[%s], helo=<%s>, message-id=<%s> flags=\"%s\"",
             envelope_->GetId().c_str(), envelope_->GetSender().c_str(),
             static_cast<int>(envelope_->GetRecipients().size()), static_cast<int>(std::min<uint32_t>(size, INT32_MAX)),
             client_address_.c_str(), helo_name_.c_str(), logged_id.c_str(), flags.c_str());
  PostStatEvent(StatId::kReceivedMessages, 1);
  PostStatEvent(StatId::kReceivedBytes, static_cast<int>(std::min<uint32_t>(size, INT32_MAX)));
  PostStatEvent(StatId::kReceivedRecipients, static_cast<int>(rcpt_count_));

  envelope_.reset();
  for (int timer = kTimerGreeted; timer <= kTimerData; ++timer) timers_.GetTimer(timer)->Reset();
  ReplyOK();
  timers_.Activate(kTimerAfterMessage);
  state_ = kStateGreeted;
  penalty_.Hit(CSMTPPenalty::kMessage);
}
