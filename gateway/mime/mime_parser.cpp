#include "gateway/mime/mime_parser.h"

#include <algorithm>
#include <array>
#include <vector>

#include "gateway/core/strings.h"
#include "gateway/mime/mime_boundary.h"
#include "gateway/mime/mime_decoder.h"
#include "gateway/mime/mime_header.h"
#include "gateway/mime/mime_line.h"

namespace {

// Header fields whose values the parser keeps, by their names (letter case
// ignored): the whole name before the colon, as readers compare it.
enum CollectedField { kContentType, kTransferEncoding, kMessageId, kDisposition, kCollectedFieldCount };
constexpr std::array<std::string_view, kCollectedFieldCount> kCollectedFieldNames = {
    "Content-Type", "Content-Transfer-Encoding", "Message-Id", "Content-Disposition"};

// Multiparts nested deeper than this are not taken apart: such a part is
// malformed (no mail needs it, and every line is tested against every open
// boundary).
constexpr size_t kMaxNesting = 64;

bool HasType(const MimeParameters& parameters, std::string_view prefix) {
  const std::string* type = FirstMimeParameter(parameters, "mime_type");
  return type != nullptr && StartsWithNoCase(*type, prefix);
}

bool IsType(const MimeParameters& parameters, std::string_view type) {
  const std::string* first = FirstMimeParameter(parameters, "mime_type");
  return first != nullptr && EqualsNoCase(*first, type);
}

bool IsMultipart(const MimeParameters& parameters) { return HasType(parameters, "multipart/"); }

bool IsDeliveryStatus(const MimeParameters& parameters) { return HasType(parameters, "message/delivery-status"); }

// A message inside the part, which readers take apart like the message
// itself. A delivery report is a list of header blocks, no message.
bool IsForwardedMessage(const MimeParameters& parameters) {
  return HasType(parameters, "message/") && !IsDeliveryStatus(parameters);
}

// Transfer encodings under which a multipart or a message is read as it
// stands, by every reader.
bool IsIdentityEncoding(std::string_view encoding) {
  return EqualsNoCase(encoding, "7bit") || EqualsNoCase(encoding, "8bit") || EqualsNoCase(encoding, "binary");
}

// The encodings readers decode a forwarded message from before they take it
// apart: the analyzer decodes such a message and checks what it holds.
bool IsDecodedMessageEncoding(std::string_view encoding) {
  return EqualsNoCase(encoding, "base64") || EqualsNoCase(encoding, "quoted-printable");
}

// What a field gives as readers compare it: the type of a Content-Type
// value, the encoding of a Content-Transfer-Encoding value (the identity
// encodings and none read alike), lower case; empty for nothing.
std::string FieldReading(const std::string& value, bool content_type) {
  MimeParameters one;
  if (content_type) {
    ParseHeaderParameters(StripHeaderComments(value), "mime_type", one);
  } else {
    ParseTransferEncoding(value, one);
  }
  const std::string* first = FirstMimeParameter(one, content_type ? "mime_type" : "encoding");
  if (first == nullptr || (!content_type && IsIdentityEncoding(*first))) return std::string();
  return ToLowerString(*first);
}

// True when readers that take the first of the fields and readers that take
// the last could read the part differently.
bool FieldsDiffer(const std::vector<std::string>& values, bool content_type) {
  if (values.size() < 2) return false;
  const std::string first = FieldReading(values.front(), content_type);
  return std::any_of(values.begin() + 1, values.end(),
                     [&](const std::string& value) { return FieldReading(value, content_type) != first; });
}

// A line of a delivery report that readers take for a Content-Type or
// Content-Transfer-Encoding field of its block.
bool IsBlockContentField(std::string_view line) {
  const std::string_view name = HeaderFieldName(line);
  return EqualsNoCase(name, kCollectedFieldNames[kContentType]) ||
         EqualsNoCase(name, kCollectedFieldNames[kTransferEncoding]);
}

// A field readers take a part's reading from (its type, encoding, name):
// "Content-" and any name, letter case ignored.
bool IsContentField(std::string_view line) { return StartsWithNoCase(HeaderFieldName(line), "Content-"); }

// An empty line as readers that read a header on find its end: nothing but
// CRs before its LF.
bool IsEmptyLine(const MimeLine& line) {
  return !line.at_end && line.text.find_first_not_of("\r\n") == std::string::npos;
}

// The boundary as readers match it: blanks at its end do not count.
std::string BoundaryOf(const std::string& value) {
  const size_t end = value.find_last_not_of(" \t\r\n");
  return end == std::string::npos ? std::string() : value.substr(0, end + 1);
}

class MimeParse {
 public:
  MimeParse(CBasicMailParser& parser, std::istream& input, MimePartBudget& budget, MimeLineEnds ends)
      : parser_(parser), input_(input), budget_(budget), ends_(ends) {}

  void Run() {
    parser_.BeginMessage();
    MimeLine line;
    while (state_ != State::kFinished) {
      if (!rest_ && budget_.left == 0) StartRest();
      // The rest of a message with too many parts is looked at for no
      // boundary: it is one part.
      ReadMimeLine(input_, state_ != State::kBody, rest_ ? std::span<const MimeBoundaryMarkers>() : levels_, line,
                   ends_);
      // Readers that match boundaries without case end the part here, or
      // end another one.
      if (line.case_only_boundary) MarkMalformed(mime_malformed::kBoundaryCase);
      if (rest_) {
        HandleRestLine(line);
      } else if (state_ == State::kBody) {
        HandleBodyLine(line);
      } else {
        HandleHeaderLine(line);
      }
    }
    parser_.FinishMessage();
  }

 private:
  enum class State { kMessageHeader, kPartHeader, kBody, kFinished };

  void HandleHeaderLine(const MimeLine& line) {
    // A header without its empty line: the body starts here, as mail
    // readers start it (or the header of a forwarded message does). At a
    // boundary, the part has no body (RFC 2046 allows it, an empty
    // attachment is one), or no header either: readers take the fields read
    // so far for its header, and the part ends as after a body.
    if (line.ends_header || line.IsBoundary()) {
      EndHeader(false);
      if (state_ == State::kBody) {
        HandleBodyLine(line);
      } else {
        HandleHeaderLine(line);
      }
      return;
    }
    parser_.HeaderLine(line.text);
    if (line.marker == MimeLineMarker::kEmpty) {
      EndHeader(true);
      return;
    }
    if (line.at_end) {
      state_ = State::kFinished;
      return;
    }
    AddHeaderLine(line.text);
  }

  void HandleBodyLine(const MimeLine& line) {
    const bool read_on_ends = read_on_ && IsEmptyLine(line);
    if (read_on_ && !read_on_ends && IsContentField(line.text)) read_on_foreign_ = true;
    // Readers find uuencoded blocks in text they show as it stands; in a
    // body they decode first, a "begin" line is only part of the encoding.
    if (line.marker == MimeLineMarker::kBegin && !decoded_body_) {
      MimeParameters block;
      if (ParseUuencodeHeader(line.text, block)) {
        // The text behind the block is still this part's: what made the
        // part malformed holds for it too.
        SendEnd(std::string(), kind_, malformed_reason_);
        // The text behind the block has no header: it is no nested head.
        if (kind_ == kMimeNestedHead) kind_ = kMimePreamble;
        parser_.BeginBody(block);
        parser_.BodyLine(line.raw);
        in_block_ = true;
        return;
      }
    }
    if (in_block_ && EqualsNoCase(line.text, "end\n")) {
      parser_.BodyLine(line.raw);
      SendEnd(std::string(), kMimeUuencoded, nullptr);
      MimeParameters none;
      parser_.BeginBody(none);
      in_block_ = false;
      return;
    }
    if (delivery_status_ && IsBlockContentField(line.text)) {
      // Readers take each block of a delivery report for a header of its
      // own: one that names a type or an encoding may hold what they decode.
      MarkMalformed(mime_malformed::kReportContentField);
    }
    if (line.IsBoundary()) {
      // A delimiter with more characters behind it is read as one by some
      // mail clients and as text by others: what the part holds is not sure.
      if (!line.exact) MarkMalformed(mime_malformed::kInexactBoundary);
      EndAtBoundary(line, [&](int kind) { EndPart(line.text, kind); });
      return;
    }
    if (line.at_end) {
      EndPart(line.text, kind_);
      state_ = State::kFinished;
      return;
    }
    parser_.BodyLine(line.raw);
    if (read_on_ends) EndReadOnInBody();
  }

  // A header that ended at a line that is no field (or at a delimiter line)
  // is read on to its empty line by some readers (mshow, reformime, and
  // ripmime across delimiter lines too): they take the lines between for
  // header lines and start the body behind the empty line. With no content
  // field among those lines they read this part as it is, from there on:
  // that reading is checked too. With one, they read it otherwise.
  void EndReadOnInBody() {
    read_on_ = false;
    if (read_on_foreign_) {
      MarkMalformed(mime_malformed::kHeaderReadOn);
    } else {
      parser_.OtherReadersBodyStarts();
    }
  }

  // A part ends and the next begins while a header is read on: readers that
  // read on take the content fields of the part before for this one's.
  void CarryReadOn() {
    if (!read_on_) return;
    read_on_foreign_ = read_on_foreign_ || read_on_own_;
    read_on_own_ = false;
  }

  // A boundary line ends the current part, and with it every multipart
  // nested inside the one whose boundary it is; end_part sends the part's
  // end with its kind.
  template <typename EndPart>
  void EndAtBoundary(const MimeLine& line, EndPart end_part) {
    const bool closing = line.marker == MimeLineMarker::kClosingBoundary;
    if (line.level + 1 == levels_.size() && kind_ == kMimePart && closing) kind_ = kMimeLastPart;
    end_part(kind_);
    while (levels_.size() > line.level + 1) {
      levels_.pop_back();
      parser_.EndNested();
    }
    StartPart();
    CarryReadOn();
    if (closing) {
      kind_ = kMimeEpilogue;
      MimeParameters none;
      parser_.BeginBody(none);
      state_ = State::kBody;
    } else {
      kind_ = kMimePart;
      state_ = State::kPartHeader;
    }
  }

  // A header line as readers take it: a continuation joins the field being
  // collected (with none, it belongs to nothing and is dropped), a field
  // line finishes that field and starts the next, and an mbox "From " line
  // is no field at all.
  void AddHeaderLine(const std::string& line) {
    const bool first = header_lines_read_++ == 0;
    if (line[0] == ' ' || line[0] == '\t') {
      if (colon_ != std::string::npos) field_text_ += line;
      from_last_ = false;
      return;
    }
    StoreHeaderField();
    header_content_ = header_content_ || IsContentField(line);
    // A "From " line is dropped, but readers take one that ends a header
    // (and is not its first line) for the first line of the body: some
    // read the body from there, some from the empty line.
    from_last_ = line.starts_with("From ") && !first;
    if (line.starts_with("From ")) return;
    field_text_ = line;
    colon_ = line.find(':');
    // RFC 5322 readers take a name with blanks before its colon for a field
    // (and so does the gateway); Python's email package and readers like it
    // take the line for the first line of the body, and decode what follows
    // as body, the rest of this header included. Which bytes are the part
    // is not sure.
    const size_t field_colon = HeaderFieldColon(line);
    if (field_colon != std::string::npos && (line[field_colon - 1] == ' ' || line[field_colon - 1] == '\t')) {
      blanks_before_colon_ = true;
    }
  }

  // A field is known by its name alone, blanks before its colon or not.
  void StoreHeaderField() {
    if (colon_ != std::string::npos) {
      const std::string_view name = HeaderFieldName(field_text_);
      for (size_t field = 0; field < kCollectedFieldCount; ++field) {
        if (EqualsNoCase(name, kCollectedFieldNames[field])) {
          fields_[field].push_back(field_text_.substr(colon_ + 1));
          break;
        }
      }
    }
    field_text_.clear();
    colon_ = std::string::npos;
  }

  // The state of one part, reset where a part (or the text behind a
  // uuencoded block) starts.
  void StartPart() {
    in_block_ = false;
    decoded_body_ = false;
    delivery_status_ = false;
    header_lines_read_ = 0;
    from_last_ = false;
    blanks_before_colon_ = false;
    header_content_ = false;
  }

  // Why readers would not all take a multipart, a forwarded message or a
  // delivery report apart alike, or nullptr when they would: the fields
  // agree already, so one encoding counts. Readers decode a body under an
  // encoding before they take it apart (a multipart so encoded some decode
  // whole, some take apart), a multipart needs a boundary all of them read
  // the same. A forwarded message under base64 or quoted-printable is not
  // taken apart here: see IsDecodedMessageEncoding.
  const char* ContainerDoubt(bool multipart) const {
    const std::string* encoding = FirstMimeParameter(parameters_, "encoding");
    if (encoding != nullptr && !IsIdentityEncoding(*encoding)) {
      if (multipart) return mime_malformed::kEncodedMultipart;
      if (IsDeliveryStatus(parameters_)) return mime_malformed::kEncodedReport;
      if (!IsDecodedMessageEncoding(*encoding)) return mime_malformed::kEncodedMessage;
    }
    if (!multipart) return nullptr;
    const std::string* boundary = FirstMimeParameter(parameters_, "boundary");
    if (boundary == nullptr) return mime_malformed::kNoBoundary;
    return IsSureBoundary(fields_[kContentType], *boundary) ? nullptr : mime_malformed::kUnreadableBoundary;
  }

  // at_empty_line: the header ends at its empty line, not at a line that is
  // no field or a delimiter line.
  void EndHeader(bool at_empty_line) {
    StoreHeaderField();
    // Content fields that readers who read an earlier header on take for
    // this part's too: no reading of it is sure.
    const bool read_on_doubt = read_on_ && read_on_foreign_;
    if (read_on_doubt) MarkMalformed(mime_malformed::kHeaderReadOn);
    if (at_empty_line) {
      read_on_ = false;
    } else if (!read_on_) {
      read_on_ = true;
      read_on_foreign_ = false;
    }
    read_on_own_ = header_content_;
    if (from_last_) MarkMalformed(mime_malformed::kFromLineEndsHeader);
    // Two fields that readers could read differently (those that take the
    // first and those that take the last): no reading is sure.
    const char* differ = FieldsDiffer(fields_[kContentType], true)         ? mime_malformed::kTwoContentTypes
                         : FieldsDiffer(fields_[kTransferEncoding], false) ? mime_malformed::kTwoEncodings
                                                                           : nullptr;
    if (differ != nullptr) MarkMalformed(differ);
    if (blanks_before_colon_) MarkMalformed(mime_malformed::kBlanksBeforeColon);
    if (std::any_of(fields_[kContentType].begin(), fields_[kContentType].end(),
                    [](const std::string& value) { return TypeHoldsEncodedWord(value); }) ||
        std::any_of(fields_[kTransferEncoding].begin(), fields_[kTransferEncoding].end(),
                    [](const std::string& value) { return HoldsEncodedWord(value); })) {
      MarkMalformed(mime_malformed::kEncodedWordInField);
    }
    for (const std::string& value : fields_[kContentType]) {
      ParseHeaderParameters(StripHeaderComments(value), "mime_type", parameters_);
    }
    // The parts of a digest are messages unless they name a type.
    if (fields_[kContentType].empty() && state_ == State::kPartHeader && !levels_.empty() && levels_.back().digest) {
      parameters_.emplace("mime_type", "message/rfc822");
    }
    for (const std::string& value : fields_[kTransferEncoding]) ParseTransferEncoding(value, parameters_);
    bool forwarded = false;
    const bool multipart = IsMultipart(parameters_);
    const bool message = IsForwardedMessage(parameters_);
    // A delivery report is one part, but some readers decode it first and
    // some read its blocks as they stand.
    const char* doubt = differ == nullptr && (multipart || message || IsDeliveryStatus(parameters_))
                            ? ContainerDoubt(multipart)
                            : nullptr;
    if (doubt != nullptr) MarkMalformed(doubt);
    const bool take_apart = differ == nullptr && doubt == nullptr && !read_on_doubt &&
                            (multipart || (message && !IsEncodedForwardedMessage(parameters_)));
    if (take_apart && multipart) {
      if (OpenLevel(true, FirstMimeParameter(parameters_, "boundary")) && state_ == State::kMessageHeader) {
        parser_.SetBoundary(levels_.back().opening.substr(2));
      }
    } else if (take_apart) {
      forwarded = OpenLevel(false, nullptr);
    }
    if (state_ == State::kMessageHeader && !fields_[kMessageId].empty()) {
      parser_.SetMessageId(StripHeaderComments(fields_[kMessageId].front()));
    }
    for (const std::string& value : fields_[kDisposition]) {
      ParseHeaderParameters(StripHeaderComments(value), "disposition", parameters_);
    }
    for (std::vector<std::string>& values : fields_) values.clear();
    StartPart();
    decoded_body_ = std::any_of(parameters_.lower_bound("encoding"), parameters_.upper_bound("encoding"),
                                [](const auto& entry) { return ReadersDecode(entry.second); });
    delivery_status_ = IsDeliveryStatus(parameters_);
    parser_.BeginBody(parameters_);
    parameters_.clear();
    if (!forwarded) {
      state_ = State::kBody;
      return;
    }
    // The forwarded message is the one part of the part that holds it: its
    // header follows at once.
    EndPart(std::string(), kind_);
    CarryReadOn();
    kind_ = kMimePart;
    state_ = State::kPartHeader;
  }

  // The body of a multipart or a forwarded message, at any depth, is taken
  // apart like the message itself: its parts are checked, filtered and acted
  // on one by one. Its header and the text before its first part come first
  // (the preamble of the message itself, a nested head below it). A
  // multipart whose boundary is missing, or anything nested too deep, cannot
  // be taken apart as mail clients might: it is malformed.
  bool OpenLevel(bool multipart, const std::string* boundary) {
    if (multipart && boundary == nullptr) {
      MarkMalformed(mime_malformed::kNoBoundary);
      return false;
    }
    if (levels_.size() >= kMaxNesting) {
      MarkMalformed(mime_malformed::kTooDeep);
      return false;
    }
    MimeBoundaryMarkers markers;
    if (multipart) {
      markers.opening = "--" + BoundaryOf(*boundary);
      markers.closing = markers.opening + "--";
    }
    markers.set = multipart;
    markers.digest = multipart && IsType(parameters_, "multipart/digest");
    kind_ = state_ == State::kMessageHeader && multipart ? kMimePreamble : kMimeNestedHead;
    levels_.push_back(std::move(markers));
    return true;
  }

  // The first reason counts: the part is malformed from then on.
  void MarkMalformed(const char* reason) {
    if (malformed_reason_ == nullptr) malformed_reason_ = reason;
  }

  // Ends the current part (with its reason first when it is malformed); the
  // next part starts sound.
  void EndPart(const std::string& line, int kind) {
    const char* reason = malformed_reason_;
    malformed_reason_ = nullptr;
    SendEnd(line, kind, reason);
  }

  // Every end of a part goes through here, and takes its share of the budget.
  void SendEnd(const std::string& line, int kind, const char* reason) {
    if (budget_.left > 0) --budget_.left;
    if (reason != nullptr) parser_.MalformedReason(reason);
    parser_.EndMessage(line, kind, reason != nullptr);
  }

  // The budget is spent: the part that begins now, or the body under way,
  // runs to the end of the input. A header begun is no header any more,
  // its lines already sent stay where they are.
  void StartRest() {
    rest_ = true;
    malformed_reason_ = mime_malformed::kTooManyParts;
    if (state_ == State::kBody) {
      // A uuencoded block under way stays inline text: it is no part of
      // its own with a header.
      if (in_block_) kind_ = kMimeUuencoded;
      return;
    }
    for (std::vector<std::string>& values : fields_) values.clear();
    field_text_.clear();
    colon_ = std::string::npos;
    parameters_.clear();
    StartPart();
    MimeParameters none;
    parser_.BeginBody(none);
    state_ = State::kBody;
  }

  void HandleRestLine(const MimeLine& line) {
    if (!line.at_end) {
      parser_.BodyLine(line.raw);
      return;
    }
    EndPart(line.text, kind_);
    state_ = State::kFinished;
  }

  CBasicMailParser& parser_;
  std::istream& input_;
  MimePartBudget& budget_;
  MimeLineEnds ends_;
  bool rest_ = false;  // the budget is spent: the rest of the input is one part
  State state_ = State::kMessageHeader;
  int kind_ = kMimeSinglePart;
  bool in_block_ = false;             // inside a uuencoded block
  bool decoded_body_ = false;         // readers decode the current body before they show it
  bool delivery_status_ = false;      // the current body is a delivery report's list of header blocks
  size_t header_lines_read_ = 0;      // lines of the current header so far
  bool from_last_ = false;            // the last of them was a "From " line, not the first
  bool blanks_before_colon_ = false;  // a field of them has blanks before its colon
  bool header_content_ = false;       // a field of them is a content field
  // A header ended at a line that is no field or at a delimiter line, and no
  // empty line came since: readers that read on take the lines so far for
  // header lines (see EndReadOnInBody).
  bool read_on_ = false;
  bool read_on_foreign_ = false;            // those lines hold a content field the current part's reading does not have
  bool read_on_own_ = false;                // the current part's own header, read on, holds a content field
  const char* malformed_reason_ = nullptr;  // why the current part cannot be read for sure, if it cannot
  std::vector<MimeBoundaryMarkers> levels_;  // the open multiparts, outermost first
  std::string field_text_;                   // the field being collected, its lines joined
  size_t colon_ = std::string::npos;         // the first colon of field_text_
  std::array<std::vector<std::string>, kCollectedFieldCount> fields_;
  MimeParameters parameters_;
};

}  // namespace

bool IsEncodedForwardedMessage(const MimeParameters& parameters) {
  const std::string* encoding = FirstMimeParameter(parameters, "encoding");
  return IsForwardedMessage(parameters) && encoding != nullptr && IsDecodedMessageEncoding(*encoding);
}

void ParseMimeMessage(CBasicMailParser& parser, std::istream& input, MimePartBudget& budget, MimeLineEnds ends) {
  MimeParse(parser, input, budget, ends).Run();
}

void ParseMimeMessage(CBasicMailParser& parser, std::istream& input, MimeLineEnds ends) {
  MimePartBudget budget;
  ParseMimeMessage(parser, input, budget, ends);
}
