/* Conversion of the charsets whose ASCII text is other bytes to UTF-8:
 * UTF-16 and UTF-32 of either byte order, with or without a byte order
 * mark, UTF-7, and the EBCDIC code pages of Latin script. */
#include "charset.h"

/* Kinds of charset, in the low bits of a charset; the byte order above
 * them; an EBCDIC code page's number above that. */
#define KIND_UTF16 1u
#define KIND_UTF32 2u
#define KIND_UTF7 3u
#define KIND_EBCDIC 4u
#define KIND_MASK 0xfu
#define ORDER_OPEN 0u /* the text's byte order mark, or its bytes, tell */
#define ORDER_LE 1u
#define ORDER_BE 2u
#define ORDER_SHIFT 4
#define PAGE_SHIFT 8
#define MAKE(kind, order) ((kind) | (order) << ORDER_SHIFT)

/* IBM037 (EBCDIC, US and Canada), by byte: the code point. */
static const u8 ibm037[256] = {
    0x00, 0x01, 0x02, 0x03, 0x9c, 0x09, 0x86, 0x7f, 0x97, 0x8d, 0x8e, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12,
    0x13, 0x9d, 0x85, 0x08, 0x87, 0x18, 0x19, 0x92, 0x8f, 0x1c, 0x1d, 0x1e, 0x1f, 0x80, 0x81, 0x82, 0x83, 0x84, 0x0a,
    0x17, 0x1b, 0x88, 0x89, 0x8a, 0x8b, 0x8c, 0x05, 0x06, 0x07, 0x90, 0x91, 0x16, 0x93, 0x94, 0x95, 0x96, 0x04, 0x98,
    0x99, 0x9a, 0x9b, 0x14, 0x15, 0x9e, 0x1a, 0x20, 0xa0, 0xe2, 0xe4, 0xe0, 0xe1, 0xe3, 0xe5, 0xe7, 0xf1, 0xa2, 0x2e,
    0x3c, 0x28, 0x2b, 0x7c, 0x26, 0xe9, 0xea, 0xeb, 0xe8, 0xed, 0xee, 0xef, 0xec, 0xdf, 0x21, 0x24, 0x2a, 0x29, 0x3b,
    0xac, 0x2d, 0x2f, 0xc2, 0xc4, 0xc0, 0xc1, 0xc3, 0xc5, 0xc7, 0xd1, 0xa6, 0x2c, 0x25, 0x5f, 0x3e, 0x3f, 0xf8, 0xc9,
    0xca, 0xcb, 0xc8, 0xcd, 0xce, 0xcf, 0xcc, 0x60, 0x3a, 0x23, 0x40, 0x27, 0x3d, 0x22, 0xd8, 0x61, 0x62, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0xab, 0xbb, 0xf0, 0xfd, 0xfe, 0xb1, 0xb0, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e, 0x6f, 0x70,
    0x71, 0x72, 0xaa, 0xba, 0xe6, 0xb8, 0xc6, 0xa4, 0xb5, 0x7e, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0xa1,
    0xbf, 0xd0, 0xdd, 0xde, 0xae, 0x5e, 0xa3, 0xa5, 0xb7, 0xa9, 0xa7, 0xb6, 0xbc, 0xbd, 0xbe, 0x5b, 0x5d, 0xaf, 0xa8,
    0xb4, 0xd7, 0x7b, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0xad, 0xf4, 0xf6, 0xf2, 0xf3, 0xf5, 0x7d,
    0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f, 0x50, 0x51, 0x52, 0xb9, 0xfb, 0xfc, 0xf9, 0xfa, 0xff, 0x5c, 0xf7, 0x53, 0x54,
    0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0xb2, 0xd4, 0xd6, 0xd2, 0xd3, 0xd5, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36,
    0x37, 0x38, 0x39, 0xb3, 0xdb, 0xdc, 0xd9, 0xda, 0x9f,
};
/* Each code page after IBM037: its number, its base page (IBM037, or the
 * page a page with the euro, 114x, adds the euro sign to in place of the
 * currency sign), then the bytes it reads otherwise than its base (their
 * count, then byte and code point each). IBM1143, IBM1146 and IBM1149 also
 * read two bytes otherwise than their base, as glibc's tables have them. */
#define PAGE_IBM037 37u
static const u16 page_patches[] = {
    1140,   37,     1,      0x9f,   0x20ac, 500,    37,     7,      0x4a,   0x005b, 0x4f,   0x0021, 0x5a,   0x005d,
    0x5f,   0x005e, 0xb0,   0x00a2, 0xba,   0x00ac, 0xbb,   0x007c, 1148,   500,    1,      0x9f,   0x20ac, 1047,
    37,     6,      0x5f,   0x005e, 0xad,   0x005b, 0xb0,   0x00ac, 0xba,   0x00dd, 0xbb,   0x00a8, 0xbd,   0x005d,
    273,    37,     21,     0x43,   0x007b, 0x4a,   0x00c4, 0x4f,   0x0021, 0x59,   0x007e, 0x5a,   0x00dc, 0x5f,
    0x005e, 0x63,   0x005b, 0x6a,   0x00f6, 0x7c,   0x00a7, 0xa1,   0x00df, 0xb0,   0x00a2, 0xb5,   0x0040, 0xba,
    0x00ac, 0xbb,   0x007c, 0xc0,   0x00e4, 0xcc,   0x00a6, 0xd0,   0x00fc, 0xdc,   0x007d, 0xe0,   0x00d6, 0xec,
    0x005c, 0xfc,   0x005d, 1141,   273,    1,      0x9f,   0x20ac, 277,    37,     22,     0x47,   0x007d, 0x4a,
    0x0023, 0x4f,   0x0021, 0x5a,   0x00a4, 0x5b,   0x00c5, 0x5f,   0x005e, 0x67,   0x0024, 0x6a,   0x00f8, 0x70,
    0x00a6, 0x7b,   0x00c6, 0x7c,   0x00d8, 0x80,   0x0040, 0x9c,   0x007b, 0x9e,   0x005b, 0x9f,   0x005d, 0xa1,
    0x00fc, 0xb0,   0x00a2, 0xba,   0x00ac, 0xbb,   0x007c, 0xc0,   0x00e6, 0xd0,   0x00e5, 0xdc,   0x007e, 1142,
    277,    1,      0x5a,   0x20ac, 278,    37,     25,     0x43,   0x007b, 0x47,   0x007d, 0x4a,   0x00a7, 0x4f,
    0x0021, 0x51,   0x0060, 0x5a,   0x00a4, 0x5b,   0x00c5, 0x5f,   0x005e, 0x63,   0x0023, 0x67,   0x0024, 0x6a,
    0x00f6, 0x79,   0x00e9, 0x7b,   0x00c4, 0x7c,   0x00d6, 0x9f,   0x005d, 0xa1,   0x00fc, 0xb0,   0x00a2, 0xb5,
    0x005b, 0xba,   0x00ac, 0xbb,   0x007c, 0xc0,   0x00e4, 0xcc,   0x00a6, 0xd0,   0x00e5, 0xdc,   0x007e, 0xec,
    0x0040, 1143,   278,    3,      0x5a,   0x20ac, 0x71,   0x005c, 0xe0,   0x00c9, 280,    37,     25,     0x44,
    0x007b, 0x48,   0x005c, 0x4a,   0x00b0, 0x4f,   0x0021, 0x51,   0x005d, 0x54,   0x007d, 0x58,   0x007e, 0x5a,
    0x00e9, 0x5f,   0x005e, 0x6a,   0x00f2, 0x79,   0x00f9, 0x7b,   0x00a3, 0x7c,   0x00a7, 0x90,   0x005b, 0xa1,
    0x00ec, 0xb0,   0x00a2, 0xb1,   0x0023, 0xb5,   0x0040, 0xba,   0x00ac, 0xbb,   0x007c, 0xc0,   0x00e0, 0xcd,
    0x00a6, 0xd0,   0x00e8, 0xdd,   0x0060, 0xe0,   0x00e7, 1144,   280,    1,      0x9f,   0x20ac, 284,    37,
    11,     0x49,   0x00a6, 0x4a,   0x005b, 0x5a,   0x005d, 0x69,   0x0023, 0x6a,   0x00f1, 0x7b,   0x00d1, 0xa1,
    0x00a8, 0xb0,   0x00a2, 0xba,   0x005e, 0xbb,   0x0021, 0xbd,   0x007e, 1145,   284,    1,      0x9f,   0x20ac,
    285,    37,     7,      0x4a,   0x0024, 0x5b,   0x00a3, 0xa1,   0x203e, 0xb0,   0x00a2, 0xb1,   0x005b, 0xba,
    0x005e, 0xbc,   0x007e, 1146,   285,    2,      0x9f,   0x20ac, 0xa1,   0x00af, 297,    37,     25,     0x44,
    0x0040, 0x48,   0x005c, 0x4a,   0x00b0, 0x4f,   0x0021, 0x51,   0x007b, 0x54,   0x007d, 0x5a,   0x00a7, 0x5f,
    0x005e, 0x6a,   0x00f9, 0x79,   0x00b5, 0x7b,   0x00a3, 0x7c,   0x00e0, 0x90,   0x005b, 0xa0,   0x0060, 0xa1,
    0x00a8, 0xb0,   0x00a2, 0xb1,   0x0023, 0xb5,   0x005d, 0xba,   0x00ac, 0xbb,   0x007c, 0xbd,   0x007e, 0xc0,
    0x00e9, 0xd0,   0x00e8, 0xdd,   0x00a6, 0xe0,   0x00e7, 1147,   297,    1,      0x9f,   0x20ac, 871,    37,
    22,     0x4a,   0x00fe, 0x4f,   0x0021, 0x5a,   0x00c6, 0x5f,   0x00d6, 0x79,   0x00f0, 0x7c,   0x00d0, 0x8c,
    0x0060, 0x8e,   0x007b, 0x9c,   0x007d, 0x9e,   0x005d, 0xa1,   0x00f6, 0xac,   0x0040, 0xae,   0x005b, 0xb0,
    0x00a2, 0xba,   0x00ac, 0xbb,   0x007c, 0xbe,   0x005c, 0xc0,   0x00de, 0xcc,   0x007e, 0xd0,   0x00e6, 0xe0,
    0x00b4, 0xec,   0x005e, 1149,   871,    3,      0x4a,   0x00de, 0x9f,   0x20ac, 0xc0,   0x00fe, 1026,   37,
    31,     0x48,   0x007b, 0x4a,   0x00c7, 0x4f,   0x0021, 0x5a,   0x011e, 0x5b,   0x0130, 0x5f,   0x005e, 0x68,
    0x005b, 0x6a,   0x015f, 0x79,   0x0131, 0x7b,   0x00d6, 0x7c,   0x015e, 0x7f,   0x00dc, 0x8c,   0x007d, 0x8d,
    0x0060, 0x8e,   0x00a6, 0x9d,   0x02db, 0xa1,   0x00f6, 0xac,   0x005d, 0xad,   0x0024, 0xae,   0x0040, 0xb0,
    0x00a2, 0xba,   0x00ac, 0xbb,   0x007c, 0xbc,   0x2014, 0xc0,   0x00e7, 0xcc,   0x007e, 0xd0,   0x011f, 0xdc,
    0x005c, 0xe0,   0x00fc, 0xec,   0x0023, 0xfc,   0x0022, 0};

/* A name as charset_named compares it: lower case, letters and digits
 * alone, at most 31 of them. 0 when it is longer. */
static u32 normalised(const char* name, u32 n, char* out) {
  u32 k = 0;
  for (u32 i = 0; i < n; ++i) {
    char ch = name[i];
    if (ch >= 'A' && ch <= 'Z') ch = (char)(ch + 32);
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'))) continue;
    if (k == 31) return 0;
    out[k++] = ch;
  }
  out[k] = 0;
  return k;
}

static int same(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

/* Where the page's entry starts in page_patches, or NO_PAGE. */
#define NO_PAGE 0xffffffffu
static u32 find_page(u32 page) {
  for (u32 i = 0; page_patches[i] != 0; i += 3 + 2 * page_patches[i + 2]) {
    if (page_patches[i] == page) return i;
  }
  return NO_PAGE;
}

/* Whether the page has a table here. */
static int known_page(u32 page) { return page == PAGE_IBM037 || find_page(page) != NO_PAGE; }

/* Writes into an IBM037 table what the page reads otherwise, its base
 * page's bytes first. */
static void apply_page(u16* table, u32 page) {
  const u32 i = find_page(page);
  if (i == NO_PAGE) return;
  if (page_patches[i + 1] != PAGE_IBM037) apply_page(table, page_patches[i + 1]);
  for (u32 k = 0; k < page_patches[i + 2]; ++k) table[page_patches[i + 3 + 2 * k]] = page_patches[i + 4 + 2 * k];
}

/* The EBCDIC code page a name gives: "ibm", "cp", "csibm" or "ccsid" and
 * its number, the number alone, or one of the "ebcdic-cp-" names; 0 for
 * none. */
static u32 ebcdic_page(const char* s) {
  static const struct {
    const char* name;
    u32 page;
  } countries[] = {{"us", 37},  {"ca", 37},  {"wt", 37},  {"nl", 37},  {"be", 500},
                   {"ch", 500}, {"dk", 277}, {"no", 277}, {"fi", 278}, {"se", 278},
                   {"it", 280}, {"es", 284}, {"gb", 285}, {"fr", 297}, {"is", 871}};
  static const char* const prefixes[] = {"csibm", "ibm", "cp", "ccsid", ""};
  if (s[0] == 'e' && s[1] == 'b' && s[2] == 'c' && s[3] == 'd' && s[4] == 'i' && s[5] == 'c' && s[6] == 'c' &&
      s[7] == 'p') {
    for (u32 i = 0; i < sizeof countries / sizeof countries[0]; ++i) {
      if (same(s + 8, countries[i].name)) return countries[i].page;
    }
    return 0;
  }
  for (u32 p = 0; p < sizeof prefixes / sizeof prefixes[0]; ++p) {
    const char* rest = s;
    const char* prefix = prefixes[p];
    while (*prefix && *rest == *prefix) ++rest, ++prefix;
    if (*prefix) continue;
    u32 page = 0, digits = 0;
    for (; *rest >= '0' && *rest <= '9' && digits < 6; ++rest, ++digits) page = page * 10 + (u32)(*rest - '0');
    if (*rest == 0 && digits > 0 && known_page(page)) return page;
  }
  return 0;
}

u32 charset_named(const char* name, u32 n) {
  static const struct {
    const char* name;
    u32 charset;
  } names[] = {
      {"utf16", MAKE(KIND_UTF16, ORDER_OPEN)},
      {"utf16le", MAKE(KIND_UTF16, ORDER_LE)},
      {"utf16be", MAKE(KIND_UTF16, ORDER_BE)},
      {"u16", MAKE(KIND_UTF16, ORDER_OPEN)},
      {"ucs2", MAKE(KIND_UTF16, ORDER_OPEN)},
      {"ucs2le", MAKE(KIND_UTF16, ORDER_LE)},
      {"ucs2be", MAKE(KIND_UTF16, ORDER_BE)},
      {"iso10646ucs2", MAKE(KIND_UTF16, ORDER_OPEN)},
      {"csunicode", MAKE(KIND_UTF16, ORDER_OPEN)},
      {"unicode", MAKE(KIND_UTF16, ORDER_OPEN)},
      {"unicodefffe", MAKE(KIND_UTF16, ORDER_BE)},
      {"unicodelittleunmarked", MAKE(KIND_UTF16, ORDER_LE)},
      {"unicodebigunmarked", MAKE(KIND_UTF16, ORDER_BE)},
      {"utf32", MAKE(KIND_UTF32, ORDER_OPEN)},
      {"utf32le", MAKE(KIND_UTF32, ORDER_LE)},
      {"utf32be", MAKE(KIND_UTF32, ORDER_BE)},
      {"u32", MAKE(KIND_UTF32, ORDER_OPEN)},
      {"ucs4", MAKE(KIND_UTF32, ORDER_OPEN)},
      {"ucs4le", MAKE(KIND_UTF32, ORDER_LE)},
      {"ucs4be", MAKE(KIND_UTF32, ORDER_BE)},
      {"iso10646ucs4", MAKE(KIND_UTF32, ORDER_OPEN)},
      {"csucs4", MAKE(KIND_UTF32, ORDER_OPEN)},
      {"utf7", MAKE(KIND_UTF7, ORDER_OPEN)},
      {"u7", MAKE(KIND_UTF7, ORDER_OPEN)},
      {"unicode11utf7", MAKE(KIND_UTF7, ORDER_OPEN)},
      {"csunicode11utf7", MAKE(KIND_UTF7, ORDER_OPEN)},
  };
  char s[32];
  if (normalised(name, n, s) == 0) return CHARSET_NONE;
  for (u32 i = 0; i < sizeof names / sizeof names[0]; ++i) {
    if (same(s, names[i].name)) return names[i].charset;
  }
  const u32 page = ebcdic_page(s);
  return page ? KIND_EBCDIC | page << PAGE_SHIFT : CHARSET_NONE;
}

void conversion_begin(Utf8Conversion* c, u32 charset) {
  memset(c, 0, sizeof *c);
  c->charset = charset;
  c->order = charset >> ORDER_SHIFT & 0xfu;
  if ((charset & KIND_MASK) != KIND_EBCDIC) return;
  const u32 page = charset >> PAGE_SHIFT;
  for (u32 b = 0; b < 256; ++b) c->table[b] = ibm037[b];
  apply_page(c->table, page);
}

/* A character in UTF-8; none for a surrogate, a value past U+10FFFF, or a
 * byte order mark in front of the text. */
static u32 put(Utf8Conversion* c, u32 cp, u8* out) {
  if ((cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff || (!c->started && cp == 0xfeff)) return 0;
  c->started = 1;
  if (cp < 0x80) {
    out[0] = (u8)cp;
    return 1;
  }
  if (cp < 0x800) {
    out[0] = (u8)(0xc0 | cp >> 6);
    out[1] = (u8)(0x80 | (cp & 0x3f));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = (u8)(0xe0 | cp >> 12);
    out[1] = (u8)(0x80 | (cp >> 6 & 0x3f));
    out[2] = (u8)(0x80 | (cp & 0x3f));
    return 3;
  }
  out[0] = (u8)(0xf0 | cp >> 18);
  out[1] = (u8)(0x80 | (cp >> 12 & 0x3f));
  out[2] = (u8)(0x80 | (cp >> 6 & 0x3f));
  out[3] = (u8)(0x80 | (cp & 0x3f));
  return 4;
}

/* A UTF-16 code unit: a surrogate pair joined, half of one left out. */
static u32 put_unit(Utf8Conversion* c, u32 unit, u8* out) {
  if (unit >= 0xd800 && unit <= 0xdbff) {
    c->high = unit;
    return 0;
  }
  const u32 high = c->high;
  c->high = 0;
  if (unit >= 0xdc00 && unit <= 0xdfff) {
    return high ? put(c, 0x10000 + ((high - 0xd800) << 10) + (unit - 0xdc00), out) : 0;
  }
  return put(c, unit, out);
}

static int base64_value(u8 b) {
  if (b >= 'A' && b <= 'Z') return b - 'A';
  if (b >= 'a' && b <= 'z') return b - 'a' + 26;
  if (b >= '0' && b <= '9') return b - '0' + 52;
  return b == '+' ? 62 : b == '/' ? 63 : -1;
}

/* One byte of UTF-7: ASCII as it stands, "+" opening a run of base64 of
 * UTF-16 that any other byte ends ("-" then goes, "+-" is "+"). */
static u32 put_utf7(Utf8Conversion* c, u8 b, u8* out) {
  if (c->shifted) {
    const int v = base64_value(b);
    if (v >= 0) {
      c->bits = (c->bits << 6 | (u32)v) & 0xffffffu;
      c->bit_count += 6;
      c->fresh = 0;
      if (c->bit_count < 16) return 0;
      c->bit_count -= 16;
      return put_unit(c, c->bits >> c->bit_count & 0xffffu, out);
    }
    c->shifted = 0;
    c->high = 0;
    if (b == '-') return c->fresh ? put(c, '+', out) : 0;
  }
  if (b == '+') {
    c->shifted = c->fresh = 1;
    c->bits = c->bit_count = 0;
    return 0;
  }
  return b < 0x80 ? put(c, b, out) : 0;
}

/* The bytes of a text whose byte order is known. */
static u32 convert(Utf8Conversion* c, const u8* in, u32 n, u8* out) {
  const u32 kind = c->charset & KIND_MASK;
  u32 w = 0;
  if (kind == KIND_EBCDIC) {
    for (u32 i = 0; i < n; ++i) w += put(c, c->table[in[i]], out + w);
    return w;
  }
  if (kind == KIND_UTF7) {
    for (u32 i = 0; i < n; ++i) w += put_utf7(c, in[i], out + w);
    return w;
  }
  const u32 size = kind == KIND_UTF16 ? 2 : 4;
  for (u32 i = 0; i < n; ++i) {
    c->unit[c->unit_length++] = in[i];
    if (c->unit_length < size) continue;
    c->unit_length = 0;
    const u8* u = c->unit;
    if (size == 2) {
      w += put_unit(c, c->order == ORDER_LE ? le16(u) : (u32)u[0] << 8 | u[1], out + w);
    } else {
      w += put(c, c->order == ORDER_LE ? le32(u) : (u32)u[0] << 24 | (u32)u[1] << 16 | (u32)u[2] << 8 | u[3], out + w);
    }
  }
  return w;
}

/* The byte order of the text held back: its byte order mark's, else the
 * one that puts the zero bytes of ASCII text where they stand (the high
 * bytes of its code units), little-endian where that says nothing. */
static void guess_order(Utf8Conversion* c) {
  const u8* g = c->guess;
  const u32 size = (c->charset & KIND_MASK) == KIND_UTF16 ? 2 : 4;
  if (size == 4 && c->held >= 4 && le32(g) == 0xfeffu) {
    c->order = ORDER_LE;
  } else if (size == 4 && c->held >= 4 && le32(g) == 0xfffe0000u) {
    c->order = ORDER_BE;
  } else if (size == 2 && c->held >= 2 && le16(g) == 0xfeffu) {
    c->order = ORDER_LE;
  } else if (size == 2 && c->held >= 2 && le16(g) == 0xfffeu) {
    c->order = ORDER_BE;
  } else {
    u32 first = 0, last = 0; /* zero bytes first and last in a code unit */
    for (u32 i = 0; i + size <= c->held; i += size) {
      first += g[i] == 0;
      last += g[i + size - 1] == 0;
    }
    c->order = first > last ? ORDER_BE : ORDER_LE;
  }
}

static int order_open(const Utf8Conversion* c) {
  const u32 kind = c->charset & KIND_MASK;
  return c->order == ORDER_OPEN && (kind == KIND_UTF16 || kind == KIND_UTF32);
}

u32 conversion_feed(Utf8Conversion* c, const u8* in, u32 n, u8* out) {
  u32 w = 0;
  if (order_open(c)) {
    const u32 take = n < ORDER_GUESS - c->held ? n : ORDER_GUESS - c->held;
    memcpy(c->guess + c->held, in, take);
    c->held += take;
    in += take;
    n -= take;
    if (c->held < ORDER_GUESS) return 0;
    guess_order(c);
    w = convert(c, c->guess, c->held, out);
  }
  return w + convert(c, in, n, out + w);
}

u32 conversion_end(Utf8Conversion* c, u8* out) {
  if (!order_open(c)) return 0;
  guess_order(c);
  return convert(c, c->guess, c->held, out);
}
