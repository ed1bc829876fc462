#pragma once
// MIME structure parser: reads one queued message line by line and reports its
// structure to a CBasicMailParser as a sequence of events (header lines, part
// bodies with their parameters, body lines, part ends). The order and the
// arguments of the events are the contract with the message analyzer, which
// rebuilds the message from them.
#include <cstddef>
#include <istream>
#include <map>
#include <string>
#include <string_view>

#include "gateway/mime/mime_line.h"

// Header parameters of a part. A key may occur several times; later entries
// sit after earlier ones, so the first value of a key is the one found first
// (use FirstMimeParameter, not multimap::find, which may return any of them).
// Keys: "mime_type", "name", "charset", "boundary", "encoding", "disposition".
using MimeParameters = std::multimap<std::string, std::string>;

// The first value stored under key, or nullptr.
const std::string* FirstMimeParameter(const MimeParameters& parameters, const std::string& key);

// Kind of part handed to CBasicMailParser::EndMessage.
enum MimePartKind : int {
  kMimePreamble = 0,    // text between the message header and the first boundary
  kMimePart = 1,        // a body part followed by another boundary line
  kMimeLastPart = 2,    // the part ended by the closing boundary line
  kMimeEpilogue = 3,    // text after the closing boundary line
  kMimeUuencoded = 4,   // a uuencoded block, ended by its "end" line
  kMimeSinglePart = 5,  // the body of a message without a boundary
  // The header of a part that holds parts of its own, a multipart or a
  // forwarded message (message/*), with the text before its first part; its
  // parts follow, each with the kind it has there, until
  // CBasicMailParser::EndNested.
  kMimeNestedHead = 6
};

// Why a part is malformed, in plain words, for log lines and notifications:
// the text CBasicMailParser::MalformedReason is given.
namespace mime_malformed {
inline constexpr char kDelimiterOfAnother[] = "a delimiter line that readers take for another multipart's";
inline constexpr char kFromLineEndsHeader[] = "an mbox From line at the end of a header";
inline constexpr char kBlanksBeforeColon[] = "a header field with blanks before its colon";
inline constexpr char kTwoContentTypes[] = "two Content-Type fields";
inline constexpr char kTwoEncodings[] = "two Content-Transfer-Encoding fields";
inline constexpr char kEncodedMultipart[] = "an encoding on a multipart";
inline constexpr char kEncodedMessage[] = "an unknown encoding on a forwarded message";
inline constexpr char kEncodedReport[] = "an encoding on a delivery report";
inline constexpr char kReportContentField[] = "a content field in a delivery report";
inline constexpr char kNoBoundary[] = "a multipart without a boundary";
inline constexpr char kUnreadableBoundary[] = "unreadable boundary";
inline constexpr char kTooDeep[] = "parts nested too deep";
inline constexpr char kTooManyParts[] = "too many parts";
inline constexpr char kEncodedWordInField[] = "an encoded word in a content type or encoding";
inline constexpr char kHeaderReadOn[] = "a content field behind a header line that is no field";
inline constexpr char kHeaderTooLong[] = "a header too long to be read";
inline constexpr char kContentFieldInside[] = "a content field inside another header line";
// Whether the reason is one of the parser's bounds (nesting, parts, a
// header's size): the part was not read to its end, which is no damage.
inline bool IsBound(const char* reason) {
  return reason == kTooDeep || reason == kTooManyParts || reason == kHeaderTooLong;
}
}  // namespace mime_malformed

class CBasicMailParser {
 public:
  // Once, before the first line is read.
  virtual void BeginMessage() = 0;
  // Once, after the parse ends.
  virtual void FinishMessage() = 0;
  // Every line read in a header (message or part header), with its "\n".
  virtual void HeaderLine(const std::string& line) = 0;
  // A body starts; parameters come from the header that precedes it.
  virtual void BeginBody(MimeParameters& parameters) = 0;
  // One line of the current body, its bytes as they stand in the message
  // (with its LF; blanks and CRs before it kept).
  virtual void BodyLine(const std::string& line) = 0;
  // The current part ends; line is the line that ended it (a boundary line,
  // the last unterminated line of the input, or empty).
  virtual void EndMessage(const std::string& line, int part_kind, bool malformed) = 0;
  // The message header named a boundary.
  virtual void SetBoundary(const std::string& boundary) = 0;
  // The message header has a Message-Id field: the text after its colon.
  virtual void SetMessageId(const std::string& value) = 0;
  // The parts of the innermost part of kind kMimeNestedHead have ended (the
  // EndMessage of the last of them came right before); the next part, if
  // any, belongs to what encloses it. Nothing follows for those still open
  // when the message ends.
  virtual void EndNested() {}
  // Why the part whose EndMessage comes next is malformed (one of the
  // mime_malformed texts): sent once, right before each EndMessage whose
  // malformed flag is set, with the first reason found for that part.
  virtual void MalformedReason(const char* /*reason*/) {}
  // Other readers take bytes of the current body for a part of their own,
  // from the end of the body so far (behind the body line just sent, or
  // from the body's start) to the next OtherReadersPartBreak or the body's
  // end; header: the header lines they read it with (fields, each line
  // ended by "\n"). Readers that read a header on past a line that is no
  // field (or a delimiter line) to the empty line take the fields they met
  // for the part's and start its body behind that line; readers that take
  // "multipart" without a subtype for a multipart take the body apart.
  virtual void OtherReadersPartStarts(const std::string& /*header*/) {}
  // Readers that match a delimiter without letter case take the body line
  // that comes next for one: the parts they read end before it, and when it
  // opens a part (it is no closing delimiter for them) that part begins
  // with the line behind it, its header first.
  virtual void OtherReadersPartBreak(bool /*opens*/) {}
  virtual ~CBasicMailParser() = default;
};

// The parts one message may have: every part the parser ends counts
// (CBasicMailParser::EndMessage), at any depth, the text before the first and
// after the last part of a multipart and the text around a uuencoded block
// among them, and so do the parts of the forwarded messages decoded out of it
// (see MimePartBudget). No real mail comes near it: a digest of a few hundred
// messages, or a few hundred messages forwarded as attachments, has a few
// thousand. Every part costs a check, so a message of more cannot hold a
// worker for long.
inline constexpr size_t kMaxMimeParts = 10000;

// The parts a message may still have. One budget is shared by the parse of a
// message and the parses of the forwarded messages decoded out of it, so that
// the limit holds for them all together.
struct MimePartBudget {
  size_t left = kMaxMimeParts;
};

// A forwarded message (message/*) under base64 or quoted-printable: readers
// decode it and show the message it holds. A delivery report so encoded
// (as MTAs send one) is decoded too: its blocks as readers decode them, the
// first of them read as a header by those that read a report as a message
// (the mail module among them). The parser leaves such a part whole (its
// lines are the encoded text); whoever checks it decodes it and takes the
// message apart with ParseMimeMessage.
bool IsEncodedForwardedMessage(const MimeParameters& parameters);

// Runs the whole parse of the message at the current position of input. Never
// throws on malformed input: it only changes which events are sent. ends:
// where its lines end.
//
// Each part that ends takes one from the budget. Once it is spent, nothing
// more is taken apart: the rest of the input, from the next line on, is one
// more part, malformed (mime_malformed::kTooManyParts), whose header (when it
// had begun) and body lines are all its body lines; the multiparts still open
// get no EndNested. A line may end up to three parts at once (a forwarded
// message's header ended by a boundary), so a parse ends at most budget + 3
// parts in all.
//
// A header (of the message or of a part) may have 65536 lines, the empty
// line that ends it among them, and 1 MB; the
// rest of a longer one is the body of its part, which is malformed
// (mime_malformed::kHeaderTooLong) and not taken apart: what a header costs
// in memory is bounded like the parts.
void ParseMimeMessage(CBasicMailParser& parser, std::istream& input, MimePartBudget& budget,
                      MimeLineEnds ends = MimeLineEnds::kLf);
// The same with a budget of its own of kMaxMimeParts.
void ParseMimeMessage(CBasicMailParser& parser, std::istream& input, MimeLineEnds ends = MimeLineEnds::kLf);
