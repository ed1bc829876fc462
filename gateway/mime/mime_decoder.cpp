#include "gateway/mime/mime_decoder.h"

#include "gateway/mime/mime_codecs.h"
#include "gateway/mime/mime_header.h"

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
constexpr CMimeDecoder::decoder_t kUuencodeReaders[] = {DecodeUuencodeFromBegin};

}  // namespace

std::span<const CMimeDecoder::decoder_t> OtherReadersDecoders(CMimeDecoder::decoder_t decoder) {
  if (decoder == DecodeQuotedPrintable) return kQuotedPrintableReaders;
  if (decoder == DecodeBase64) return kBase64Readers;
  if (decoder == DecodeUuencode) return kUuencodeReaders;
  return {};
}

bool OtherReadersDecodeOtherwise(CMimeDecoder::decoder_t decoder, std::istream& input) {
  if (decoder == DecodeQuotedPrintable) return QuotedPrintableReadingsDiffer(input);
  if (decoder == DecodeBase64) return Base64ReadingsDiffer(input);
  if (decoder == DecodeUuencode) return UuencodeReadingsDiffer(input);
  return false;
}
