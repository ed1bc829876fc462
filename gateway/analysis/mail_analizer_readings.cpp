// The check of what other readers read in a body besides the part itself
// (PartBody): the blocks they decode as parts of their own, each copied out
// of the body's file and checked as a body with the encodings its field
// named, the stretches they read as parts, each taken apart as they read
// it, and a message behind the start of the part's file. Every one of them
// is another reader's reading (CheckBody's extra), and the message has a
// bound on them all.
#include <streambuf>

#include "gateway/analysis/mail_analizer.h"

#include "common/file_read.h"
#include "gateway/analysis/repeated_readings.h"
#include "gateway/mime/message_behind.h"

namespace {

// Hands what is written to it to the search for a message behind the
// part's start; a write once the search is decided fails, which stops a
// decoder.
class BehindSearchSink : public std::streambuf {
 public:
  explicit BehindSearchSink(MessageBehindSearch& search) : search_(search) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::eof();
    const char byte = traits_type::to_char_type(c);
    return search_.Add(std::string_view(&byte, 1)) ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    return search_.Add(std::string_view(data, static_cast<size_t>(size))) ? size : 0;
  }

 private:
  MessageBehindSearch& search_;
};

// The decoder of the part's own reading, nullptr where it reads the body
// as it stands.
CMimeDecoder::decoder_t OwnDecoder(const MimeParameters& parameters) {
  const std::string* encoding = FirstMimeParameter(parameters, "encoding");
  CMimeDecoder::encoder_t encoder = nullptr;
  CMimeDecoder::decoder_t decoder = nullptr;
  if (encoding == nullptr || !CMimeDecoder::FindByName(ReaderCodecName(*encoding), encoder, decoder)) return nullptr;
  return decoder;
}

// How a stretch or a block is read, for RepeatedReadings: its kind, the
// header in front of it and the encodings it is decoded with, each value
// behind its length so that no two ways read as one.
std::string WayOf(const PartBody::Stretch& stretch) {
  return "stretch " + std::string(stretch.own_parameters ? "own " : "") + std::to_string(stretch.header.size()) + ":" +
         stretch.header;
}

std::string WayOf(const CEmbeddedBlocks::Block& block) {
  std::string way = "block";
  for (const auto& [key, value] : block.parameters) {
    way += " " + std::to_string(key.size()) + ":" + key + std::to_string(value.size()) + ":" + value;
  }
  return way;
}

}  // namespace

void CMailAnalizer::CheckOtherReadings(const std::string& body_file, const PartBody& body,
                                       const MimeParameters& parameters, PartCheck& check, size_t depth) {
  // A malformed part is not taken apart in any reading: it takes the error
  // action as it stands.
  if (check.malformed_reason != nullptr) return;
  if (!body.all_kept()) NoteReadingsBound(check);
  // A reading the same as one made already of this body found what that
  // one found: it is not made again, and costs none of the bound.
  RepeatedReadings made(body_file);
  for (const PartBody::Stretch& stretch : body.stretches()) {
    if (stretch.end == stretch.start || made.Repeats(WayOf(stretch), stretch.start, stretch.end)) continue;
    if (!SpendReading(check)) return;
    const BodyRange range{stretch.start, stretch.end, stretch.header.empty() ? nullptr : &stretch.header};
    CheckBodyRange(body_file, range, stretch.own_parameters ? &parameters : nullptr, "_R_",
                   "a part as other readers read it", check, depth, true);
  }
  for (const CEmbeddedBlocks::Block& block : body.blocks().blocks()) {
    if (block.end == block.start || made.Repeats(WayOf(block), block.start, block.end)) continue;
    if (!SpendReading(check)) return;
    CheckBodyRange(body_file, {block.start, block.end, nullptr}, &block.parameters, "_E_",
                   "a block of the part as other readers decode it", check, depth, true);
  }
  // A forwarded message under an encoding is taken apart already; a
  // message behind a start is looked for once, not in its own reading.
  if (IsEncodedForwardedMessage(parameters) || behind_readings_ > 0) return;
  CheckMessageBehind(body_file, parameters, check, depth);
}

bool CMailAnalizer::SpendReading(PartCheck& check) {
  if (check.status == CS_DETECTED) return false;
  // Past the bound no more readings are made, and the part is not
  // completely checked: the readings left unmade may be the one a reader
  // makes (a text of decoys in front of it spends the bound).
  if (extra_budget_.left == 0) {
    NoteReadingsBound(check);
    return false;
  }
  --extra_budget_.left;
  return true;
}

void CMailAnalizer::NoteReadingsBound(PartCheck& check, const char* reason) {
  PartCheck bound;
  bound.status = CS_ERROR;
  bound.statuses.insert(CS_ERROR);
  bound.scan_result = vorn::lang_context("SCAN_RESULT", "ERROR");
  bound.reason = reason;
  TakeWorseCheck(check, bound);
}

void CMailAnalizer::CheckMessageBehind(const std::string& body_file, const MimeParameters& parameters, PartCheck& check,
                                       size_t depth) {
  // The part's first bytes as its own reading gives them. A part file that
  // cannot be read back fails the analysis as any other read does: the
  // reading it would have made is not passed by.
  const CMimeDecoder::decoder_t decoder = OwnDecoder(parameters);
  MessageBehindSearch* made = BehindSearchFor(body_file, decoder);
  MessageBehindSearch own;
  MessageBehindSearch& search = made != nullptr ? *made : own;
  if (made == nullptr) {
    InputFile in(body_file);
    BehindSearchSink sink(search);
    std::ostream out(&sink);
    if (decoder != nullptr) {
      decoder(in, out);
    } else if (in) {
      out << in.rdbuf();
    }
    if (in.Error() != 0) {
      NoteLocalFailure("read", "the part file", body_file, in.Error());
      return;
    }
  }
  const size_t start = search.Finish();
  // A header too long to be read may be the message's: the part is not
  // completely checked.
  if (search.bounded()) NoteReadingsBound(check, mime_malformed::kHeaderTooLong);
  if (start == std::string_view::npos || !SpendReading(check)) return;
  const BodyRange range{static_cast<std::streamoff>(start), CEmbeddedBlocks::kToTheEnd, nullptr};
  constexpr char kWhat[] = "a message behind the start of the part";
  ++behind_readings_;
  struct Leave {
    size_t& readings;
    ~Leave() { --readings; }
  } leave{behind_readings_};
  if (decoder == nullptr) {
    CheckBodyRange(body_file, range, nullptr, "_B_", kWhat, check, depth, true);
    return;
  }
  const std::string decoded = temp_files_.MakeName(TempPrefix("_B_"));
  if (WriteFromPart(body_file, decoded, kWhat, decoder)) {
    CheckBodyRange(decoded, range, nullptr, "_B_", kWhat, check, depth, true);
  }
  temp_files_.RemoveFile(decoded);
}
