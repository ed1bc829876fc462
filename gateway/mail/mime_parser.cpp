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

class MimeParse {
 public:
  MimeParse(CBasicMailParser& parser, std::istream& input) : parser_(parser), input_(input) {}

  void Run() {
    parser_.BeginMessage();
    MimeLine line;
    while (state_ != State::kFinished) {
      ReadMimeLine(input_, state_ != State::kBody, markers_, line);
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
    parser_.HeaderLine(line.text);
    if (line.marker == MimeLineMarker::kEmpty) {
      EndHeader();
      return;
    }
    if (line.IsBoundary()) {
      // The part ended before its header was complete. The line handed on is
      // the boundary line as read: comments are only removed for the fields.
      if (kind_ == kMimePart && line.marker == MimeLineMarker::kClosingBoundary) kind_ = kMimeLastPart;
      MimeParameters none;
      parser_.BeginBody(none);
      parser_.EndMessage(line.text, kind_, true);
      AfterBoundary(line);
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
        parser_.EndMessage(std::string(), kind_, false);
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
      if (kind_ == kMimePart && line.marker == MimeLineMarker::kClosingBoundary) kind_ = kMimeLastPart;
      parser_.EndMessage(line.text, kind_, false);
      AfterBoundary(line);
      return;
    }
    if (line.at_end) {
      parser_.EndMessage(line.text, kind_, false);
      state_ = State::kFinished;
      return;
    }
    parser_.BodyLine(line.text);
  }

  void AfterBoundary(const MimeLine& line) {
    if (line.marker == MimeLineMarker::kClosingBoundary) {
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
    if (state_ == State::kMessageHeader) {
      if (const std::string* boundary = FirstMimeParameter(parameters_, "boundary")) {
        parser_.SetBoundary(*boundary);
        markers_.opening = "--" + *boundary;
        markers_.closing = markers_.opening + "--";
        markers_.set = true;
        kind_ = kMimePreamble;
      }
      if (!fields_[kMessageId].empty()) parser_.SetMessageId(fields_[kMessageId].front());
    }
    for (const std::string& value : fields_[kTransferEncoding]) ParseTransferEncoding(value, parameters_);
    for (const std::string& value : fields_[kDisposition]) ParseHeaderParameters(value, "disposition", parameters_);
    for (std::vector<std::string>& values : fields_) values.clear();
    parser_.BeginBody(parameters_);
    parameters_.clear();
    state_ = State::kBody;
  }

  CBasicMailParser& parser_;
  std::istream& input_;
  State state_ = State::kMessageHeader;
  int kind_ = kMimeSinglePart;
  bool in_block_ = false;
  MimeBoundaryMarkers markers_;
  std::string field_text_;            // the field being collected, its lines joined
  size_t colon_ = std::string::npos;  // the first colon of field_text_
  std::array<std::vector<std::string>, kCollectedFieldCount> fields_;
  MimeParameters parameters_;
};

}  // namespace

void ParseMimeMessage(CBasicMailParser& parser, std::istream& input) { MimeParse(parser, input).Run(); }
