// The transfer-encoding decoders; the first byte picks base64,
// quoted-printable or uuencode, the rest is the encoded text.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "gateway/mime/mime_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kEncodings[] = {"base64", "quoted-printable", "x-uue"};
  const char* encoding = kEncodings[data[0] % 3];
  std::istringstream input(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  std::ostringstream output;
  CMimeDecoder::Decode(encoding, input, output);
  return 0;
}
