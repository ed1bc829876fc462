// Conversion to UTF-8 of the charsets whose ASCII text is other bytes.
#include "gateway/mime/charset_utf8.h"

#include <algorithm>
#include <initializer_list>

namespace {

// IBM037 (EBCDIC, US and Canada): each byte's code point.
constexpr std::string_view kIbm037 =
    "\x00\x01\x02\x03\x9c\x09\x86\x7f\x97\x8d\x8e\x0b\x0c\x0d\x0e\x0f"
    "\x10\x11\x12\x13\x9d\x85\x08\x87\x18\x19\x92\x8f\x1c\x1d\x1e\x1f"
    "\x80\x81\x82\x83\x84\x0a\x17\x1b\x88\x89\x8a\x8b\x8c\x05\x06\x07"
    "\x90\x91\x16\x93\x94\x95\x96\x04\x98\x99\x9a\x9b\x14\x15\x9e\x1a"
    "\x20\xa0\xe2\xe4\xe0\xe1\xe3\xe5\xe7\xf1\xa2\x2e\x3c\x28\x2b\x7c"
    "\x26\xe9\xea\xeb\xe8\xed\xee\xef\xec\xdf\x21\x24\x2a\x29\x3b\xac"
    "\x2d\x2f\xc2\xc4\xc0\xc1\xc3\xc5\xc7\xd1\xa6\x2c\x25\x5f\x3e\x3f"
    "\xf8\xc9\xca\xcb\xc8\xcd\xce\xcf\xcc\x60\x3a\x23\x40\x27\x3d\x22"
    "\xd8\x61\x62\x63\x64\x65\x66\x67\x68\x69\xab\xbb\xf0\xfd\xfe\xb1"
    "\xb0\x6a\x6b\x6c\x6d\x6e\x6f\x70\x71\x72\xaa\xba\xe6\xb8\xc6\xa4"
    "\xb5\x7e\x73\x74\x75\x76\x77\x78\x79\x7a\xa1\xbf\xd0\xdd\xde\xae"
    "\x5e\xa3\xa5\xb7\xa9\xa7\xb6\xbc\xbd\xbe\x5b\x5d\xaf\xa8\xb4\xd7"
    "\x7b\x41\x42\x43\x44\x45\x46\x47\x48\x49\xad\xf4\xf6\xf2\xf3\xf5"
    "\x7d\x4a\x4b\x4c\x4d\x4e\x4f\x50\x51\x52\xb9\xfb\xfc\xf9\xfa\xff"
    "\x5c\xf7\x53\x54\x55\x56\x57\x58\x59\x5a\xb2\xd4\xd6\xd2\xd3\xd5"
    "\x30\x31\x32\x33\x34\x35\x36\x37\x38\x39\xb3\xdb\xdc\xd9\xda\x9f";

// The other EBCDIC code pages of Latin script: the bytes they read
// otherwise than their base page, IBM037 unless named. A page with the euro
// (114x) is its base page with the euro sign in place of the currency sign;
// IBM1143, IBM1146 and IBM1149 also read two bytes otherwise, as glibc's
// tables have them.
struct Patch {
  uint8_t byte;
  char16_t code_point;
};
constexpr unsigned kIbm037Page = 37;
struct Page {
  unsigned number;
  std::initializer_list<Patch> patches;
  unsigned base = kIbm037Page;
};
constexpr char16_t kEuro = 0x20ac;
const Page kPages[] = {
    {1140, {{0x9f, kEuro}}},
    {500,
     {{0x4a, 0x005b}, {0x4f, 0x0021}, {0x5a, 0x005d}, {0x5f, 0x005e}, {0xb0, 0x00a2}, {0xba, 0x00ac}, {0xbb, 0x007c}}},
    {1148, {{0x9f, kEuro}}, 500},
    {1047, {{0x5f, 0x005e}, {0xad, 0x005b}, {0xb0, 0x00ac}, {0xba, 0x00dd}, {0xbb, 0x00a8}, {0xbd, 0x005d}}},
    {273,
     {{0x43, 0x007b}, {0x4a, 0x00c4}, {0x4f, 0x0021}, {0x59, 0x007e}, {0x5a, 0x00dc}, {0x5f, 0x005e}, {0x63, 0x005b},
      {0x6a, 0x00f6}, {0x7c, 0x00a7}, {0xa1, 0x00df}, {0xb0, 0x00a2}, {0xb5, 0x0040}, {0xba, 0x00ac}, {0xbb, 0x007c},
      {0xc0, 0x00e4}, {0xcc, 0x00a6}, {0xd0, 0x00fc}, {0xdc, 0x007d}, {0xe0, 0x00d6}, {0xec, 0x005c}, {0xfc, 0x005d}}},
    {1141, {{0x9f, kEuro}}, 273},
    {277, {{0x47, 0x007d}, {0x4a, 0x0023}, {0x4f, 0x0021}, {0x5a, 0x00a4}, {0x5b, 0x00c5}, {0x5f, 0x005e},
           {0x67, 0x0024}, {0x6a, 0x00f8}, {0x70, 0x00a6}, {0x7b, 0x00c6}, {0x7c, 0x00d8}, {0x80, 0x0040},
           {0x9c, 0x007b}, {0x9e, 0x005b}, {0x9f, 0x005d}, {0xa1, 0x00fc}, {0xb0, 0x00a2}, {0xba, 0x00ac},
           {0xbb, 0x007c}, {0xc0, 0x00e6}, {0xd0, 0x00e5}, {0xdc, 0x007e}}},
    {1142, {{0x5a, kEuro}}, 277},
    {278,
     {{0x43, 0x007b}, {0x47, 0x007d}, {0x4a, 0x00a7}, {0x4f, 0x0021}, {0x51, 0x0060}, {0x5a, 0x00a4}, {0x5b, 0x00c5},
      {0x5f, 0x005e}, {0x63, 0x0023}, {0x67, 0x0024}, {0x6a, 0x00f6}, {0x79, 0x00e9}, {0x7b, 0x00c4}, {0x7c, 0x00d6},
      {0x9f, 0x005d}, {0xa1, 0x00fc}, {0xb0, 0x00a2}, {0xb5, 0x005b}, {0xba, 0x00ac}, {0xbb, 0x007c}, {0xc0, 0x00e4},
      {0xcc, 0x00a6}, {0xd0, 0x00e5}, {0xdc, 0x007e}, {0xec, 0x0040}}},
    {1143, {{0x5a, kEuro}, {0x71, 0x005c}, {0xe0, 0x00c9}}, 278},
    {280,
     {{0x44, 0x007b}, {0x48, 0x005c}, {0x4a, 0x00b0}, {0x4f, 0x0021}, {0x51, 0x005d}, {0x54, 0x007d}, {0x58, 0x007e},
      {0x5a, 0x00e9}, {0x5f, 0x005e}, {0x6a, 0x00f2}, {0x79, 0x00f9}, {0x7b, 0x00a3}, {0x7c, 0x00a7}, {0x90, 0x005b},
      {0xa1, 0x00ec}, {0xb0, 0x00a2}, {0xb1, 0x0023}, {0xb5, 0x0040}, {0xba, 0x00ac}, {0xbb, 0x007c}, {0xc0, 0x00e0},
      {0xcd, 0x00a6}, {0xd0, 0x00e8}, {0xdd, 0x0060}, {0xe0, 0x00e7}}},
    {1144, {{0x9f, kEuro}}, 280},
    {284,
     {{0x49, 0x00a6},
      {0x4a, 0x005b},
      {0x5a, 0x005d},
      {0x69, 0x0023},
      {0x6a, 0x00f1},
      {0x7b, 0x00d1},
      {0xa1, 0x00a8},
      {0xb0, 0x00a2},
      {0xba, 0x005e},
      {0xbb, 0x0021},
      {0xbd, 0x007e}}},
    {1145, {{0x9f, kEuro}}, 284},
    {285,
     {{0x4a, 0x0024}, {0x5b, 0x00a3}, {0xa1, 0x203e}, {0xb0, 0x00a2}, {0xb1, 0x005b}, {0xba, 0x005e}, {0xbc, 0x007e}}},
    {1146, {{0x9f, kEuro}, {0xa1, 0x00af}}, 285},
    {297,
     {{0x44, 0x0040}, {0x48, 0x005c}, {0x4a, 0x00b0}, {0x4f, 0x0021}, {0x51, 0x007b}, {0x54, 0x007d}, {0x5a, 0x00a7},
      {0x5f, 0x005e}, {0x6a, 0x00f9}, {0x79, 0x00b5}, {0x7b, 0x00a3}, {0x7c, 0x00e0}, {0x90, 0x005b}, {0xa0, 0x0060},
      {0xa1, 0x00a8}, {0xb0, 0x00a2}, {0xb1, 0x0023}, {0xb5, 0x005d}, {0xba, 0x00ac}, {0xbb, 0x007c}, {0xbd, 0x007e},
      {0xc0, 0x00e9}, {0xd0, 0x00e8}, {0xdd, 0x00a6}, {0xe0, 0x00e7}}},
    {1147, {{0x9f, kEuro}}, 297},
    {871, {{0x4a, 0x00fe}, {0x4f, 0x0021}, {0x5a, 0x00c6}, {0x5f, 0x00d6}, {0x79, 0x00f0}, {0x7c, 0x00d0},
           {0x8c, 0x0060}, {0x8e, 0x007b}, {0x9c, 0x007d}, {0x9e, 0x005d}, {0xa1, 0x00f6}, {0xac, 0x0040},
           {0xae, 0x005b}, {0xb0, 0x00a2}, {0xba, 0x00ac}, {0xbb, 0x007c}, {0xbe, 0x005c}, {0xc0, 0x00de},
           {0xcc, 0x007e}, {0xd0, 0x00e6}, {0xe0, 0x00b4}, {0xec, 0x005e}}},
    {1149, {{0x4a, 0x00de}, {0x9f, kEuro}, {0xc0, 0x00fe}}, 871},
    {1026,
     {{0x48, 0x007b}, {0x4a, 0x00c7}, {0x4f, 0x0021}, {0x5a, 0x011e}, {0x5b, 0x0130}, {0x5f, 0x005e}, {0x68, 0x005b},
      {0x6a, 0x015f}, {0x79, 0x0131}, {0x7b, 0x00d6}, {0x7c, 0x015e}, {0x7f, 0x00dc}, {0x8c, 0x007d}, {0x8d, 0x0060},
      {0x8e, 0x00a6}, {0x9d, 0x02db}, {0xa1, 0x00f6}, {0xac, 0x005d}, {0xad, 0x0024}, {0xae, 0x0040}, {0xb0, 0x00a2},
      {0xba, 0x00ac}, {0xbb, 0x007c}, {0xbc, 0x2014}, {0xc0, 0x00e7}, {0xcc, 0x007e}, {0xd0, 0x011f}, {0xdc, 0x005c},
      {0xe0, 0x00fc}, {0xec, 0x0023}, {0xfc, 0x0022}}},
};

const Page* FindPage(unsigned number) {
  const auto* found =
      std::find_if(std::begin(kPages), std::end(kPages), [&](const Page& page) { return page.number == number; });
  return found == std::end(kPages) ? nullptr : found;
}

// Writes into an IBM037 table what the page reads otherwise, its base
// page's bytes first.
void ApplyPage(std::array<char16_t, 256>& table, unsigned number) {
  const Page* page = FindPage(number);
  if (page == nullptr) return;
  if (page->base != kIbm037Page) ApplyPage(table, page->base);
  for (const Patch& patch : page->patches) table[patch.byte] = patch.code_point;
}

// The name as it is compared: lower-case letters and digits alone.
std::string Normalised(std::string_view name) {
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
      if (name.substr(8) == country) return page;
    }
    return 0;
  }
  for (const std::string_view prefix : {"csibm", "ibm", "cp", "ccsid", ""}) {
    if (!name.starts_with(prefix)) continue;
    const std::string_view digits = name.substr(prefix.size());
    if (digits.empty() || digits.size() > 6 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    unsigned page = 0;
    for (const char c : digits) page = page * 10 + static_cast<unsigned>(c - '0');
    if (page == kIbm037Page || FindPage(page) != nullptr) return page;
  }
  return 0;
}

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

Utf8ConvertingBuffer::Utf8ConvertingBuffer(const TextCharset& charset, std::ostream& output)
    : charset_(charset), output_(output) {
  if (charset_.kind != TextCharset::Kind::kEbcdic) return;
  for (size_t byte = 0; byte < table_.size(); ++byte) table_[byte] = static_cast<unsigned char>(kIbm037[byte]);
  ApplyPage(table_, charset_.page);
}

Utf8ConvertingBuffer::int_type Utf8ConvertingBuffer::overflow(int_type c) {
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
    const size_t take = std::min(bytes.size(), kOrderGuess - held_.size());
    held_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (held_.size() < kOrderGuess) return size;
    GuessOrder();
  }
  Convert(bytes);
  return output_ ? size : 0;
}

void Utf8ConvertingBuffer::Finish() {
  if (charset_.order == TextCharset::Order::kOpen && !held_.empty()) GuessOrder();
}

// The byte order of the bytes held back, which are then converted: their
// byte order mark's, else the one that puts their zero bytes in the high
// bytes of the units.
void Utf8ConvertingBuffer::GuessOrder() {
  const std::string_view g = held_;
  const auto starts = [&](std::string_view mark) { return g.starts_with(mark); };
  using namespace std::string_view_literals;
  const size_t size = charset_.kind == TextCharset::Kind::kUtf16 ? 2 : 4;
  if (size == 4 && (starts("\xff\xfe\0\0"sv) || starts("\0\0\xfe\xff"sv))) {
    charset_.order = g[0] == '\0' ? TextCharset::Order::kBig : TextCharset::Order::kLittle;
  } else if (size == 2 && (starts("\xff\xfe"sv) || starts("\xfe\xff"sv))) {
    charset_.order = g[0] == '\xfe' ? TextCharset::Order::kBig : TextCharset::Order::kLittle;
  } else {
    size_t first = 0, last = 0;  // zero bytes first and last in a unit
    for (size_t i = 0; i + size <= g.size(); i += size) {
      first += g[i] == '\0';
      last += g[i + size - 1] == '\0';
    }
    charset_.order = first > last ? TextCharset::Order::kBig : TextCharset::Order::kLittle;
  }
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
        unit_ += c;
        if (unit_.size() < size) continue;
        uint32_t value = 0;
        for (size_t i = 0; i < size; ++i) {
          const auto byte = static_cast<unsigned char>(unit_[little ? size - 1 - i : i]);
          value = value << 8 | byte;
        }
        unit_.clear();
        if (size == 2) {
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
  if ((cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff || (!started_ && cp == 0xfeff)) return;
  started_ = true;
  if (cp < 0x80) {
    written_ += static_cast<char>(cp);
  } else if (cp < 0x800) {
    written_ += static_cast<char>(0xc0 | cp >> 6);
    written_ += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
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
  high_ = 0;
  if (unit < 0xdc00 || unit > 0xdfff) {
    Put(unit);
  } else if (high != 0) {
    Put(0x10000 + ((high - 0xd800) << 10) + (unit - 0xdc00));
  }
}

// One byte of UTF-7: ASCII as it stands, "+" opening a run of base64 of
// UTF-16 that any other byte ends ("-" then goes; "+-" is "+").
void Utf8ConvertingBuffer::PutUtf7(unsigned char byte) {
  if (shifted_) {
    if (const int value = Base64Value(byte); value >= 0) {
      bits_ = (bits_ << 6 | static_cast<uint32_t>(value)) & 0xffffffu;
      bit_count_ += 6;
      fresh_ = false;
      if (bit_count_ < 16) return;
      bit_count_ -= 16;
      PutUnit(bits_ >> bit_count_ & 0xffffu);
      return;
    }
    shifted_ = false;
    high_ = 0;
    if (byte == '-') {
      if (fresh_) Put('+');
      return;
    }
  }
  if (byte == '+') {
    shifted_ = fresh_ = true;
    bits_ = bit_count_ = 0;
    return;
  }
  if (byte < 0x80) Put(byte);
}
