#include "gateway/mail/mime_parser.h"

#include <array>
#include <vector>

#include "gateway/mail/mime_header.h"
#include "gateway/mail/mime_line.h"

namespace {

// Header fields whose values the parser keeps, tested in this order as
// case-insensitive prefixes of the field text.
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

bool IsMultipart(const MimeParameters& parameters) { return HasType(parameters, "multipart/"); }

// A message inside the part, which readers take apart like the message
// itself, whatever its transfer encoding says. A delivery report is a list
// of header blocks, no message.
bool IsForwardedMessage(const MimeParameters& parameters) {
  return HasType(parameters, "message/") && !HasType(parameters, "message/delivery-status");
}

// The boundary as readers match it: blanks at its end do not count.
std::string BoundaryOf(const std::string& value) {
  const size_t end = value.find_last_not_of(" \t\r\n");
  return end == std::string::npos ? std::string() : value.substr(0, end + 1);
}

class MimeParse {
 public:
  MimeParse(CBasicMailParser& parser, std::istream& input) : parser_(parser), input_(input) {}

  void Run() {
    parser_.BeginMessage();
    MimeLine line;
    while (state_ != State::kFinished) {
      ReadMimeLine(input_, state_ != State::kBody, levels_, line);
      if (state_ == State::kBody) {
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
    if (line.ends_header && !line.IsBoundary()) {
      // A header without its empty line: the body starts here, as mail
      // readers start it (or the header of a forwarded message does).
      EndHeader();
      if (state_ == State::kBody) {
        HandleBodyLine(line);
      } else {
        HandleHeaderLine(line);
      }
      return;
    }
    parser_.HeaderLine(line.text);
    if (line.marker == MimeLineMarker::kEmpty) {
      EndHeader();
      return;
    }
    if (line.IsBoundary()) {
      // The part ended before its header was complete. The line handed on is
      // the boundary line as read: comments are only removed for the fields.
      EndAtBoundary(line, [&](int kind) {
        MimeParameters none;
        parser_.BeginBody(none);
        parser_.EndMessage(line.text, kind, true);
      });
      return;
    }
    if (line.at_end) {
      state_ = State::kFinished;
      return;
    }
    AddHeaderLine(StripHeaderComments(line.text));
  }

  void HandleBodyLine(const MimeLine& line) {
    if (line.marker == MimeLineMarker::kBegin) {
      MimeParameters block;
      if (ParseUuencodeHeader(line.text, block)) {
        parser_.EndMessage(std::string(), kind_, part_malformed_);
        // The text behind the block has no header: it is no nested head.
        if (kind_ == kMimeNestedHead) kind_ = kMimePreamble;
        parser_.BeginBody(block);
        parser_.BodyLine(line.text);
        in_block_ = true;
        return;
      }
    }
    if (in_block_ && line.text == "end\n") {
      parser_.BodyLine(line.text);
      parser_.EndMessage(std::string(), kMimeUuencoded, false);
      MimeParameters none;
      parser_.BeginBody(none);
      in_block_ = false;
      return;
    }
    if (line.IsBoundary()) {
      // A delimiter with more characters behind it is read as one by some
      // mail clients and as text by others: what the part holds is not sure.
      EndAtBoundary(line, [&](int kind) { parser_.EndMessage(line.text, kind, part_malformed_ || !line.exact); });
      return;
    }
    if (line.at_end) {
      parser_.EndMessage(line.text, kind_, part_malformed_);
      state_ = State::kFinished;
      return;
    }
    parser_.BodyLine(line.text);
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
    part_malformed_ = false;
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

  // A line that does not continue the field being collected finishes it first.
  void AddHeaderLine(const std::string& line) {
    if (line.empty() || (line[0] != ' ' && line[0] != '\t')) StoreHeaderField();
    // Only the new text is searched: a header of many lines without a colon
    // would otherwise be scanned again for every line.
    if (colon_ == std::string::npos) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos) colon_ = field_text_.size() + colon;
    }
    field_text_ += line;
  }

  // Text without a colon stays collected and is joined with the next line.
  void StoreHeaderField() {
    const size_t colon = colon_;
    if (colon == std::string::npos) return;
    for (size_t field = 0; field < kCollectedFieldCount; ++field) {
      if (StartsWithNoCase(field_text_, kCollectedFieldNames[field])) {
        fields_[field].push_back(field_text_.substr(colon + 1));
        break;
      }
    }
    field_text_.clear();
    colon_ = std::string::npos;
  }

  void EndHeader() {
    StoreHeaderField();
    for (const std::string& value : fields_[kContentType]) ParseHeaderParameters(value, "mime_type", parameters_);
    bool forwarded = false;
    if (IsMultipart(parameters_)) {
      if (OpenLevel(true, FirstMimeParameter(parameters_, "boundary")) && state_ == State::kMessageHeader) {
        parser_.SetBoundary(levels_.back().opening.substr(2));
      }
    } else if (IsForwardedMessage(parameters_)) {
      forwarded = OpenLevel(false, nullptr);
    }
    if (state_ == State::kMessageHeader && !fields_[kMessageId].empty()) {
      parser_.SetMessageId(fields_[kMessageId].front());
    }
    for (const std::string& value : fields_[kTransferEncoding]) ParseTransferEncoding(value, parameters_);
    for (const std::string& value : fields_[kDisposition]) ParseHeaderParameters(value, "disposition", parameters_);
    for (std::vector<std::string>& values : fields_) values.clear();
    parser_.BeginBody(parameters_);
    parameters_.clear();
    if (!forwarded) {
      state_ = State::kBody;
      return;
    }
    // The forwarded message is the one part of the part that holds it: its
    // header follows at once.
    parser_.EndMessage(std::string(), kind_, part_malformed_);
    part_malformed_ = false;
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
    if ((multipart && boundary == nullptr) || levels_.size() >= kMaxNesting) {
      part_malformed_ = true;
      return false;
    }
    MimeBoundaryMarkers markers;
    if (multipart) {
      markers.opening = "--" + BoundaryOf(*boundary);
      markers.closing = markers.opening + "--";
    }
    markers.set = multipart;
    kind_ = state_ == State::kMessageHeader && multipart ? kMimePreamble : kMimeNestedHead;
    levels_.push_back(std::move(markers));
    return true;
  }

  CBasicMailParser& parser_;
  std::istream& input_;
  State state_ = State::kMessageHeader;
  int kind_ = kMimeSinglePart;
  bool in_block_ = false;
  bool part_malformed_ = false;       // the current part cannot be read for sure
  std::vector<MimeBoundaryMarkers> levels_;  // the open multiparts, outermost first
  std::string field_text_;            // the field being collected, its lines joined
  size_t colon_ = std::string::npos;  // the first colon of field_text_
  std::array<std::vector<std::string>, kCollectedFieldCount> fields_;
  MimeParameters parameters_;
};

}  // namespace

void ParseMimeMessage(CBasicMailParser& parser, std::istream& input) { MimeParse(parser, input).Run(); }
