// The parser callbacks of the message analyzer: every part is filtered or
// checked once and written into each group's processed copy as the group's
// action for its status says.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <span>
#include <streambuf>
#include <string_view>

#include <sys/stat.h>

#include "gateway/core/log.h"
#include "gateway/core/stats.h"
#include "gateway/core/strings.h"
#include "gateway/core/thread.h"
#include "gateway/analysis/engine_proxy.h"
#include "gateway/analysis/check_status_names.h"
#include "gateway/analysis/mail_analizer.h"
#include "gateway/compose/template_values.h"
#include "gateway/mime/crlf_writer.h"
#include "gateway/mime/mime_decoder.h"
#include "template/lang_error.h"
#include "template/lang_parser.h"

namespace {
constexpr size_t kBlock = 4096;

// Copies the whole stream; false when the output failed.
bool CopyStream(std::istream& in, std::ostream& out) {
  char block[kBlock];
  while (in) {
    in.read(block, sizeof block);
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    if (!out.write(block, got)) return false;
  }
  return !in.bad() && static_cast<bool>(out);
}

// Each value once, in order.
std::vector<std::string> UniqueValues(const MimeParameters& parameters, const std::string& key, bool lower) {
  std::vector<std::string> values;
  const auto [begin, end] = parameters.equal_range(key);
  for (auto it = begin; it != end; ++it) {
    const std::string value = lower ? ToLowerString(it->second) : it->second;
    if (std::find(values.begin(), values.end(), value) == values.end()) values.push_back(value);
  }
  return values;
}

bool StartsWithNoCase(const std::string& line, std::string_view prefix) {
  return line.size() >= prefix.size() && ToLowerString(std::string_view(line).substr(0, prefix.size())) == prefix;
}

// SCAN_RESULT "FILTERED" with the one child that names the matching mask.
vorn::lang_context FilteredNode(const char* child_name, const std::string& mask) {
  vorn::lang_context node("SCAN_RESULT", "FILTERED");
  vorn::lang_context child(child_name, mask);
  child.var(child_name) = mask;
  node.add_child(std::move(child));
  return node;
}

// A filtered part stands for itself alone.
const CheckStatusSet kFilteredOnly = {CS_FILTERED};

// Where a placeholder's text stands: as a part of its own ("PART"), which
// the template gives its header, or inside text ("INLINE": a uuencoded
// block, or the text before the first or after the last part of a
// multipart, where a header would be text).
const char* PlaceOf(int part_kind) {
  return part_kind == kMimeUuencoded || part_kind == kMimePreamble || part_kind == kMimeEpilogue ? "INLINE" : "PART";
}

// A uuencoded block has no header: it carries a file, of no type it names,
// and is filtered and shown as such a file. Other text without a header is
// plain text (and shows no type).
constexpr char kUuencodedType[] = "application/octet-stream";
constexpr char kTextType[] = "text/plain";

std::string DefaultMimeType(int part_kind) { return part_kind == kMimeUuencoded ? kUuencodedType : kTextType; }
std::string DefaultShownType(int part_kind) { return part_kind == kMimeUuencoded ? kUuencodedType : std::string(); }

// The text as a quoted string of a header line: quotes and backslashes
// escaped, and no line end (the parser takes only boundaries of visible
// characters, so nothing is lost for them).
std::string QuotedString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

std::string CanonicalLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      out += "\r\n";
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      continue;
    }
    out += c;
  }
  return out;
}

std::string EscapeBoundaryLines(const std::string& text, const std::vector<std::string>& boundaries) {
  std::string out;
  out.reserve(text.size());
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    const std::string_view line =
        std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
    const bool delimiter =
        line.starts_with("--") && std::any_of(boundaries.begin(), boundaries.end(), [&](const std::string& boundary) {
          return line.size() >= boundary.size() + 2 && line.substr(2, boundary.size()) == boundary;
        });
    if (delimiter) out += ' ';
    out += line;
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

std::string NormaliseLineEnds(const std::string& line) {
  std::string out;
  out.reserve(line.size() + 1);
  for (const char c : line) {
    if (c == '\r') continue;
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

void AppendName(std::string& names, const std::string& name) {
  if (name.empty()) return;
  if (!names.empty()) names += ", ";
  names += name;
}

std::vector<std::string_view> SplitNames(std::string_view names) {
  constexpr std::string_view kSeparator = ", ";
  std::vector<std::string_view> split;
  for (size_t start = 0; start < names.size();) {
    const size_t end = std::min(names.find(kSeparator, start), names.size());
    split.push_back(names.substr(start, end - start));
    start = end + kSeparator.size();
  }
  return split;
}

void AppendNewNames(std::string& names, const std::string& more) {
  const std::vector<std::string_view> listed = SplitNames(names);
  std::set<std::string, std::less<>> known(listed.begin(), listed.end());
  for (const std::string_view name : SplitNames(more)) {
    if (known.emplace(name).second) AppendName(names, std::string(name));
  }
}

std::string JoinPartValues(const MimeParameters& parameters, const std::string& key) {
  // Mail clients give an attachment's name twice, as name= and filename=: a
  // name they agree on is the part's name, given once.
  std::string joined;
  bool first = true;
  for (const std::string& value : UniqueValues(parameters, key, false)) {
    if (!first) joined += ", ";
    joined += value;
    first = false;
  }
  return joined;
}

std::string CMailAnalizer::TempPrefix(const char* tag) const {
  char id[32];
  std::snprintf(id, sizeof id, "%lx", CurrentThreadId());
  return std::string(id) + tag;
}

void CMailAnalizer::BeginMessage() {
  header_lines_.clear();
  first_part_ = true;
  held_line_.clear();
  boundaries_.clear();
  known_boundaries_.clear();
  depth_ = 0;
  removed_from_depth_.assign(groups_.size(), kNotRemoved);
  listed_parts_.assign(groups_.size(), ListedParts());
  body_file_ = temp_files_.MakeName(TempPrefix("_S_"));
}

void CMailAnalizer::EndNested() {
  if (depth_ > 0) --depth_;
  for (size_t& depth : removed_from_depth_) {
    if (depth > depth_) depth = kNotRemoved;
  }
}

void CMailAnalizer::HeaderLine(const std::string& line) { header_lines_.push_back(NormaliseLineEnds(line)); }

void CMailAnalizer::BeginBody(MimeParameters& parameters) {
  // Every part is written to the same file: one that cannot be opened must
  // never leave the last part's bytes to be checked in its place.
  if (!body_.Open(body_file_, parameters)) NoteLocalFailure("write", "the part file", body_file_, body_.Error());
  parameters_ = parameters;
  // Every boundary a header of the message names, followed or not: no text
  // of the gateway's own may start a line with one.
  const auto [first, last] = parameters_.equal_range("boundary");
  for (auto it = first; it != last; ++it) {
    const size_t end = it->second.find_last_not_of(" \t");
    const std::string boundary = end == std::string::npos ? std::string() : it->second.substr(0, end + 1);
    if (known_boundaries_.insert(boundary).second) boundaries_.push_back(boundary);
  }
}

// The part file holds the part's bytes as they stand in the message, so the
// engine checks what a reader of the delivered message gets.
void CMailAnalizer::BodyLine(const std::string& line) { body_.Line(line); }

void CMailAnalizer::RebuildTopHeader() {
  std::vector<std::string> kept;
  bool dropping = false;
  for (const std::string& line : header_lines_) {
    if (dropping && !line.empty() && (line[0] == '\t' || line[0] == ' ')) continue;
    dropping = StartsWithNoCase(line, "content-type") || StartsWithNoCase(line, "content-transfer-encoding");
    if (!dropping) kept.push_back(line);
  }
  if (!boundary_.empty()) {
    if (!kept.empty()) kept.pop_back();
    kept.push_back("Content-Type: multipart/mixed; boundary=" + QuotedString(boundary_) + "\r\n");
    kept.push_back("\r\n");
  }
  header_lines_ = std::move(kept);
}

void CMailAnalizer::WriteHeaderLines(CPolicyGroup& group) {
  if (group.CopyStream == nullptr) return;
  for (const std::string& line : header_lines_) *group.CopyStream << line;
}

// The held line gets CR LF like every other line of the copy: a bare LF in
// the queue would let the next line escape the SMTP dot-stuffing.
void CMailAnalizer::FlushHeldLine(CPolicyGroup& group) {
  if (group.CopyStream == nullptr || held_line_.empty()) return;
  *group.CopyStream << NormaliseLineEnds(held_line_);
}

void CMailAnalizer::CopyFileInto(const std::string& path, std::ostream& out) {
  InputFile in(path);
  // A copy without the part's bytes is no copy of the message.
  if (!in) {
    NoteLocalFailure("read", "the part file", path, in.Error());
  } else {
    CopyStream(in, out);
    if (in.Failed()) NoteLocalFailure("read", "the part file", path, in.Error());
  }
  out << body_.held_line_end();
}

namespace {

// True when both files hold the same bytes.
bool SameContent(const std::string& first, const std::string& second) {
  InputFile a(first), b(second);
  if (!a || !b) return false;
  char block_a[kBlock], block_b[kBlock];
  for (;;) {
    a.read(block_a, sizeof block_a);
    b.read(block_b, sizeof block_b);
    if (a.gcount() != b.gcount() || std::memcmp(block_a, block_b, static_cast<size_t>(a.gcount())) != 0) return false;
    if (a.gcount() == 0 || !a || !b) return !a.bad() && !b.bad() && a.eof() == b.eof();
  }
}

// Whether other readers decode the body otherwise than `decoder` does; true
// when the body cannot be read (the second reading then fails too).
bool OtherReadingDiffers(CMimeDecoder::decoder_t decoder, const std::string& body_file) {
  InputFile in(body_file);
  return !in || OtherReadersDecodeOtherwise(decoder, in) || in.Failed();
}

}  // namespace

bool CMailAnalizer::NoteLocalFailure(const char* action, const std::string& what, const std::string& path, int error) {
  if (!local_failure_.failed()) local_failure_ = {action, what, path, error != 0 ? error : EIO, std::string()};
  return false;
}

bool CMailAnalizer::WriteFromPart(const std::string& body_file, const std::string& target, const char* what,
                                  const std::function<void(std::istream&, std::ostream&)>& transform) {
  InputFile in(body_file);
  if (!in) return NoteLocalFailure("read", "the part file", body_file, in.Error());
  TempFileWriter out;
  if (!out.Open(target)) return NoteLocalFailure("write", what, target, out.Error());
  transform(in, out);
  if (in.Failed()) return NoteLocalFailure("read", "the part file", body_file, in.Error());
  if (!out.Close()) return NoteLocalFailure("write", what, target, out.Error());
  return true;
}

bool CMailAnalizer::ForEngine(const std::string& file, const char* what) {
  return GiveToEngineUser(file) || NoteLocalFailure("hand over", what, file, errno);
}

namespace {

// Writes to a stream and hands what is written to a search for a message
// behind a part's start as well, a block at a time (decoders write byte by
// byte too); the search, once decided, takes no more, and the stream is
// written on.
class SearchTee : public std::streambuf {
 public:
  SearchTee(std::ostream& out, MessageBehindSearch& search) : out_(out), search_(search) {
    setp(block_, block_ + sizeof block_);
  }
  SearchTee(const SearchTee&) = delete;
  SearchTee& operator=(const SearchTee&) = delete;

 protected:
  int_type overflow(int_type c) override {
    if (!Flush()) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }
  int sync() override { return Flush() ? 0 : -1; }

 private:
  bool Flush() {
    const auto size = static_cast<size_t>(pptr() - pbase());
    setp(block_, block_ + sizeof block_);
    if (size == 0) return true;
    if (!out_.write(block_, static_cast<std::streamsize>(size))) return false;
    search_.Add(std::string_view(block_, size));
    return true;
  }

  std::ostream& out_;
  MessageBehindSearch& search_;
  char block_[16384];
};

}  // namespace

bool CMailAnalizer::DecodeInto(CMimeDecoder::decoder_t decoder, const std::string& body_file,
                               const std::string& decoded) {
  constexpr char kWhat[] = "the decoded part file";
  // The part's first decoding feeds the search for a message behind its
  // start; the search counts only where the decoding was written whole.
  const bool search = body_file == behind_made_.file && behind_made_.decoder == nullptr;
  if (!search) return WriteFromPart(body_file, decoded, kWhat, decoder) && ForEngine(decoded, kWhat);
  MessageBehindSearch made;
  const auto tee = [&](std::istream& in, std::ostream& out) {
    SearchTee both(out, made);
    std::ostream to_both(&both);
    decoder(in, to_both);
    to_both.flush();
  };
  if (!WriteFromPart(body_file, decoded, kWhat, tee)) return false;
  behind_made_.decoder = decoder;
  behind_made_.search = std::move(made);
  return ForEngine(decoded, kWhat);
}

MessageBehindSearch* CMailAnalizer::BehindSearchFor(const std::string& body_file, CMimeDecoder::decoder_t decoder) {
  if (decoder == nullptr || body_file != behind_made_.file || decoder != behind_made_.decoder) return nullptr;
  return &behind_made_.search;
}

namespace {

// One decoding of a part: the decoder, the name of its encoding, and
// whether it is another reader's (CheckBody's extra readings).
struct Decoding {
  CMimeDecoder::decoder_t decoder;
  std::string encoding;
  bool extra;
};

// The decodings of a part: its own encodings as Python's email package
// decodes them (where other readers decode the body otherwise, as each of
// them does too), then the encodings other readers take from its field.
std::vector<Decoding> DecodingsOf(const std::string& body_file, const std::vector<std::string>& encodings,
                                  const std::vector<std::string>& reader_encodings) {
  std::vector<Decoding> decodings;
  const auto add = [&](CMimeDecoder::decoder_t decoder, const std::string& encoding, bool other) {
    decodings.push_back({decoder, encoding, other});
    const std::span<const CMimeDecoder::decoder_t> others = OtherReadersDecoders(decoder);
    if (others.empty() || !OtherReadingDiffers(decoder, body_file)) return;
    for (const CMimeDecoder::decoder_t reader : others) decodings.push_back({reader, encoding, true});
  };
  for (const std::string& name : encodings) {
    // Mail readers decode "uuencode" and "uue" as "x-uue": so must the check.
    const std::string encoding(ReaderCodecName(name));
    CMimeDecoder::encoder_t encoder = nullptr;
    CMimeDecoder::decoder_t decoder = nullptr;
    if (CMimeDecoder::FindByName(encoding, encoder, decoder)) add(decoder, encoding, false);
  }
  for (const std::string& name : reader_encodings) {
    if (const CMimeDecoder::decoder_t decoder = ReaderDecoder(name); decoder != nullptr) add(decoder, name, true);
  }
  return decodings;
}

// Whether the file holds no byte; a file that cannot be looked at holds some.
bool EmptyFile(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && status.st_size == 0;
}

}  // namespace

// Decodings that produce nothing to check (no codec) are passed over; one
// that cannot be made, or a raw copy that cannot be made, is a local
// failure: the part is not looked at, and the analysis fails (ERROR here,
// which nothing reports). A body that other mail readers decode otherwise
// than Python's email package is checked as each of them decodes it (a
// decoding that gives the bytes of one checked before is not checked again);
// the other decodings are made only where the body holds what they read
// differently (most bodies do not). The most severe reading stands
// (MoreSevere; a cure beside another finding counts as found), the part
// stands for what every reading found, and a found infection ends the
// check. In another reader's reading what the engine found damaged or
// could not look into is dropped (CheckBody), never what it could not check
// to its end, and an empty one is not checked at all.
int32_t CMailAnalizer::CheckPart(const std::string& body_file, const std::vector<std::string>& encodings,
                                 const std::vector<std::string>& reader_encodings, bool extra,
                                 std::string& decoded_file, std::string& used_encoding, CheckStatusSet& statuses,
                                 const char* copy_tag) {
  // The worst reading so far: its status, its file (kept until the end) and
  // its encoding; whether the engine's last answer was on it; what every
  // reading found.
  int32_t worst = CS_CLEAN;
  CheckStatusSet found;
  std::string worst_file;
  std::string worst_encoding;
  bool last_was_worst = true;
  std::vector<std::string> clean;        // the readings checked clean, to compare the next ones with
  std::vector<std::string> passed_over;  // other readers' readings dropped, to compare theirs with
  const auto drop = [&](const std::string& file) {
    if (!file.empty()) temp_files_.RemoveFile(file);
  };
  const auto finish = [&](int32_t status) {
    for (const std::string& file : clean) drop(file);
    for (const std::string& file : passed_over) drop(file);
    if (status == CS_CURED && worst_file == decoded_file) worst_file.clear();
    drop(worst_file);
    if (status != CS_CLEAN) used_encoding = worst_encoding;
    // A part clean in every reading says so, whatever the engine answered
    // on a reading that was dropped.
    if (status == CS_CLEAN) proxy_->Reset();
    // The part stands for what every reading found.
    for (const int32_t reading : found) statuses.insert(status == CS_CURED ? reading : AsFound(reading));
    statuses.insert(status);
    return status;
  };
  // Checks one reading; true when nothing worse can come.
  const auto check = [&](const std::string& file, const std::string& encoding, bool other) {
    int32_t status = other && EmptyFile(file) ? CS_CLEAN : proxy_->CheckFile(file);
    // An engine process that could not check the file whole (short of
    // descriptors or memory, a failed read) judged nothing: the analysis
    // fails as for a file of its own, and is put off for a shortage.
    if (const int error = proxy_->LastSystemError(); error != 0 && !local_failure_.failed()) {
      local_failure_ = {"check", "the part file", file, error, "in an engine process"};
    }
    // Another reader's reading that the engine found damaged (or
    // encrypted) is dropped: that reader makes nothing of it either. One
    // the engine could not check to its end stands, as in the part's own.
    const bool unchecked = status == CS_ERROR || status == CS_PROTECTED;
    if ((other || extra) && unchecked && proxy_->LastDamage()) {
      passed_over.push_back(file);
      last_was_worst = worst == CS_CLEAN;
      return false;
    }
    if (status == CS_CLEAN) {
      clean.push_back(file);
      last_was_worst = worst == CS_CLEAN;
      return false;
    }
    // A cure stands only on the part's own reading: no other can be
    // written back.
    if (other) status = AsFound(status);
    found.insert(status);
    if (!MoreSevere(AsFound(status), AsFound(worst))) {
      drop(file);
      last_was_worst = false;
      return false;
    }
    drop(worst_file);
    worst = status;
    worst_file = file;
    worst_encoding = encoding;
    last_was_worst = true;
    proxy_->KeepLast();
    return AsFound(status) == CS_DETECTED;
  };
  bool decoded = false;  // the part's own reading decodes it
  for (const Decoding& decoding : DecodingsOf(body_file, encodings, reader_encodings)) {
    decoded = decoded || !decoding.extra;
    const std::string file = temp_files_.MakeName(TempPrefix(copy_tag));
    if (!DecodeInto(decoding.decoder, body_file, file)) {
      drop(file);
      return finish(CS_ERROR);
    }
    const auto same = [&](const std::string& seen) { return SameContent(seen, file); };
    if (std::any_of(clean.begin(), clean.end(), same) ||
        ((decoding.extra || extra) && std::any_of(passed_over.begin(), passed_over.end(), same))) {
      drop(file);
      continue;
    }
    if (!check(file, decoding.encoding, decoding.extra)) continue;
    // A cure stands where no other reading found anything.
    if (worst == CS_CURED && found.size() > 1) return finish(AsFound(worst));
    if (worst == CS_CURED) decoded_file = file;
    return finish(worst);
  }
  // The body as it stands, in a copy of the engine user's: the part's own
  // file stays the daemon's alone, so the bytes that go to the copies of the
  // message are the bytes checked whatever an engine process does. Where
  // the part's own reading decodes it, it is another reader's reading.
  const std::string raw = temp_files_.MakeName(TempPrefix(copy_tag));
  constexpr char kWhat[] = "the part's copy for the engine";
  const bool copied =
      WriteFromPart(body_file, raw, kWhat, [](std::istream& in, std::ostream& out) { CopyStream(in, out); }) &&
      ForEngine(raw, kWhat);
  if (!copied) {
    drop(raw);
    return finish(CS_ERROR);
  }
  check(raw, std::string(), extra || decoded);
  // The engine's word (names, reason) is that on the reading that stands.
  if (!last_was_worst) proxy_->RestoreKept();
  return finish(AsFound(worst));
}

void CMailAnalizer::CheckBody(const std::string& body_file, const MimeParameters& parameters,
                              const char* malformed_reason, PartCheck& check, size_t depth, bool extra) {
  // What cannot be read for sure in another reader's reading is read as
  // it stands; where a bound stopped the parser, it was not read to its end
  // either, which is no damage: not completely checked, whatever the
  // reading as it stands finds.
  const bool bounded = malformed_reason != nullptr && extra && mime_malformed::IsBound(malformed_reason);
  const auto note_bound = [&] {
    if (bounded) NoteReadingsBound(check, malformed_reason);
  };
  if (malformed_reason != nullptr && !extra) {
    check.status = CS_ERROR;
    check.statuses.insert(CS_ERROR);
    check.scan_result = vorn::lang_context("SCAN_RESULT", "ERROR");
    check.malformed_reason = malformed_reason;
    check.reason = malformed_reason;
    return;
  }
  const std::vector<std::string> encodings = UniqueValues(parameters, "encoding", true);
  if (IsEncodedForwardedMessage(parameters)) {
    CheckEncodedMessage(body_file, encodings, check, depth, extra);
    // Its text as it stands, and decoded whole, go to the engine as well,
    // as for any other part.
    if (check.status != CS_CLEAN) return note_bound();
  }
  const std::string* type = FirstMimeParameter(parameters, "mime_type");
  const bool text = type == nullptr || StartsWithNoCase(*type, "text/");
  check.status =
      CheckPart(body_file, encodings, UniqueValues(parameters, "reader_encoding", true), extra, check.decoded_file,
                check.used_encoding, check.statuses, text ? kTextCopyTag : kEngineCopyTag);
  vorn::lang_context holder;
  proxy_->GetTemplateValues(holder, check.names);
  // A part whose check failed before the engine answered still says ERROR.
  check.scan_result = holder.children.empty() ? vorn::lang_context("SCAN_RESULT", "ERROR") : holder.children.front();
  // The holder ends here: the result is a tree of its own, which other
  // readings' findings join (TakeWorseCheck).
  check.scan_result.parent = nullptr;
  if (check.status == CS_ERROR && check.scan_result.value != "ERROR") {
    check.scan_result = vorn::lang_context("SCAN_RESULT", "ERROR");
    check.names.clear();
  }
  check.reason = ReplaceControlCharacters(proxy_->LastReason());
  CheckConvertedText(body_file, parameters, check, depth);
  note_bound();
}

void CMailAnalizer::CheckBodyRange(const std::string& body_file, const BodyRange& range,
                                   const MimeParameters* parameters, const char* prefix, const char* what,
                                   PartCheck& check, size_t depth, bool extra) {
  const auto copy_range = [&range](std::istream& in, std::ostream& out) {
    if (range.header != nullptr) out << *range.header << "\r\n";
    if (!in.seekg(range.start)) {
      in.setstate(std::ios::badbit);
      return;
    }
    char bytes[kBlock];
    for (std::streamoff left = range.end == CEmbeddedBlocks::kToTheEnd ? -1 : range.end - range.start; left != 0;) {
      const std::streamsize want =
          left < 0 ? static_cast<std::streamsize>(sizeof bytes) : std::min<std::streamoff>(left, sizeof bytes);
      in.read(bytes, want);
      if (in.gcount() == 0) break;
      out.write(bytes, in.gcount());
      if (left > 0) left -= in.gcount();
    }
  };
  const std::string file = temp_files_.MakeName(TempPrefix(prefix));
  PartCheck other;
  if (!WriteFromPart(body_file, file, what, copy_range)) {
    other.status = CS_ERROR;
    other.scan_result = vorn::lang_context("SCAN_RESULT", "ERROR");
  } else if (parameters != nullptr) {
    CheckBody(file, *parameters, nullptr, other, depth, extra);
  } else {
    CheckMessageFile(file, other, depth, extra);
  }
  temp_files_.RemoveFile(file);
  if (!other.decoded_file.empty()) temp_files_.RemoveFile(other.decoded_file);
  TakeWorseCheck(check, other);
}

void CMailAnalizer::TakeWorseCheck(PartCheck& check, const PartCheck& other) {
  if (other.status == CS_CLEAN) return;
  CheckStatusSet statuses = {AsFound(check.status), AsFound(other.status)};
  for (const int32_t status : check.statuses) statuses.insert(AsFound(status));
  for (const int32_t status : other.statuses) statuses.insert(AsFound(status));
  check.statuses = std::move(statuses);
  for (const vorn::lang_context& finding : other.scan_result.children) {
    const auto& listed = check.scan_result.children;
    const bool known = std::any_of(listed.begin(), listed.end(), [&](const vorn::lang_context& node) {
      return node.name == finding.name && node.value == finding.value;
    });
    if (!known) check.scan_result.add_child(vorn::lang_context(finding));
  }
  if (ReportsNames(other.statuses)) AppendNewNames(check.names, other.names);
  check.status = AsFound(check.status);
  if (MoreSevere(AsFound(other.status), check.status)) {
    check.status = AsFound(other.status);
    check.malformed_reason = other.malformed_reason;
    check.reason = other.reason;
  }
  check.scan_result.name = "SCAN_RESULT";
  check.scan_result.value = StatusWord(check.status);
}

void CMailAnalizer::CheckPartOnce(PartCheck& check, const char* malformed_reason, int part_kind) {
  check.done = true;
  // A uuencoded block is found in a text: MIME-tools and others decode it,
  // Python's email package shows the text.
  // The part's file stays as it is while it is checked: a search made on
  // its decoding holds for the whole check, and for no other file.
  behind_made_ = {body_file_, nullptr, {}};
  CheckBody(body_file_, parameters_, malformed_reason, check, 0, part_kind == kMimeUuencoded);
  CheckOtherReadings(body_file_, body_, parameters_, check, 0);
  behind_made_ = {};
  if (check.malformed_reason != nullptr) {
    PostStatEvent(StatId::kObjectsError, 1);
    return;
  }
  switch (check.status) {
    case CS_CURED:
      PostStatEvent(StatId::kObjectsDisinfected, 1);
      break;
    case CS_SUSPICION:
      PostStatEvent(StatId::kObjectsSuspicious, 1);
      break;
    case CS_PROTECTED:
      PostStatEvent(StatId::kObjectsProtected, 1);
      break;
    case CS_DETECTED:
      PostStatEvent(StatId::kObjectsInfected, 1);
      break;
    default:
      break;
  }
}

void CMailAnalizer::WritePlaceholder(CPolicyGroup& group, int part_kind, const vorn::lang_context& part_node) {
  // The changes to the header lines are this group's alone. The placeholder
  // of a single-part message's body follows the message header without its
  // empty line: the template writes the part's own header. The text before
  // the first part of a multipart keeps the header that holds it (with a
  // multipart/mixed type at the top), and the placeholder stands inline
  // there.
  std::vector<std::string> saved = header_lines_;
  if (first_part_) {
    RebuildTopHeader();
    if (!header_lines_.empty() && part_kind != kMimePreamble) header_lines_.pop_back();
  } else if (part_kind != kMimePreamble) {
    header_lines_.clear();
  }
  FlushHeldLine(group);
  WriteHeaderLines(group);
  header_lines_ = std::move(saved);

  vorn::lang_context context("ZUM_LANGUAGE", "5.0");
  context.add_child(vorn::lang_context("PLACE", PlaceOf(part_kind)));
  context.add_child(vorn::lang_context(part_node));
  // The placeholder text declares UTF-8, as the notices do.
  MakeValuesUtf8(context);
  std::string text;
  try {
    vorn::lang_parser parser(group.PlaceholderTemplate, "");
    parser.parse(context, text, 0);
  } catch (const vorn::zum_lang_err& error) {
    TraceMessage(5, "vorn: error in the placeholder template: %s\n", error.message());
    LogMessage(kLogError, kLogChannelSystem, "SCAN: Placeholder template parsing error: %s.", error.message());
    text = "\r\n";
  } catch (...) {
    TraceMessage(5, "vorn: parsing error in a placeholder template.\n");
    LogMessage(kLogError, kLogChannelSystem, "SCAN: Placeholder template parsing error: unknown.");
    text = "\r\n";
  }
  // Whatever the template made of the part's values, it stays text of this
  // part: CR LF line ends like the rest of the message, no line that a
  // reader could take for a boundary of the message, and, through the line
  // writer of every text the gateway writes, no line over 998 octets nor
  // one broken inside a character (a long file name is wrapped, and a
  // wrapped line opens with a blank, never with a boundary's "--").
  if (group.CopyStream == nullptr) return;
  std::string written;
  CCrlfWriter lines(written);
  lines.Write(EscapeBoundaryLines(CanonicalLineEnds(text), boundaries_));
  lines.Finish();
  *group.CopyStream << written;
}

void CMailAnalizer::WritePart(CPolicyGroup& group, int32_t action, int part_kind, const MimeParameters& parameters,
                              const PartCheck& check, const vorn::lang_context& part_node) {
  switch (action) {
    case ACTION_REMOVE:
      // The held line is not written: the line that ended the removed part
      // takes the place of the one before it. The text before the first part
      // of a multipart goes, its header stays: the parts behind it need it.
      if (first_part_ || part_kind == kMimePreamble) {
        FlushHeldLine(group);
        WriteHeaderLines(group);
      }
      return;
    case ACTION_CURE: {
      FlushHeldLine(group);
      WriteHeaderLines(group);
      // Only a cure that stands for the whole part is written back.
      if (group.CopyStream == nullptr || check.decoded_file.empty() || check.status != CS_CURED) return;
      InputFile cured(check.decoded_file);
      if (!cured) {
        NoteLocalFailure("read", "the cured part file", check.decoded_file, cured.Error());
        return;
      }
      try {
        const std::string names = JoinPartValues(parameters, "name");
        CMimeDecoder::Encode(check.used_encoding, cured, *group.CopyStream, names.c_str());
      } catch (CMimeDecoder::mime_error_t) {
      }
      return;
    }
    case ACTION_PLACEHOLDER:
      WritePlaceholder(group, part_kind, part_node);
      return;
    default:
      FlushHeldLine(group);
      WriteHeaderLines(group);
      if (group.CopyStream != nullptr) CopyFileInto(body_file_, *group.CopyStream);
      return;
  }
}

void CMailAnalizer::ListPart(size_t group_index, int32_t status, vorn::lang_context&& part_node) {
  ListedParts& listed = listed_parts_[group_index];
  if (status == CS_CLEAN && listed.clean >= kListedCleanParts) {
    ++listed.omitted;
    return;
  }
  if (status == CS_CLEAN) ++listed.clean;
  groups_[group_index].TemplateContext->add_child(std::move(part_node));
}

void CMailAnalizer::EndMessage(const std::string& line, int part_kind, bool malformed) {
  // The line end a delimiter takes from the part file still goes to the
  // copies (CopyFileInto). A part file that could not be opened or written
  // whole (a full disk, no descriptor left) is neither checked nor copied as
  // if it were the part: the analysis fails, and the message is checked
  // again later.
  if (!body_.End(line)) NoteLocalFailure("write", "the part file", body_file_, body_.Error());
  if (malformed) PostStatEvent(StatId::kMalformedMessages, 1);
  const char* malformed_reason =
      malformed ? (malformed_reason_ != nullptr ? malformed_reason_ : kMalformedReason) : nullptr;
  malformed_reason_ = nullptr;
  proxy_->Reset();
  PartCheck check;
  const bool filterable = part_kind != kMimePreamble && part_kind != kMimeEpilogue;
  const bool head = part_kind == kMimeNestedHead;
  const std::vector<std::string> names = UniqueValues(parameters_, "name", false);
  const std::string* first_type = FirstMimeParameter(parameters_, "mime_type");
  const std::string mime_type = first_type != nullptr ? *first_type : DefaultMimeType(part_kind);
  const std::string shown_type =
      first_type != nullptr ? JoinPartValues(parameters_, "mime_type") : DefaultShownType(part_kind);

  // After a local failure nothing is checked or copied: the analysis is
  // made again as a whole.
  for (size_t index = 0; index < groups_.size() && !local_failure_.failed(); ++index) {
    CPolicyGroup& group = groups_[index];
    // Parts inside a part the group removed or replaced went with it.
    if (!group.HasRecipients() || depth_ >= removed_from_depth_[index]) continue;
    vorn::lang_context part("PART", "-");
    // Names are made safe where they are read; the other values from the
    // message are made safe here, before a template puts them into a message.
    part.var("PARTNAME") = JoinPartValues(parameters_, "name");
    part.var("PARTMIMETYPE") = ReplaceControlCharacters(shown_type);
    part.var("PARTCHARSET") = ReplaceControlCharacters(JoinPartValues(parameters_, "charset"));

    int32_t status = CS_CLEAN;
    std::string mask;
    if (filterable && group.MatchesMime(mime_type, mask)) {
      status = CS_FILTERED;
      part.add_child(FilteredNode("FILTERED_MIME", mask));
      AppendName(group.FoundNames, "MIME match mask:" + mask);
    } else if (filterable && group.MatchesName(names, mask)) {
      status = CS_FILTERED;
      part.add_child(FilteredNode("FILTERED_NAME", mask));
      AppendName(group.FoundNames, "name match mask:" + mask);
    }
    if (status == CS_FILTERED) {
      PostStatEvent(StatId::kObjectsFiltered, 1);
    } else {
      if (!check.done) CheckPartOnce(check, malformed_reason, part_kind);
      status = check.status;
      vorn::lang_context& result = part.add_child(vorn::lang_context(check.scan_result));
      group.AddReason(check.reason);
      if (!check.reason.empty()) {
        vorn::lang_context reason("PARTREASON", check.reason);
        reason.var("PARTREASON") = check.reason;
        result.add_child(std::move(reason));
      }
      if (ReportsNames(check.statuses)) AppendName(group.FoundNames, check.names);
    }

    const std::string status_name = GetStatusName(status);
    part.var("PARTSTATUS") = status_name;
    TraceMessage(5, "AV: Part check diagnoze = %s\n", status_name.c_str());
    // A part that stands for several statuses (read in several ways, or a
    // forwarded message taken apart) brings every one of them: the group
    // blocks, notifies and keeps a copy as it would for each of them at the
    // top of the message, and takes no action that lets one of them pass.
    const CheckStatusSet& statuses = status == CS_FILTERED ? kFilteredOnly : check.statuses;
    for (const int32_t folded : statuses) group.AddStatus(folded);
    const int32_t action = group.ActionForAll(statuses);
    part.var("PARTACTION") = ActionWord(action);
    part.var("PARTREASON") = status == CS_FILTERED ? std::string() : check.reason;
    if (head && status == CS_FILTERED && (action == ACTION_REMOVE || action == ACTION_PLACEHOLDER)) {
      // A filtered multipart or forwarded message goes as a whole, with
      // every part it holds.
      WritePart(group, action, first_part_ ? kMimeSinglePart : kMimePart, parameters_, check, part);
      removed_from_depth_[index] = depth_ + 1;
    } else {
      // Otherwise the action is on its own text: its header stays, for the
      // parts behind it.
      WritePart(group, action, head ? kMimePreamble : part_kind, parameters_, check, part);
    }
    if (group.TemplateContext != nullptr) ListPart(index, status, std::move(part));
  }

  held_line_ = line;
  first_part_ = false;
  if (head) ++depth_;
  header_lines_.clear();
  if (!check.decoded_file.empty()) temp_files_.RemoveFile(check.decoded_file);
  temp_files_.RemoveFile(body_file_);
}
