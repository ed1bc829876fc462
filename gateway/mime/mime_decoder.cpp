// CMimeDecoder: the table of transfer encodings and their codecs.
#include "gateway/mime/mime_decoder.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "gateway/core/strings.h"

#include "gateway/mime/mime_codecs.h"
#include "gateway/mime/mime_header.h"

#include "bases/modules/readings.h"

namespace {

struct CodecRow {
  std::string_view name;
  char key;
  CMimeDecoder::encoder_t encoder;
  CMimeDecoder::decoder_t decoder;
};

// Searched in row order.
constexpr CodecRow kCodecs[] = {
    {"base64", 'b', EncodeBase64, DecodeBase64},
    {"quoted-printable", 'q', EncodeQuotedPrintable, DecodeQuotedPrintable},
    {"x-uue", 'u', EncodeUuencode, DecodeUuencode},
};

const CodecRow* RowByName(std::string_view encoding) {
  for (const CodecRow& row : kCodecs) {
    if (StartsWithNoCase(encoding, row.name)) return &row;
  }
  return nullptr;
}

const CodecRow& RequireRow(std::string_view encoding) {
  const CodecRow* row = RowByName(encoding);
  if (row == nullptr) throw CMimeDecoder::mime_error_no_codec;
  return *row;
}

}  // namespace

void CMimeDecoder::Decode(std::string_view encoding, std::istream& input, std::ostream& output) {
  RequireRow(encoding).decoder(input, output);
}

void CMimeDecoder::Encode(std::string_view encoding, std::istream& input, std::ostream& output, const char* file_name) {
  RequireRow(encoding).encoder(input, output, file_name);
}

bool CMimeDecoder::FindByName(std::string_view encoding, encoder_t& encoder, decoder_t& decoder) {
  const CodecRow* row = RowByName(encoding);
  if (row == nullptr) return false;
  encoder = row->encoder;
  decoder = row->decoder;
  return true;
}

std::string_view ReaderCodecName(std::string_view encoding) {
  const bool uue = encoding.size() == 3 ? StartsWithNoCase(encoding, "uue")
                                        : encoding.size() == 8 && StartsWithNoCase(encoding, "uuencode");
  return uue ? std::string_view("x-uue") : encoding;
}

bool ReadersDecode(std::string_view encoding) { return RowByName(ReaderCodecName(encoding)) != nullptr; }

bool CMimeDecoder::FindByKey(char key, encoder_t& encoder, decoder_t& decoder) {
  for (const CodecRow& row : kCodecs) {
    if (row.key != key) continue;
    encoder = row.encoder;
    decoder = row.decoder;
    return true;
  }
  return false;
}

namespace {

constexpr CMimeDecoder::decoder_t kQuotedPrintableReaders[] = {
    DecodeQuotedPrintableStripped, DecodeQuotedPrintableDropping, DecodeQuotedPrintableLoose,
    DecodeQuotedPrintableTriplets, DecodeQuotedPrintableWithoutCr};
constexpr CMimeDecoder::decoder_t kBase64Readers[] = {DecodeBase64Segments};
// uudeview reads a "begin" block as xxencode where its lines tell it so.
constexpr CMimeDecoder::decoder_t kUuencodeReaders[] = {DecodeUuencodeFromBegin, DecodeUuencodeLenient,
                                                        DecodeXxencodeTold};
constexpr CMimeDecoder::decoder_t kBinHexReaders[] = {DecodeBinHexWhole};
// uudeview's yEnc first, then as the decoders that read its odd lines and
// line ends otherwise; uudeview's xxencode from the first line that is one.
constexpr CMimeDecoder::decoder_t kYencReaders[] = {DecodeYencLineEndsFirst, DecodeYencStream};
constexpr CMimeDecoder::decoder_t kXxencodeReaders[] = {DecodeXxencodeFromData};

struct ReaderRow {
  std::string_view name;
  CMimeDecoder::decoder_t decoder;
};
constexpr ReaderRow kReaderDecoders[] = {
    {"base64", DecodeBase64},  {"quoted-printable", DecodeQuotedPrintable},
    {"x-uue", DecodeUuencode}, {"binhex", DecodeBinHex},
    {"x-yenc", DecodeYenc},    {"x-xxencode", DecodeXxencode},
};

// The readings' table of encoding names (bases/modules/readings.h).
constexpr ReadingEncoding kEncodingNames[] = {READING_ENCODINGS};

// The reader decoder's name (kReaderDecoders) of a codec of the table.
std::string_view ReaderCodecOf(int codec) {
  switch (codec) {
    case READING_BASE64:
      return "base64";
    case READING_QP:
      return "quoted-printable";
    case READING_UU:
      return "x-uue";
    case READING_BINHEX:
      return "binhex";
    case READING_YENC:
      return "x-yenc";
    default:
      return "x-xxencode";
  }
}

// The decoder Python's email package (and the check of the part itself)
// decodes the encoding with, or nullptr.
CMimeDecoder::decoder_t OwnDecoder(std::string_view encoding) {
  const CodecRow* row = RowByName(ReaderCodecName(encoding));
  return row == nullptr ? nullptr : row->decoder;
}

// The first word of a Content-Transfer-Encoding value, as the parser reads it.
std::string FirstWord(std::string_view value) {
  MimeParameters one;
  ParseTransferEncoding(value, one);
  const std::string* word = FirstMimeParameter(one, "encoding");
  return word == nullptr ? std::string() : *word;
}

// The name lenient readers read in a Content-Transfer-Encoding value: every
// blank, line end and comment dropped, lower case (readings.h).
std::string LenientName(std::string_view value) {
  char name[32];
  const unsigned n = reading_encoding_name(value.data(), static_cast<unsigned>(std::min<size_t>(value.size(), ~0u)),
                                           name, sizeof name);
  return n < sizeof name ? std::string(name, n) : std::string();
}

}  // namespace

std::span<const CMimeDecoder::decoder_t> OtherReadersDecoders(CMimeDecoder::decoder_t decoder) {
  if (decoder == DecodeQuotedPrintable) return kQuotedPrintableReaders;
  if (decoder == DecodeBase64) return kBase64Readers;
  if (decoder == DecodeUuencode) return kUuencodeReaders;
  if (decoder == DecodeBinHex) return kBinHexReaders;
  if (decoder == DecodeYenc) return kYencReaders;
  if (decoder == DecodeXxencode) return kXxencodeReaders;
  return {};
}

bool OtherReadersDecodeOtherwise(CMimeDecoder::decoder_t decoder, std::istream& input) {
  if (decoder == DecodeQuotedPrintable) return QuotedPrintableReadingsDiffer(input);
  if (decoder == DecodeBase64) return Base64ReadingsDiffer(input);
  if (decoder == DecodeYenc) return YencReadingsDiffer(input);
  // Decoding is cheap beside a check, and a reading that gives the bytes of
  // one checked before is not checked again.
  return decoder == DecodeUuencode || decoder == DecodeBinHex || decoder == DecodeXxencode;
}

CMimeDecoder::decoder_t ReaderDecoder(std::string_view name) {
  for (const ReaderRow& row : kReaderDecoders) {
    if (row.name == name) return row.decoder;
  }
  return nullptr;
}

void ParseReaderEncodings(std::string_view value, MimeParameters& parameters) {
  const std::string own = FirstWord(value);
  const CMimeDecoder::decoder_t own_decoder = OwnDecoder(own);
  std::vector<std::string_view> names;
  if (ToLowerString(value).find("base64") != std::string::npos) names.push_back("base64");
  // The name as lenient readers read it ("base 64", "B"), as it stands in
  // the table (the names only other readers decode under too: MIME-tools'
  // BinHex and "x-uu", uudeview's yEnc and xxencode, GNU Mailutils' letters)
  // or, where it only begins with a codec's name, as the part's own reading
  // would take it.
  const std::string lenient = LenientName(value);
  for (const ReadingEncoding& row : kEncodingNames) {
    if (lenient == row.name) names.push_back(ReaderCodecOf(row.codec));
  }
  const CMimeDecoder::decoder_t lenient_decoder = OwnDecoder(lenient);
  for (const ReaderRow& row : kReaderDecoders) {
    if (row.decoder == lenient_decoder) names.push_back(row.name);
  }
  for (const std::string_view name : names) {
    if (ReaderDecoder(name) == own_decoder) continue;
    const auto [first, last] = parameters.equal_range("reader_encoding");
    if (std::any_of(first, last, [&](const auto& entry) { return entry.second == name; })) continue;
    parameters.emplace_hint(last, "reader_encoding", std::string(name));
  }
}
