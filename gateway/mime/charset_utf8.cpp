// Conversion to UTF-8 of the charsets whose ASCII text is other bytes.
#include "gateway/mime/charset_utf8.h"

#include <algorithm>

#include "bases/modules/ebcdic_pages.h"

namespace {

// The name as it is compared: lower-case letters and digits alone.
std::string Normalised(std::string_view name) {
  // Punctuation goes, so "UTF-16LE" and "utf_16le" both compare as "utf16le". Letters are folded
  // by hand, independent of the locale.
  std::string out;
  for (const char c : name) {
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) out += lower;
  }
  return out;
}

// The EBCDIC code page a normalised name gives: "ibm", "cp", "csibm" or
// "ccsid" and its number, the number alone, or an "ebcdic-cp-" name; 0 for
// none this file has.
unsigned EbcdicPage(std::string_view name) {
  static constexpr std::pair<std::string_view, unsigned> kCountries[] = {
      {"us", 37},  {"ca", 37},  {"wt", 37},  {"nl", 37},  {"be", 500}, {"ch", 500}, {"dk", 277}, {"no", 277},
      {"fi", 278}, {"se", 278}, {"it", 280}, {"es", 284}, {"gb", 285}, {"fr", 297}, {"is", 871}};
  if (name.starts_with("ebcdiccp")) {
    for (const auto& [country, page] : kCountries) {
      // The first eight letters are skipped: "ebcdic-cp-fr" arrives as "ebcdiccpfr", leaves "fr"
      // and gives page 297.
      if (name.substr(8) == country) return page;
    }
    return 0;
  }
  // The empty prefix matches every name and stands last, for names that are a number alone.
  for (const std::string_view prefix : {"csibm", "ibm", "cp", "ccsid", ""}) {
    if (!name.starts_with(prefix)) continue;
    const std::string_view digits = name.substr(prefix.size());
    // At most six digits keep the number below a million, so it cannot overflow. Leading zeros do
    // no harm: "ibm037" gives 37.
    if (digits.empty() || digits.size() > 6 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    unsigned page = 0;
    for (const char c : digits) page = page * 10 + static_cast<unsigned>(c - '0');
    if (ebcdic_known(page)) return page;
  }
  return 0;
}

// "=" also gives -1, so padding ends a UTF-7 run like any other byte outside the alphabet.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '+' ? 62 : c == '/' ? 63 : -1;
}

}  // namespace

std::optional<TextCharset> ConvertedCharset(std::string_view name) {
  using Kind = TextCharset::Kind;
  using Order = TextCharset::Order;
  // Names here must be in the form Normalised gives; one with a hyphen or a capital would never
  // match. For UTF-16 and UTF-32, kOpen means that the first bytes of the text decide the order.
  static constexpr std::pair<std::string_view, TextCharset> kNames[] = {
      {"utf16", {Kind::kUtf16, Order::kOpen}},
      {"utf16le", {Kind::kUtf16, Order::kLittle}},
      {"utf16be", {Kind::kUtf16, Order::kBig}},
      {"u16", {Kind::kUtf16, Order::kOpen}},
      {"ucs2", {Kind::kUtf16, Order::kOpen}},
      {"ucs2le", {Kind::kUtf16, Order::kLittle}},
      {"ucs2be", {Kind::kUtf16, Order::kBig}},
      {"iso10646ucs2", {Kind::kUtf16, Order::kOpen}},
      {"csunicode", {Kind::kUtf16, Order::kOpen}},
      {"unicode", {Kind::kUtf16, Order::kOpen}},
      {"unicodefffe", {Kind::kUtf16, Order::kBig}},
      {"unicodelittleunmarked", {Kind::kUtf16, Order::kLittle}},
      {"unicodebigunmarked", {Kind::kUtf16, Order::kBig}},
      {"utf32", {Kind::kUtf32, Order::kOpen}},
      {"utf32le", {Kind::kUtf32, Order::kLittle}},
      {"utf32be", {Kind::kUtf32, Order::kBig}},
      {"u32", {Kind::kUtf32, Order::kOpen}},
      {"ucs4", {Kind::kUtf32, Order::kOpen}},
      {"ucs4le", {Kind::kUtf32, Order::kLittle}},
      {"ucs4be", {Kind::kUtf32, Order::kBig}},
      {"iso10646ucs4", {Kind::kUtf32, Order::kOpen}},
      {"csucs4", {Kind::kUtf32, Order::kOpen}},
      {"utf7", {Kind::kUtf7, Order::kOpen}},
      {"u7", {Kind::kUtf7, Order::kOpen}},
      {"unicode11utf7", {Kind::kUtf7, Order::kOpen}},
      {"csunicode11utf7", {Kind::kUtf7, Order::kOpen}},
  };
  const std::string normalised = Normalised(name);
  if (normalised.empty() || normalised.size() > 31) return std::nullopt;
  for (const auto& [known, charset] : kNames) {
    if (normalised == known) return charset;
  }
  if (const unsigned page = EbcdicPage(normalised); page != 0) return TextCharset{Kind::kEbcdic, Order::kOpen, page};
  return std::nullopt;
}

// The stream is kept by reference and must outlive this buffer. The byte table is filled for
// EBCDIC alone, the one kind that reads it.
Utf8ConvertingBuffer::Utf8ConvertingBuffer(const TextCharset& charset, std::ostream& output)
    : charset_(charset), output_(output) {
  if (charset_.kind != TextCharset::Kind::kEbcdic) return;
  ebcdic_table(table_.data(), charset_.page);
}

Utf8ConvertingBuffer::int_type Utf8ConvertingBuffer::overflow(int_type c) {
  // An end-of-file argument brings no character to write, so it is answered with success.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char byte = traits_type::to_char_type(c);
  xsputn(&byte, 1);
  return output_ ? c : traits_type::eof();
}

std::streamsize Utf8ConvertingBuffer::xsputn(const char* data, std::streamsize size) {
  std::string_view bytes(data, static_cast<size_t>(size));
  const bool open = charset_.order == TextCharset::Order::kOpen &&
                    (charset_.kind == TextCharset::Kind::kUtf16 || charset_.kind == TextCharset::Kind::kUtf32);
  if (open) {
    // GuessOrder closes the order as soon as held_ is full, so held_ is shorter than kOrderGuess
    // here and the subtraction cannot wrap.
    const size_t take = std::min(bytes.size(), kOrderGuess - held_.size());
    held_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    // The bytes count as taken although nothing is written yet; a text this short waits for
    // Finish.
    if (held_.size() < kOrderGuess) return size;
    GuessOrder();
  }
  Convert(bytes);
  return output_ ? size : 0;
}

// Must be called after the last byte, or a text shorter than kOrderGuess with an open order is
// never written.
void Utf8ConvertingBuffer::Finish() {
  if (charset_.order == TextCharset::Order::kOpen && !held_.empty()) GuessOrder();
}

// The byte order of the bytes held back, which are then converted: their
// byte order mark's, else the charset's order for a text without one.
void Utf8ConvertingBuffer::GuessOrder() {
  const std::string_view g = held_;
  const auto starts = [&](std::string_view mark) { return g.starts_with(mark); };
  using namespace std::string_view_literals;
  const size_t size = charset_.kind == TextCharset::Kind::kUtf16 ? 2 : 4;
  // The sv literals keep the zero bytes inside the marks. The unit size is tested too, since the
  // little-endian UTF-32 mark begins with the UTF-16 one.
  if (size == 4 && (starts("\xff\xfe\0\0"sv) || starts("\0\0\xfe\xff"sv))) {
    charset_.order = g[0] == '\0' ? TextCharset::Order::kBig : TextCharset::Order::kLittle;
  } else if (size == 2 && (starts("\xff\xfe"sv) || starts("\xfe\xff"sv))) {
    charset_.order = g[0] == '\xfe' ? TextCharset::Order::kBig : TextCharset::Order::kLittle;
  } else {
    charset_.order =
        charset_.unmarked == TextCharset::Order::kBig ? TextCharset::Order::kBig : TextCharset::Order::kLittle;
    unmarked_ = true;
  }
  // The order is settled before this call, so Convert reads it correctly. A mark is converted
  // along with the text and dropped by Put as the first character.
  const std::string held = std::move(held_);
  held_.clear();
  Convert(held);
}

void Utf8ConvertingBuffer::Convert(std::string_view bytes) {
  switch (charset_.kind) {
    case TextCharset::Kind::kEbcdic:
      for (const char c : bytes) Put(table_[static_cast<unsigned char>(c)]);
      break;
    case TextCharset::Kind::kUtf7:
      for (const char c : bytes) PutUtf7(static_cast<unsigned char>(c));
      break;
    default: {
      const size_t size = charset_.kind == TextCharset::Kind::kUtf16 ? 2 : 4;
      const bool little = charset_.order == TextCharset::Order::kLittle;
      for (const char c : bytes) {
        // unit_ lives on between calls, so a unit split over two writes is still joined.
        unit_ += c;
        if (unit_.size() < size) continue;
        uint32_t value = 0;
        for (size_t i = 0; i < size; ++i) {
          // Bytes are taken highest first: little-endian 41 00 is read as 00, then 41, giving
          // 0x41.
          const auto byte = static_cast<unsigned char>(unit_[little ? size - 1 - i : i]);
          value = value << 8 | byte;
        }
        unit_.clear();
        if (size == 2) {
          // Only UTF-16 has surrogate pairs to join; a UTF-32 value is already a whole character.
          PutUnit(value);
        } else {
          Put(value);
        }
      }
    }
  }
  if (!written_.empty()) output_.write(written_.data(), static_cast<std::streamsize>(written_.size()));
  written_.clear();
}

void Utf8ConvertingBuffer::Put(uint32_t cp) {
  // Surrogates and values above 0x10ffff have no UTF-8 form and are dropped. U+FEFF is dropped
  // only before the first character; later it is text.
  if ((cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff || (!started_ && cp == 0xfeff)) return;
  started_ = true;
  if (cp < 0x80) {
    written_ += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // For example, 0xe9 gives c3 a9.
    written_ += static_cast<char>(0xc0 | cp >> 6);
    written_ += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    // For example, 0x20ac gives e2 82 ac.
    written_ += static_cast<char>(0xe0 | cp >> 12);
    written_ += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    written_ += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    written_ += static_cast<char>(0xf0 | cp >> 18);
    written_ += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
    written_ += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    written_ += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// A UTF-16 unit: a surrogate pair joined, half of one left out.
void Utf8ConvertingBuffer::PutUnit(uint32_t unit) {
  if (unit >= 0xd800 && unit <= 0xdbff) {
    high_ = unit;
    return;
  }
  const uint32_t high = high_;
  // Cleared whatever follows, so a high half pairs only with the very next unit.
  high_ = 0;
  if (unit < 0xdc00 || unit > 0xdfff) {
    Put(unit);
  } else if (high != 0) {
    // For example, d83d and de00 give 0x10000 + 0xf400 + 0x200 = 0x1f600.
    Put(0x10000 + ((high - 0xd800) << 10) + (unit - 0xdc00));
  }
}

// One byte of UTF-7: ASCII as it stands, "+" opening a run of base64 of
// UTF-16 that any other byte ends ("-" then goes; "+-" is "+").
void Utf8ConvertingBuffer::PutUtf7(unsigned char byte) {
  if (shifted_) {
    if (const int value = Base64Value(byte); value >= 0) {
      // At most 20 bits are ever pending, so 24 are enough to keep.
      bits_ = (bits_ << 6 | static_cast<uint32_t>(value)) & 0xffffffu;
      bit_count_ += 6;
      fresh_ = false;
      if (bit_count_ < 16) return;
      bit_count_ -= 16;
      // In "+AGE-" the three digits give 18 bits; the upper 16 are 0x0061, "a", and two padding
      // bits stay behind.
      PutUnit(bits_ >> bit_count_ & 0xffffu);
      return;
    }
    shifted_ = false;
    // A high half left at the end of a run must not pair with a unit of the next one.
    high_ = 0;
    if (byte == '-') {
      // fresh_ still holds only when no base64 digit followed the "+".
      if (fresh_) Put('+');
      return;
    }
  }
  // Inside a run "+" is the digit 62 and never gets here. Any other byte that ended a run, except
  // "-", goes on as plain text.
  if (byte == '+') {
    shifted_ = fresh_ = true;
    bits_ = bit_count_ = 0;
    return;
  }
  // UTF-7 is a seven-bit encoding, so higher bytes are left out.
  if (byte < 0x80) Put(byte);
}
