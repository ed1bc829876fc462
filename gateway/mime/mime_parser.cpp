// The MIME parser's walk over a message: nested multiparts, forwarded
// messages and delivery reports followed within bounds, each part's events in order.
#include "gateway/mime/mime_parser.h"

#include <algorithm>
#include <array>
#include <vector>

#include "gateway/core/strings.h"
#include "gateway/mime/mime_boundary.h"
#include "gateway/mime/mime_decoder.h"
#include "gateway/mime/mime_header.h"
#include "gateway/mime/mime_line.h"

#include "bases/modules/readings.h"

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

// What one header may cost: more lines or bytes than any mail has (a
// forwarded message's header with hundreds of Received lines has a few
// hundred lines, reception refuses a message header over 256 KB). The rest
// of a longer one is not read as a header: from the line past the bound on,
// it is the body of a part that cannot be read for sure (kHeaderTooLong),
// kept on disk like every body, not in memory like a header.
constexpr size_t kMaxHeaderLines = 65536;
constexpr size_t kMaxHeaderBytes = 1 << 20;

// The fields read on past a line that is no field, up to the empty line,
// that the other readers' header may take, bounded as a header is
// (READING_BOUND_READ_ON_BYTES, kMaxHeaderBytes): only they cost memory, the other lines read on are
// passed over. Readers read such a header on however long it is, so past
// the bound the part cannot be read for sure (kHeaderTooLong), never clean.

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

// The fields of a header whose values the parser keeps, collected as
// readers take them: a continuation joins the field being collected (with
// none, it belongs to nothing and is dropped), a field line finishes that
// field and starts the next. A field is known by its name alone, blanks
// before its colon or not.
struct CollectedFields {
  std::array<std::vector<std::string>, kCollectedFieldCount> values;
  std::string field_text;            // the field being collected, its lines joined
  size_t colon = std::string::npos;  // the first colon of field_text

  void Continue(const std::string& line) {
    if (colon != std::string::npos) field_text += line;
  }
  void Start(const std::string& line) {
    Store();
    field_text = line;
    colon = line.find(':');
  }
  void Store() {
    if (colon != std::string::npos) {
      const std::string_view name = HeaderFieldName(field_text);
      for (size_t field = 0; field < kCollectedFieldCount; ++field) {
        if (EqualsNoCase(name, kCollectedFieldNames[field])) {
          values[field].push_back(field_text.substr(colon + 1));
          break;
        }
      }
    }
    field_text.clear();
    colon = std::string::npos;
  }
  void Clear() {
    for (std::vector<std::string>& field : values) field.clear();
    field_text.clear();
    colon = std::string::npos;
  }
};

// The type and encoding fields of the header a reader reads a part with
// when it takes them from the first fields of `first` and, where those have
// none, of `second`; values keep their line ends.
std::string ReadingFields(const CollectedFields& first, const CollectedFields& second) {
  std::string header;
  for (const CollectedField field : {kContentType, kTransferEncoding}) {
    const std::vector<std::string>& values = first.values[field].empty() ? second.values[field] : first.values[field];
    if (!values.empty()) header.append(kCollectedFieldNames[field]).append(":").append(values.front());
  }
  return header;
}

// The same with every disposition of both: they name the part.
std::string ReadingHeader(const CollectedFields& first, const CollectedFields& second) {
  std::string header = ReadingFields(first, second);
  for (const CollectedFields* fields : {&first, &second}) {
    for (const std::string& value : fields->values[kDisposition]) {
      header.append(kCollectedFieldNames[kDisposition]).append(":").append(value);
    }
  }
  return header;
}

// The type and encoding parameters of a reading's header (ReadingHeader).
MimeParameters ReadingParameters(const std::string& header) {
  CollectedFields fields;
  for (size_t start = 0; start < header.size();) {
    const size_t end = std::min(header.find('\n', start), header.size() - 1) + 1;
    const std::string line = header.substr(start, end - start);
    if (line[0] == ' ' || line[0] == '\t') {
      fields.Continue(line);
    } else {
      fields.Start(line);
    }
    start = end;
  }
  fields.Store();
  MimeParameters parameters;
  for (const std::string& value : fields.values[kContentType]) {
    ParseHeaderParameters(StripHeaderComments(value), "mime_type", parameters);
  }
  for (const std::string& value : fields.values[kTransferEncoding]) ParseTransferEncoding(value, parameters);
  return parameters;
}

// The text quoted as a parameter value of a header line.
std::string QuotedValue(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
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
    // so far for its header, and the part ends as after a body. A header
    // longer than any mail has ends where it passes its bound.
    header_bytes_ += line.raw.size();
    const bool too_long = ++header_lines_read_ > kMaxHeaderLines || header_bytes_ > kMaxHeaderBytes;
    if (too_long) MarkMalformed(mime_malformed::kHeaderTooLong);
    if (line.ends_header || line.IsBoundary() || too_long) {
      EndHeader(false, too_long);
      if (state_ == State::kBody) {
        HandleBodyLine(line);
      } else {
        HandleHeaderLine(line);
      }
      return;
    }
    parser_.HeaderLine(line.text);
    if (line.marker == MimeLineMarker::kEmpty) {
      EndHeader(true, false);
      return;
    }
    if (line.at_end) {
      // A part whose header the input ends in (behind a delimiter line at
      // the very end, say) is a part to readers: an empty one at least.
      if (state_ == State::kPartHeader) {
        if (!line.text.empty()) AddHeaderLine(line.text);
        EndHeader(true, false);
        EndPart(std::string(), kind_);
      }
      state_ = State::kFinished;
      return;
    }
    AddHeaderLine(line.text);
    // Readers that read an earlier header on past a delimiter line take
    // this header's lines for its.
    if (read_on_) ReadOnLine(line.text);
  }

  void HandleBodyLine(const MimeLine& line) {
    const bool read_on_ends = read_on_ && IsEmptyLine(line);
    if (read_on_ && !read_on_ends && !line.IsBoundary()) ReadOnLine(line.text);
    // Readers that match boundaries without case end the part here, or
    // end another one.
    if (!line.IsBoundary()) BreakWhereOthersMatch(line);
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

  // mshow, reformime and ripmime read a header that ended at a line that is
  // no field (or at a delimiter line, ripmime) on to its empty line: they
  // take the fields among the lines between for the part's too, pass over
  // the other lines (and ripmime over delimiter lines), and start the body
  // behind the empty line. Which of two type or encoding fields they take
  // is theirs to say: the part is read with each.
  void ReadOnLine(const std::string& text) {
    const bool continuation = text[0] == ' ' || text[0] == '\t';
    const bool field = !continuation && HeaderFieldColon(text) != std::string::npos;
    if (field || (continuation && read_on_fields_.colon != std::string::npos)) read_on_bytes_ += text.size();
    if (read_on_bytes_ > READING_BOUND_READ_ON_BYTES) {
      read_on_ = false;
      MarkMalformed(mime_malformed::kHeaderTooLong);
      return;
    }
    if (continuation) {
      read_on_fields_.Continue(text);
    } else if (field) {
      read_on_fields_.Start(text);
    } else {
      read_on_fields_.Store();
      // A line that is no field for them only for the bytes in front of a
      // content field's name is that field to readers that strip them.
      const std::vector<std::string> found = ContentFieldsInside(text);
      if (!found.empty()) read_on_fields_.Start(found.front());
    }
  }

  // The read on header's empty line came in the body of the part whose
  // header was cut: the body behind it is read with the fields read on too.
  void EndReadOnInBody() {
    read_on_ = false;
    read_on_fields_.Store();
    for (const std::string& header : ReadOnHeaders(nullptr)) parser_.OtherReadersPartStarts(header);
  }

  // The headers the readers that read on read the body behind the empty
  // line with: the fields of the part whose header was cut first, or the
  // fields read on first. With `own` (the fields of the part whose body
  // starts there), only those that read it otherwise than it reads itself.
  std::vector<std::string> ReadOnHeaders(const CollectedFields* own) const {
    const CollectedFields none;
    // The type and encoding of each reading there is.
    std::vector<std::string> readings;
    if (own != nullptr) readings.push_back(ReadingFields(*own, none));
    std::vector<std::string> headers;
    for (const auto& [first, second] :
         {std::pair(&read_on_cut_, &read_on_fields_), std::pair(&read_on_fields_, &read_on_cut_)}) {
      std::string reading = ReadingFields(*first, *second);
      if (std::find(readings.begin(), readings.end(), reading) != readings.end()) continue;
      readings.push_back(std::move(reading));
      headers.push_back(ReadingHeader(*first, *second));
    }
    return headers;
  }

  // Readers that match delimiters without letter case or by their beginning
  // take the line for a delimiter: of an open multipart (see MimeLine), or
  // of one that a line of an outer multipart closed which such a reader
  // took for this one's (lingering_). A line of a multipart that such a
  // delimiter of an outer one closed for them is text to them.
  void BreakWhereOthersMatch(const MimeLine& line) {
    if (line.lenient_boundary) {
      if (line.lenient_level >= others_open_) return;
      // A part opened so at an outer multipart runs, for them, past the
      // delimiters of the ones inside it (EndAtBoundary).
      if (!line.lenient_closing && line.lenient_level + 1 < levels_.size()) others_open_ = line.lenient_level + 1;
      parser_.OtherReadersPartBreak(!line.lenient_closing);
      return;
    }
    if (lingering_.empty() || !line.text.starts_with("--")) return;
    for (const MimeBoundaryMarkers& markers : lingering_) {
      if (StartsWithNoCase(line.text, markers.opening)) {
        parser_.OtherReadersPartBreak(!StartsWithNoCase(line.text, markers.closing));
        return;
      }
    }
  }

  // A boundary line ends the current part, and with it every multipart
  // nested inside the one whose boundary it is; end_part sends the part's
  // end with its kind.
  template <typename EndPart>
  void EndAtBoundary(const MimeLine& line, EndPart end_part) {
    const bool closing = line.marker == MimeLineMarker::kClosingBoundary;
    if (line.level + 1 == levels_.size() && kind_ == kMimePart && closing) kind_ = kMimeLastPart;
    // Readers that took a line of this part for a delimiter of an outer
    // multipart read the part it opened on past this line, into parts of
    // their own here: no reading of that part can be made.
    if (line.level >= others_open_) MarkMalformed(mime_malformed::kDelimiterOfAnother);
    others_open_ = kAllOpen;
    end_part(kind_);
    while (levels_.size() > line.level + 1) {
      // A reader that matches leniently took the line for a delimiter of an
      // inner multipart: for it that one is still open.
      if (line.lenient_boundary) Linger(levels_.back());
      levels_.pop_back();
      parser_.EndNested();
    }
    StartPart();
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

  void Linger(const MimeBoundaryMarkers& markers) {
    if (lingering_.size() == kMaxNesting) lingering_.erase(lingering_.begin());
    lingering_.push_back(markers);
  }

  // A header line as readers take it (CollectedFields); an mbox "From "
  // line is no field at all.
  void AddHeaderLine(const std::string& line) {
    const bool first = header_lines_read_ == 1;
    if (blanks_before_colon_) from_blanks_ += line;
    if (line[0] == ' ' || line[0] == '\t') {
      fields_.Continue(line);
      AddFoundFields(line);
      from_last_ = false;
      return;
    }
    fields_.Store();
    // A "From " line is dropped, but readers take one that ends a header
    // (and is not its first line) for the first line of the body: some
    // read the body from there, some from the empty line.
    from_last_ = line.starts_with("From ") && !first;
    if (line.starts_with("From ")) return;
    // RFC 5322 readers take a name with blanks before its colon for a field
    // (and so does the gateway); Python's email package and readers like it
    // take the line for the first line of the body, and read what follows
    // as body, the rest of this header included, with the fields in front
    // of it (HeaderEndedAtBlanks).
    const size_t field_colon = HeaderFieldColon(line);
    if (!blanks_before_colon_ && field_colon != std::string::npos &&
        (line[field_colon - 1] == ' ' || line[field_colon - 1] == '\t')) {
      blanks_before_colon_ = true;
      before_blanks_ = fields_;
      from_blanks_ = line;
    }
    fields_.Start(line);
    AddFoundFields(line);
  }

  // The part as Python's email package reads it where a field of its
  // header has blanks before its colon: the fields in front of that line,
  // an empty line, and the header's lines from it on, in front of the body
  // (OtherReadersPartStarts adds the empty line that ended the header); empty
  // where it is read alike or not at all. A multipart taken apart
  // (container) that those fields read as a text is read so up to its first
  // part: its parts are the same bytes, checked as parts. Where those fields
  // would take it apart otherwise or decode it first, or it is a forwarded
  // message whose header follows at once (message), no reading of it can be
  // made beside its parts: it is malformed.
  std::string HeaderEndedAtBlanks(bool container, bool message) {
    if (!blanks_before_colon_) return {};
    const CollectedFields none;
    const std::string fields = ReadingHeader(before_blanks_, none);
    if (container) {
      if (ReadingFields(before_blanks_, none) == ReadingFields(fields_, none)) return {};
      if (message || ReadingUnmade(fields)) {
        MarkMalformed(mime_malformed::kBlanksBeforeColon);
        return {};
      }
    }
    return fields + "\r\n" + from_blanks_;
  }

  // Readers that strip bytes glued in front of a field name, or find a
  // field name and colon anywhere in a header (ripmime: inside another
  // field's value), read the part with the content fields they find so
  // (ContentFieldsInside). Those that make them read it otherwise are kept:
  // a multipart or a forwarded message, an encoding readers decode.
  void AddFoundFields(std::string_view line) {
    for (const std::string& found : ContentFieldsInside(line)) {
      const std::string value = found.substr(found.find(':') + 1);
      const bool type = StartsWithNoCase(found, "content-type");
      MimeParameters parameters;
      if (type) {
        ParseHeaderParameters(StripHeaderComments(value), "mime_type", parameters);
      } else {
        ParseTransferEncoding(value, parameters);
      }
      const std::string* encoding = FirstMimeParameter(parameters, "encoding");
      const bool changes = type ? IsMultipart(parameters) || IsForwardedMessage(parameters)
                                : encoding != nullptr && ReadersDecode(*encoding);
      if (changes) found_fields_.values[type ? kContentType : kTransferEncoding].push_back(value);
    }
  }

  // The header those readers read the part with, where it reads otherwise
  // than the part's own; empty for none.
  std::string FoundHeader() const {
    const CollectedFields none;
    if (found_fields_.values[kContentType].empty() && found_fields_.values[kTransferEncoding].empty()) return {};
    if (ReadingFields(found_fields_, fields_) == ReadingFields(fields_, none)) return {};
    return ReadingHeader(found_fields_, fields_);
  }

  // The state of one part, reset where a part (or the text behind a
  // uuencoded block) starts.
  void StartPart() {
    in_block_ = false;
    decoded_body_ = false;
    delivery_status_ = false;
    header_lines_read_ = 0;
    header_bytes_ = 0;
    from_last_ = false;
    blanks_before_colon_ = false;
    before_blanks_.Clear();
    from_blanks_.clear();
  }

  // Why readers would not all take a multipart, a forwarded message or a
  // delivery report apart alike, or nullptr when they would: the fields
  // agree already, so one encoding counts. Readers decode a body under an
  // encoding before they take it apart (a multipart so encoded some decode
  // whole, some take apart), a multipart needs a boundary all of them read
  // the same. A forwarded message or a delivery report under base64 or
  // quoted-printable (as MTAs send reports) is not taken apart here: see
  // IsEncodedForwardedMessage.
  const char* ContainerDoubt(bool multipart) const {
    const std::string* encoding = FirstMimeParameter(parameters_, "encoding");
    if (encoding != nullptr && !IsIdentityEncoding(*encoding)) {
      if (multipart) return mime_malformed::kEncodedMultipart;
      if (IsDecodedMessageEncoding(*encoding)) return nullptr;
      return IsDeliveryStatus(parameters_) ? mime_malformed::kEncodedReport : mime_malformed::kEncodedMessage;
    }
    if (!multipart) return nullptr;
    const std::string* boundary = FirstMimeParameter(parameters_, "boundary");
    if (boundary == nullptr) return mime_malformed::kNoBoundary;
    return IsSureBoundary(fields_.values[kContentType], *boundary) ? nullptr : mime_malformed::kUnreadableBoundary;
  }

  // The header that readers who take "multipart" without a subtype (or
  // with blanks around its "/", which Python's email package takes for no
  // multipart) for a multipart read the body with; empty for any other.
  std::string LooseMultipartHeader() const {
    const std::string* type = FirstMimeParameter(parameters_, "mime_type");
    const std::string* boundary = FirstMimeParameter(parameters_, "boundary");
    if (type == nullptr || boundary == nullptr || !EqualsNoCase(*type, "multipart")) return std::string();
    return "Content-Type: multipart/mixed; boundary=" + QuotedValue(BoundaryOf(*boundary)) + "\n";
  }

  // The parts of a multipart or a forwarded message taken apart are parts
  // of their own: the other readers' reading of its body as a whole with
  // the header of another reading cannot be made beside them where it
  // decodes the body first, or takes it for another multipart or message.
  // Read as a text it adds nothing to check, nor taken apart by the
  // delimiter of a multipart still open, whose lines would have ended it.
  bool ReadingUnmade(const std::string& header) const {
    const MimeParameters reading = ReadingParameters(header);
    const std::string* encoding = FirstMimeParameter(reading, "encoding");
    if (encoding != nullptr && !IsIdentityEncoding(*encoding)) return true;
    if (!IsMultipart(reading)) return IsForwardedMessage(reading);
    const std::string* boundary = FirstMimeParameter(reading, "boundary");
    return boundary == nullptr || std::none_of(levels_.begin(), levels_.end(), [&](const MimeBoundaryMarkers& level) {
             return level.set && level.opening == "--" + BoundaryOf(*boundary);
           });
  }

  // at_empty_line: the header ends at its empty line, not at a line that is
  // no field or a delimiter line; too_long: at its bound.
  void EndHeader(bool at_empty_line, bool too_long) {
    fields_.Store();
    const std::string found_header = FoundHeader();
    found_fields_.Clear();
    // The other readers' header that a read on header ends with this one,
    // at its empty line: their reading of this body, where it is another.
    std::vector<std::string> read_on_headers;
    if (read_on_ && at_empty_line) {
      read_on_ = false;
      read_on_fields_.Store();
      read_on_headers = ReadOnHeaders(&fields_);
    } else if (!at_empty_line && !read_on_ && !too_long) {
      read_on_ = true;
      read_on_bytes_ = 0;
      read_on_cut_ = fields_;
      read_on_fields_.Clear();
    }
    if (from_last_) MarkMalformed(mime_malformed::kFromLineEndsHeader);
    // Two fields that readers could read differently (those that take the
    // first and those that take the last): no reading is sure.
    const char* differ = FieldsDiffer(fields_.values[kContentType], true)         ? mime_malformed::kTwoContentTypes
                         : FieldsDiffer(fields_.values[kTransferEncoding], false) ? mime_malformed::kTwoEncodings
                                                                                  : nullptr;
    if (differ != nullptr) MarkMalformed(differ);
    const auto& types = fields_.values[kContentType];
    const auto& encodings = fields_.values[kTransferEncoding];
    if (std::any_of(types.begin(), types.end(), [](const std::string& value) { return TypeHoldsEncodedWord(value); }) ||
        std::any_of(encodings.begin(), encodings.end(),
                    [](const std::string& value) { return HoldsEncodedWord(value); })) {
      MarkMalformed(mime_malformed::kEncodedWordInField);
    }
    for (const std::string& value : types) {
      ParseHeaderParameters(StripHeaderComments(value), "mime_type", parameters_);
    }
    // The parts of a digest are messages unless they name a type.
    if (types.empty() && state_ == State::kPartHeader && !levels_.empty() && levels_.back().digest) {
      parameters_.emplace("mime_type", "message/rfc822");
    }
    for (const std::string& value : encodings) {
      ParseTransferEncoding(value, parameters_);
      ParseReaderEncodings(value, parameters_);
    }
    bool forwarded = false;
    const bool multipart = IsMultipart(parameters_);
    const bool message = IsForwardedMessage(parameters_);
    // A delivery report is one part, but some readers decode it first and
    // some read its blocks as they stand.
    const char* doubt = differ == nullptr && (multipart || message || IsDeliveryStatus(parameters_))
                            ? ContainerDoubt(multipart)
                            : nullptr;
    if (doubt != nullptr) MarkMalformed(doubt);
    const bool container = multipart || (message && !IsEncodedForwardedMessage(parameters_));
    const bool read_on_doubt =
        container && std::any_of(read_on_headers.begin(), read_on_headers.end(),
                                 [this](const std::string& header) { return ReadingUnmade(header); });
    if (read_on_doubt) MarkMalformed(mime_malformed::kHeaderReadOn);
    // A part taken apart cannot be read besides with a header found inside
    // a line that would take it apart otherwise or decode it first.
    const bool found_doubt = container && !found_header.empty() && ReadingUnmade(found_header);
    if (found_doubt) MarkMalformed(mime_malformed::kContentFieldInside);
    if (!found_header.empty() && !found_doubt) read_on_headers.push_back(found_header);
    const std::string header_ended = HeaderEndedAtBlanks(container, message);
    if (!header_ended.empty()) read_on_headers.push_back(header_ended);
    const bool take_apart =
        differ == nullptr && doubt == nullptr && !read_on_doubt && !found_doubt && !too_long && container;
    if (take_apart && multipart) {
      if (OpenLevel(true, FirstMimeParameter(parameters_, "boundary")) && state_ == State::kMessageHeader) {
        parser_.SetBoundary(levels_.back().opening.substr(2));
      }
    } else if (take_apart) {
      forwarded = OpenLevel(false, nullptr);
    }
    if (!take_apart) {
      const std::string loose = LooseMultipartHeader();
      if (!loose.empty()) read_on_headers.push_back(loose);
    }
    if (state_ == State::kMessageHeader && !fields_.values[kMessageId].empty()) {
      parser_.SetMessageId(StripHeaderComments(fields_.values[kMessageId].front()));
    }
    for (const std::string& value : fields_.values[kDisposition]) {
      ParseHeaderParameters(StripHeaderComments(value), "disposition", parameters_);
    }
    fields_.Clear();
    StartPart();
    // xxencode's data follows a "begin" line too: uudeview decodes it
    // whole, and the uuencode that readers hunt for in a text is looked
    // for beside (the analyzer's blocks), not split off as a part.
    decoded_body_ = std::any_of(parameters_.lower_bound("encoding"), parameters_.upper_bound("encoding"),
                                [](const auto& entry) { return ReadersDecode(entry.second); }) ||
                    std::any_of(parameters_.lower_bound("reader_encoding"), parameters_.upper_bound("reader_encoding"),
                                [](const auto& entry) { return entry.second == "x-xxencode"; });
    delivery_status_ = IsDeliveryStatus(parameters_);
    parser_.BeginBody(parameters_);
    parameters_.clear();
    if (!forwarded) {
      state_ = State::kBody;
      if (!read_on_doubt) {
        for (const std::string& header : read_on_headers) parser_.OtherReadersPartStarts(header);
      }
      return;
    }
    // The forwarded message is the one part of the part that holds it: its
    // header follows at once.
    EndPart(std::string(), kind_);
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
    read_on_ = false;
    malformed_reason_ = mime_malformed::kTooManyParts;
    if (state_ == State::kBody) {
      // A uuencoded block under way stays inline text: it is no part of
      // its own with a header.
      if (in_block_) kind_ = kMimeUuencoded;
      return;
    }
    fields_.Clear();
    found_fields_.Clear();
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
  size_t header_bytes_ = 0;           // and their bytes
  bool from_last_ = false;            // the last of them was a "From " line, not the first
  bool blanks_before_colon_ = false;  // a field of them has blanks before its colon
  CollectedFields before_blanks_;     // the fields in front of the first such field
  std::string from_blanks_;           // the header's lines from it on
  // A header ended at a line that is no field or at a delimiter line, and no
  // empty line came since: readers that read on take the fields so far for
  // header lines (ReadOnLine). The fields of the header that was cut, those
  // read on behind it, and the bytes read on.
  bool read_on_ = false;
  CollectedFields read_on_cut_;
  CollectedFields read_on_fields_;
  CollectedFields found_fields_;  // the content fields found inside the header's lines (AddFoundFields)
  size_t read_on_bytes_ = 0;
  const char* malformed_reason_ = nullptr;   // why the current part cannot be read for sure, if it cannot
  std::vector<MimeBoundaryMarkers> levels_;  // the open multiparts, outermost first
  // Multiparts that readers matching delimiters without case still take for
  // open (EndAtBoundary), the last kMaxNesting of them.
  std::vector<MimeBoundaryMarkers> lingering_;
  // How many of the open multiparts those readers take for open, where a
  // line of the current part they took for a delimiter of an outer one
  // closed the others; kAllOpen where they agree.
  static constexpr size_t kAllOpen = SIZE_MAX;
  size_t others_open_ = kAllOpen;
  CollectedFields fields_;  // of the current header
  MimeParameters parameters_;
};

}  // namespace

bool IsEncodedForwardedMessage(const MimeParameters& parameters) {
  const std::string* encoding = FirstMimeParameter(parameters, "encoding");
  return HasType(parameters, "message/") && encoding != nullptr && IsDecodedMessageEncoding(*encoding);
}

void ParseMimeMessage(CBasicMailParser& parser, std::istream& input, MimePartBudget& budget, MimeLineEnds ends) {
  MimeParse(parser, input, budget, ends).Run();
}

void ParseMimeMessage(CBasicMailParser& parser, std::istream& input, MimeLineEnds ends) {
  MimePartBudget budget;
  ParseMimeMessage(parser, input, budget, ends);
}
