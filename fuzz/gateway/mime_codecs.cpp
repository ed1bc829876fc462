// The transfer-encoding decoders; the first byte picks base64,
// quoted-printable or uuencode, the rest is the encoded text. Where the quick
// pass says the other readers decode the text as we do, each of them must: a
// text it passes by is checked in one reading only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "gateway/mime/mime_decoder.h"

namespace {

std::string Run(CMimeDecoder::decoder_t decoder, const std::string& text) {
  std::istringstream input(text);
  std::ostringstream output;
  decoder(input, output);
  return output.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kEncodings[] = {"base64", "quoted-printable", "x-uue"};
  const char* encoding = kEncodings[data[0] % 3];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::istringstream input(text);
  std::ostringstream output;
  CMimeDecoder::Decode(encoding, input, output);

  CMimeDecoder::encoder_t encoder = nullptr;
  CMimeDecoder::decoder_t decoder = nullptr;
  if (!CMimeDecoder::FindByName(encoding, encoder, decoder)) return 0;
  std::istringstream quick(text);
  if (OtherReadersDecodeOtherwise(decoder, quick)) {
    // Every other reading is made: none may fail on the text.
    for (const CMimeDecoder::decoder_t other : OtherReadersDecoders(decoder)) Run(other, text);
    return 0;
  }
  const std::string ours = Run(decoder, text);
  for (const CMimeDecoder::decoder_t other : OtherReadersDecoders(decoder)) {
    if (Run(other, text) != ours) std::abort();
  }
  return 0;
}
