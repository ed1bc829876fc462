// The transfer-encoding decoders; the first byte picks base64,
// quoted-printable, uuencode, BinHex, yEnc or xxencode, the rest is the
// encoded text. Where
// the quick pass says the other readers decode the text as we do, each of
// them must: a text it passes by is checked in one reading only. The text is
// also read as an encoding field's value (each reader's encodings), as a
// header line (the content fields found inside it) and as a file's first
// bytes (a message behind its start, whole and fed in blocks).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "gateway/mime/message_behind.h"
#include "gateway/mime/mime_decoder.h"
#include "gateway/mime/mime_header.h"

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
  static const char* const kEncodings[] = {"base64", "quoted-printable", "x-uue", "binhex", "x-yenc", "x-xxencode"};
  const CMimeDecoder::decoder_t decoder = ReaderDecoder(kEncodings[data[0] % 6]);
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  MimeParameters readings;
  ParseReaderEncodings(text, readings);
  for (const auto& [key, name] : readings) {
    if (ReaderDecoder(name) == nullptr) std::abort();
  }
  // A field found stands behind the text's first byte, its name and colon
  // in the text.
  for (const std::string& field : ContentFieldsInside(text)) {
    const size_t colon = field.find(':');
    if (field.size() >= text.size() || colon == std::string::npos ||
        text.find(field.substr(0, colon + 1), 1) == std::string::npos) {
      std::abort();
    }
  }
  const size_t behind = MessageBehindStart(text);
  if (behind != std::string::npos && behind >= text.size()) std::abort();
  // The search over a whole file gives one answer however the blocks cut
  // it; a short file is all head.
  MessageBehindSearch whole;
  whole.Add(text);
  const size_t found = whole.Finish();
  if (text.size() <= kMessageBehindSearch && found != behind) std::abort();
  MessageBehindSearch cut;
  const size_t block = 1 + data[0] % 13;
  for (size_t at = 0; at < text.size() && cut.Add(std::string_view(text).substr(at, block)); at += block) {
  }
  if (cut.Finish() != found || cut.bounded() != whole.bounded()) std::abort();
  std::istringstream quick(text);
  if (OtherReadersDecodeOtherwise(decoder, quick)) {
    // Every reading is made: none may fail on the text.
    Run(decoder, text);
    for (const CMimeDecoder::decoder_t other : OtherReadersDecoders(decoder)) Run(other, text);
    return 0;
  }
  const std::string ours = Run(decoder, text);
  for (const CMimeDecoder::decoder_t other : OtherReadersDecoders(decoder)) {
    if (Run(other, text) != ours) std::abort();
  }
  return 0;
}
