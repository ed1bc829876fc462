// The envelope file: one tagged line per field, a tolerant reader.
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>

#include "gateway/core/strings.h"
#include "gateway/queue/durable_file.h"
#include "gateway/queue/envelope.h"
#include "gateway/queue/queue_id.h"

namespace {
// A value must never end its line early: a next hop's multi-line reply or a
// crafted parameter could otherwise add a recipient line or point the
// envelope at another data file.
void AppendLine(std::string& text, char tag, std::string_view value) {
  text += tag;
  text += ReplaceLineBreaks(value);
  text += '\n';
}

void AppendLine(std::string& text, char tag, char value) { AppendLine(text, tag, std::string_view(&value, 1)); }

// A field of an owed report's line: no blank, line end or control byte is
// left in it (each such byte, and "%", is "%" and two hex digits), so the
// fields stay apart and the line whole whatever a next hop replied.
std::string EscapeField(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > ' ' && byte < 0x7f && c != '%') {
      escaped += c;
      continue;
    }
    escaped += '%';
    escaped += kHex[byte >> 4];
    escaped += kHex[byte & 0xf];
  }
  return escaped;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> UnescapeField(std::string_view value) {
  std::string text;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      text += value[i];
      continue;
    }
    const int high = i + 2 < value.size() ? HexDigit(value[i + 1]) : -1;
    const int low = high >= 0 ? HexDigit(value[i + 2]) : -1;
    if (low < 0) return std::nullopt;
    text += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return text;
}

// An owed report: its kind, then the address, ORCPT, status, remote host and
// diagnostic, escaped and apart by one blank each.
std::string OwedReportLine(const dsn_recipient_t& report) {
  std::string line = std::to_string(report.kind);
  for (const std::string* field :
       {&report.address, &report.orcpt, &report.status, &report.remote_host, &report.diagnostic}) {
    line += ' ';
    line += EscapeField(*field);
  }
  return line;
}

// The owed report of a line, or null with `why` saying what is wrong with it.
std::optional<dsn_recipient_t> ParseOwedReport(std::string_view line, const char*& why) {
  dsn_recipient_t report;
  if (line.empty() || line.size() == 1) {
    why = line.empty() || line[0] == '0' + kDsnFailed || line[0] == '0' + kDsnRelayed ? "cut short" : "unknown kind";
    return std::nullopt;
  }
  if (line[1] != ' ' || (line[0] != '0' + kDsnFailed && line[0] != '0' + kDsnRelayed)) {
    why = "unknown kind";
    return std::nullopt;
  }
  report.kind = line[0] - '0';
  line.remove_prefix(2);
  std::string* fields[] = {&report.address, &report.orcpt, &report.status, &report.remote_host, &report.diagnostic};
  for (size_t i = 0; i < std::size(fields); ++i) {
    const size_t end = i + 1 < std::size(fields) ? line.find(' ') : line.size();
    if (end == std::string_view::npos) {
      why = "cut short";
      return std::nullopt;
    }
    const std::optional<std::string> value = UnescapeField(line.substr(0, end));
    if (!value) {
      why = "broken escape";
      return std::nullopt;
    }
    *fields[i] = *value;
    line.remove_prefix(std::min(end + 1, line.size()));
  }
  if (report.address.empty()) {
    why = "no address";
    return std::nullopt;
  }
  return report;
}

// A line as the log shows it: at most a few hundred bytes, each byte that is
// no printable ASCII escaped as the owed-report fields escape them ("%" is
// shown as it stands, as the line holds it).
std::string LoggedLine(std::string_view line) {
  constexpr size_t kShown = 200;
  std::string shown;
  for (const char c : line.substr(0, kShown)) {
    const auto byte = static_cast<unsigned char>(c);
    shown += byte >= ' ' && byte < 0x7f ? std::string(1, c) : EscapeField(std::string_view(&c, 1));
  }
  return line.size() > kShown ? shown + "..." : shown;
}

// Like strtol with base 10 (blanks and a sign accepted, stops at the first
// non-digit, no digits gives 0), saturating at the 64-bit range.
int64_t ParseDecimal(std::string_view value) {
  const std::string copy(value);
  return std::strtoll(copy.c_str(), nullptr, 10);
}

// The value of the first blank-separated word of `rest` that starts with
// `name` (lower case, "=" included), compared without regard to case. A
// match inside another parameter's value does not count.
std::optional<std::string_view> ParamValue(std::string_view rest, std::string_view name) {
  while (!rest.empty()) {
    const size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const std::string_view word = rest.substr(0, rest.find(' '));
    rest.remove_prefix(word.size());
    if (word.size() >= name.size() && ToLowerString(word.substr(0, name.size())) == name) {
      return word.substr(name.size());
    }
  }
  return std::nullopt;
}
}  // namespace

std::string CEnvelope::FileText() const {
  std::string text;
  AppendLine(text, 'N', state_);
  AppendLine(text, 'I', id_);
  AppendLine(text, 'A', ret_);
  AppendLine(text, 'D', envid_);
  AppendLine(text, 'F', data_file_);
  AppendLine(text, 'Z', std::to_string(size_));
  AppendLine(text, 'B', eight_bit_mime_ ? "1" : "0");
  AppendLine(text, 'Y', delay_notice_sent_ ? "1" : "0");
  AppendLine(text, 'S', sender_);
  AppendLine(text, 'T', std::to_string(first_attempt_));
  AppendLine(text, 'L', std::to_string(last_attempt_));
  AppendLine(text, 'X', std::to_string(next_attempt_));
  AppendLine(text, 'M', last_diagnostic_);
  AppendLine(text, 'C', message_id_);
  AppendLine(text, 'K', client_address_);
  // Only while set: the files of every other envelope stay as they were.
  if (notifications_queued_) AppendLine(text, 'W', "1");
  for (const auto& r : recipients_) AppendLine(text, 'R', r.rcpt_argument);
  for (const auto& report : owed_reports_) AppendLine(text, 'E', OwedReportLine(report));
  return text;
}

bool CEnvelope::WriteFile(const std::string& path) {
  const std::string text = FileText();
  if (!WriteFileDurably(path, text)) return false;
  MarkStored();
  NoteStoredText(text);
  return true;
}

std::string_view AfterStateLine(std::string_view text) {
  const size_t end = text.find('\n');
  return end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
}

void CEnvelope::NoteStoredText(std::string_view file_text) { stored_text_ = AfterStateLine(file_text); }

void CEnvelope::ApplyLine(std::string_view line) {
  if (line.empty() || line[0] < 'A' || line[0] > 'Z') return;
  const std::string_view value = line.substr(1);
  const char first = value.empty() ? '\0' : value[0];
  switch (line[0]) {
    case 'N':
      state_ = first;
      break;
    case 'A':
      ret_ = first;
      break;
    case 'B':
      eight_bit_mime_ = first == '1';
      break;
    case 'Y':
      delay_notice_sent_ = first == '1';
      break;
    case 'W':
      notifications_queued_ = first == '1';
      break;
    case 'T':
      first_attempt_ = ParseDecimal(value);
      break;
    case 'L':
      last_attempt_ = ParseDecimal(value);
      break;
    case 'X':
      next_attempt_ = ParseDecimal(value);
      break;
    case 'Z': {
      const int64_t size = ParseDecimal(value);
      size_ = (size < 0 || size > std::numeric_limits<uint32_t>::max()) ? 0 : static_cast<uint32_t>(size);
      break;
    }
    case 'I':
      id_ = value;
      break;
    case 'S':
      sender_ = value;
      break;
    case 'D':
      envid_ = value;
      break;
    case 'F':
      data_file_ = value;
      break;
    case 'M':
      last_diagnostic_ = value;
      break;
    case 'C':
      message_id_ = value;
      break;
    case 'K':
      client_address_ = value;
      break;
    case 'R':
      ParseRecipientLine(value);
      break;
    case 'E': {
      // The queue writes only lines it can read back: one it cannot was
      // damaged, and the report it owed cannot be made from it.
      const char* why = nullptr;
      if (auto report = ParseOwedReport(value, why)) {
        owed_reports_.push_back(std::move(*report));
      } else if (damage_.empty()) {
        damage_ = FormatString("an owed-report line that cannot be read (%s): \"%s\"", why, LoggedLine(line).c_str());
      }
      break;
    }
    default:
      break;  // letters without a field
  }
}

// The queue writes every envelope file whole, under a work name that it
// renames into place, so a stored envelope always names its id, its data
// file and at least one recipient, and ends with a line end. A file without
// them was damaged after it was written (cut, emptied, overwritten): what it
// lacks cannot be guessed, and acting on the rest would lose the message
// (dropped for want of recipients, or sent from the data folder itself).
// One whose recipients are all done may stay for the reports it owes. A
// damaged owed-report line makes no stored envelope either: read past, the
// report it owed would be lost without a word.
bool CEnvelope::FinishRead() {
  if (!IsQueueId(id_) || state_ == esNone || state_ == esNew || state_ == esFinished) return false;
  if (!IsQueueId(data_file_) || (recipients_.empty() && owed_reports_.empty()) || !damage_.empty()) return false;
  MarkStored();
  return true;
}

bool CEnvelope::ParseFileText(std::string_view text) {
  const bool whole = !text.empty() && text.back() == '\n';
  while (!text.empty()) {
    const size_t end = text.find('\n');
    ApplyLine(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return FinishRead() && whole;
}

bool CEnvelope::ReadFile(const std::string& path) {
  std::string text;
  return ReadWholeFile(path, text) && ReadText(path, text);
}

bool CEnvelope::ReadText(const std::string& path, std::string_view text) {
  if (!ParseFileText(text)) return false;
  NoteStoredText(text);
  // A claim renames the file without rewriting it, so the state in its
  // name, when the name is a state and an id, is the one that counts. That
  // id must be the file's own: every change of the envelope is made under
  // the names of the id it reads.
  const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  if (const EnvelopeState named = StateOfFileName(name, kQueueIdLength); named != esNone) {
    if (name.substr(1) != id_) return false;
    state_ = named;
  }
  return true;
}

void CEnvelope::ParseRecipientLine(std::string_view text) {
  const size_t open = text.find('<');
  if (open == std::string_view::npos) return;
  // The address ends at the ">" that ends the line or comes before the
  // parameters; a ">" inside it must not cut it short.
  size_t close = text.find('>', open);
  while (close != std::string_view::npos && close + 1 < text.size() && text[close + 1] != ' ') {
    close = text.find('>', close + 1);
  }
  if (close == std::string_view::npos) return;
  const std::string address(text.substr(open + 1, close - open - 1));
  if (close + 1 == text.size()) {
    AddRecipient(address, {}, {});
    return;
  }
  const std::string_view rest = text.substr(close + 1);

  std::string orcpt;
  if (const auto value = ParamValue(rest, "orcpt=")) orcpt = *value;
  NotifySet notify;
  if (const auto given = ParamValue(rest, "notify=")) {
    const std::string value = ToLowerString(*given);
    // The SMTP server keeps every member a client asked for, so read them all
    // back: keeping only the first would drop a request for a failure notice.
    if (value.find("never") != std::string::npos) {
      notify = {kNotifyNever};
    } else {
      if (value.find("success") != std::string::npos) notify.insert(kNotifySuccess);
      if (value.find("failure") != std::string::npos) notify.insert(kNotifyFailure);
      if (value.find("delay") != std::string::npos) notify.insert(kNotifyDelay);
    }
  }
  AddRecipient(address, notify, orcpt);
}
