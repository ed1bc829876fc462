// The check of a forwarded message under base64 or quoted-printable: readers
// decode it and show the message it holds, so the analyzer decodes it, takes
// the message apart with the parser it reads every message with, and checks
// each part as it checks a part of the message itself (every decoding, then
// the raw text, and what other readers read in it; a malformed part is
// ERROR). Each part keeps the line ends it
// has in the decoded message, as its readers decode it; a message that holds
// a CR alone is taken apart twice, with and without a line end there. The
// groups' actions treat the whole forwarded message as one part (its parts
// cannot be removed one by one inside the encoding): it stands for every
// status, name and finding of its parts, and the most severe status, ranked
// as the groups rank them, is its own.
#include <cerrno>
#include <functional>

#include "gateway/analysis/engine_proxy.h"
#include "gateway/analysis/mail_analizer.h"
#include "gateway/mime/mime_decoder.h"

namespace {

// Messages inside encoded forwarded messages (and inside other readers'
// readings of them) are taken apart down to this depth; a deeper one is
// not checked, and so is ERROR in every reading (other readers' readings
// of readings stop there: CheckMessageFile).
constexpr size_t kMaxEncodedDepth = 8;

// The parts of the decoded message, each written to one body file as the
// analyzer writes a part of the message itself, and handed to check when it
// ends. A part whose file could not be written whole goes to unwritten
// instead, never to check.
class DecodedMessageParts : public CBasicMailParser {
 public:
  using Check = std::function<void(const MimeParameters& parameters, const char* malformed_reason, int part_kind,
                                   const PartBody& body)>;
  using Unwritten = std::function<void(const std::string& path, int error)>;
  DecodedMessageParts(const std::string& body_file, Check check, Unwritten unwritten)
      : body_file_(body_file), check_(std::move(check)), unwritten_(std::move(unwritten)) {}

  void BeginMessage() override {}
  void FinishMessage() override {}
  void HeaderLine(const std::string&) override {}
  void BeginBody(MimeParameters& parameters) override {
    body_.Open(body_file_, parameters);
    parameters_ = parameters;
  }
  void BodyLine(const std::string& line) override { body_.Line(line); }
  void MalformedReason(const char* reason) override { reason_ = reason; }
  void OtherReadersPartStarts(const std::string& header) override { body_.OtherPartStarts(header); }
  void OtherReadersPartBreak(bool opens) override { body_.OtherPartBreak(opens); }
  void EndMessage(const std::string& line, int part_kind, bool malformed) override {
    const char* reason = malformed ? (reason_ != nullptr ? reason_ : "malformed") : nullptr;
    reason_ = nullptr;
    // The last line of a message that does not end with a line end is the
    // last of its last part (a queued message always ends with one).
    const bool last_line = !line.empty() && line.back() != '\n';
    if (last_line) body_.Line(line);
    if (!body_.End(last_line ? std::string() : line)) {
      unwritten_(body_file_, body_.Error());
      return;
    }
    check_(parameters_, reason, part_kind, body_);
  }
  void SetBoundary(const std::string&) override {}
  void SetMessageId(const std::string&) override {}

 private:
  std::string body_file_;
  Check check_;
  Unwritten unwritten_;
  PartBody body_{PartBody::LineEnds::kAsTheyStand};
  MimeParameters parameters_;
  const char* reason_ = nullptr;
};

// Whether the file holds a CR that no LF follows. A file that cannot be
// read holds one: it is then read both ways.
bool HoldsLoneCr(const std::string& path) {
  InputFile in(path);
  if (!in) return true;
  char previous = 0;
  char block[16384];
  while (in) {
    in.read(block, sizeof block);
    for (std::streamsize i = 0; i < in.gcount(); previous = block[i++]) {
      if (previous == '\r' && block[i] != '\n') return true;
    }
  }
  return previous == '\r' || in.bad();
}

}  // namespace

void CMailAnalizer::CheckEncodedMessage(const std::string& body_file, const std::vector<std::string>& encodings,
                                        PartCheck& check, size_t depth, bool extra) {
  check.status = CS_CLEAN;
  // Not taken apart: in another reader's reading too a bound, no damage.
  if (extra && depth >= kMaxEncodedDepth) {
    check.statuses.insert(check.status);
    return NoteReadingsBound(check, mime_malformed::kTooDeep);
  }
  const std::string decoded = temp_files_.MakeName(TempPrefix("_M_"));
  bool undecodable = false;
  const bool decoded_ok = WriteFromPart(body_file, decoded, "the decoded forwarded message",
                                        [&](std::istream& in, std::ostream& out) {
                                          try {
                                            CMimeDecoder::Decode(encodings.front(), in, out);
                                          } catch (CMimeDecoder::mime_error_t) {
                                            undecodable = true;
                                          }
                                        }) &&
                          !undecodable;
  if (decoded_ok) CheckMessageFile(decoded, check, depth, extra);
  temp_files_.RemoveFile(decoded);
  // After a local failure the result counts for nothing: the analysis is
  // made again. What another reader's reading cannot decode is dropped.
  if (!decoded_ok && !(undecodable && extra)) {
    check.status = CS_ERROR;
    check.scan_result = vorn::lang_context("SCAN_RESULT", "ERROR");
    check.reason = undecodable ? kUndecodableReason : std::string();
  }
  check.statuses.insert(check.status);
}

void CMailAnalizer::CheckMessageFile(const std::string& file, PartCheck& check, size_t depth, bool extra) {
  if (depth >= kMaxEncodedDepth) {
    // Readings of readings (a message behind the start of a part read in
    // another such reading, the stretches of an mbox read one inside the
    // next) end here without a word: every byte deeper lies in a body
    // checked at a depth above, where the engine reads it too. Forwarded
    // messages under an encoding that deep are not completely checked in
    // any reading (CheckEncodedMessage).
    if (extra) return;
    check.status = CS_ERROR;
    check.statuses.insert(CS_ERROR);
    check.scan_result = vorn::lang_context("SCAN_RESULT", "ERROR");
    check.malformed_reason = mime_malformed::kTooDeep;
    check.reason = mime_malformed::kTooDeep;
    return;
  }
  MimePartBudget& budget = extra ? extra_budget_ : part_budget_;
  const std::string part_file = temp_files_.MakeName(TempPrefix("_P_"));
  // Python's email package ends a line at a CR alone too, other readers
  // only at LF: a message that holds one is taken apart both ways.
  for (const MimeLineEnds ends : {MimeLineEnds::kLf, MimeLineEnds::kAny}) {
    if (!MoreSevere(CS_DETECTED, check.status)) break;
    if (extra && budget.left == 0) {
      NoteReadingsBound(check);
      break;
    }
    if (ends == MimeLineEnds::kAny && !HoldsLoneCr(file)) break;
    InputFile message(file);
    if (!message) {
      NoteLocalFailure("read", "the decoded forwarded message", file, message.Error());
      break;
    }
    const auto check_part = [&](const MimeParameters& parameters, const char* reason, int part_kind,
                                const PartBody& body) {
      if (!MoreSevere(CS_DETECTED, check.status)) return;  // found: the rest needs no check
      PartCheck part;
      CheckBody(part_file, parameters, reason, part, depth + 1, extra || part_kind == kMimeUuencoded);
      CheckOtherReadings(part_file, body, parameters, part, depth + 1);
      if (!part.decoded_file.empty()) temp_files_.RemoveFile(part.decoded_file);
      // A part cured inside the encoding cannot be written back.
      TakeWorseCheck(check, part);
    };
    const auto unwritten = [&](const std::string& path, int error) {
      NoteLocalFailure("write", "the part file", path, error);
    };
    DecodedMessageParts parts(part_file, check_part, unwritten);
    ParseMimeMessage(parts, message, budget, ends);
    // Another reader's reading cut at the bound (the rest of it one part
    // not taken apart) left readings unmade.
    if (extra && budget.left == 0) NoteReadingsBound(check);
    if (message.Failed()) NoteLocalFailure("read", "the decoded forwarded message", file, message.Error());
  }
  temp_files_.RemoveFile(part_file);
  check.statuses.insert(check.status);
}
