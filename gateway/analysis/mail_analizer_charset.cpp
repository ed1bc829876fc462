// The reading of a text part converted from its charset to UTF-8
// (CheckConvertedText).
#include <algorithm>
#include <vector>

#include "gateway/analysis/mail_analizer.h"
#include "gateway/core/strings.h"
#include "gateway/mime/charset_utf8.h"

void CMailAnalizer::CheckConvertedText(const std::string& body_file, const MimeParameters& parameters, PartCheck& check,
                                       size_t depth) {
  const std::string* type = FirstMimeParameter(parameters, "mime_type");
  if (check.status == CS_DETECTED || type == nullptr || !ToLowerString(*type).starts_with("text/")) return;
  // Readers differ on which of several charsets counts: each is read.
  std::vector<TextCharset> charsets;
  const auto [first, last] = parameters.equal_range("charset");
  for (auto it = first; it != last; ++it) {
    const std::optional<TextCharset> charset = ConvertedCharset(it->second);
    if (charset && std::find(charsets.begin(), charsets.end(), *charset) == charsets.end()) {
      charsets.push_back(*charset);
    }
  }
  if (charsets.empty()) return;
  // The part's own decoding; a body under no encoding a codec decodes is
  // converted as it stands.
  CMimeDecoder::encoder_t encoder = nullptr;
  CMimeDecoder::decoder_t decoder = nullptr;
  const std::string* encoding = FirstMimeParameter(parameters, "encoding");
  if (encoding == nullptr || !CMimeDecoder::FindByName(ReaderCodecName(*encoding), encoder, decoder)) decoder = nullptr;
  constexpr char kWhat[] = "the part converted from its charset";
  // Readers read UTF-16 or UTF-32 without a byte order mark in either
  // order: where a conversion met no mark, the other order is read too.
  for (size_t i = 0; i < charsets.size(); ++i) {
    if (check.status == CS_DETECTED) return;
    const TextCharset charset = charsets[i];
    const std::string file = temp_files_.MakeName(TempPrefix("_U_"));
    bool unmarked = false;
    const auto convert = [&](std::istream& in, std::ostream& out) {
      Utf8ConvertingBuffer converting(charset, out);
      std::ostream text(&converting);
      if (decoder != nullptr) {
        decoder(in, text);
      } else if (in) {
        text << in.rdbuf();
      }
      converting.Finish();
      unmarked = converting.Unmarked();
    };
    PartCheck other;
    if (WriteFromPart(body_file, file, kWhat, convert)) {
      CheckBody(file, MimeParameters(), nullptr, other, depth, true);
    } else {
      other.status = CS_ERROR;
      other.scan_result = vorn::lang_context("SCAN_RESULT", "ERROR");
    }
    temp_files_.RemoveFile(file);
    if (!other.decoded_file.empty()) temp_files_.RemoveFile(other.decoded_file);
    TakeWorseCheck(check, other);
    TextCharset big = charset;
    big.unmarked = TextCharset::Order::kBig;
    if (unmarked && std::find(charsets.begin(), charsets.end(), big) == charsets.end()) charsets.push_back(big);
  }
}
