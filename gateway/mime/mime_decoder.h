#pragma once
// Picks the codec of a transfer encoding by name (or key character).
#include <istream>
#include <ostream>
#include <span>
#include <string_view>

#include "gateway/mime/mime_parser.h"

class CMimeDecoder {
 public:
  // Thrown (value 0) when no codec matches the encoding.
  enum mime_error_t { mime_error_no_codec = 0 };

  using encoder_t = void (*)(std::istream& input, std::ostream& output, const char* file_name);
  using decoder_t = void (*)(std::istream& input, std::ostream& output);

  virtual ~CMimeDecoder() = default;

  // The first codec whose name ("base64", "quoted-printable", "x-uue") begins
  // the encoding name, letter case ignored: "BASE64x" and "x-uuencode" match,
  // "7bit", "8bit", "binary" and "uuencode" throw mime_error_t.
  static void Decode(std::string_view encoding, std::istream& input, std::ostream& output);
  // file_name (may be null) is used by uuencode only.
  static void Encode(std::string_view encoding, std::istream& input, std::ostream& output, const char* file_name);

  // Reporting forms: false when no codec matches. Keys are 'b', 'q' and 'u'.
  static bool FindByName(std::string_view encoding, encoder_t& encoder, decoder_t& decoder);
  static bool FindByKey(char key, encoder_t& encoder, decoder_t& decoder);
};

// The codec name mail readers decode a transfer encoding with: "uue" and
// "uuencode" (any case) are read as "x-uue", every other name as it is.
std::string_view ReaderCodecName(std::string_view encoding);

// The decoders of other mail readers for a codec's decoder, where their
// reading of an odd body differs from Python's email package's (which the
// codec's own decoder follows); empty where none does. A part is checked as
// each of them reads it.
std::span<const CMimeDecoder::decoder_t> OtherReadersDecoders(CMimeDecoder::decoder_t decoder);
// Whether one of OtherReadersDecoders(decoder) could give other bytes than
// the decoder for the body in `input` (read to its end); false where there
// is no other decoder. One quick pass: most bodies read alike.
bool OtherReadersDecodeOtherwise(CMimeDecoder::decoder_t decoder, std::istream& input);

// True when mail readers decode a body of this transfer encoding before they
// show it; false for "7bit", "8bit", "binary" and names they do not know,
// under which the body is read as it stands.
bool ReadersDecode(std::string_view encoding);

// The decoders of the encodings other readers decode a body under, by the
// names ParseReaderEncodings stores: "base64", "quoted-printable", "x-uue"
// and "binhex" (BinHex 4.0, which Python's email package does not decode);
// nullptr for any other.
CMimeDecoder::decoder_t ReaderDecoder(std::string_view name);

// The encodings other readers take from a Content-Transfer-Encoding value
// besides the one Python's email package reads (its first word, see
// ParseTransferEncoding), each stored once as "reader_encoding": ripmime
// decodes base64 where "base64" stands anywhere in the value ("7bit base64",
// "x-base64", "nobase64", a folded "7bit" and " base64"), reformime, PHP's
// mailparse and MHonArc read the value with every blank, line end and
// comment dropped ("base 64", "b a s e 6 4", "base" and " 64" folded), GNU
// Mailutils "B" and "Q" too, MIME-tools decodes BinHex under "binhex",
// "binhex40", "mac-binhex40" and "mac-binhex", and uuencode under "x-uu"
// (the table of bases/modules/readings.h).
void ParseReaderEncodings(std::string_view value, MimeParameters& parameters);
