/* Conversion of the charsets whose ASCII text is other bytes to UTF-8:
 * UTF-16 and UTF-32 of either byte order, with or without a byte order
 * mark, UTF-7, and the EBCDIC code pages of Latin script. */
#include "charset.h"
#include "ebcdic_pages.h"

/* Kinds of charset, in the low bits of a charset; the byte order above
 * them; an EBCDIC code page's number above that. */
#define KIND_UTF16 1u
#define KIND_UTF32 2u
#define KIND_UTF7 3u
#define KIND_EBCDIC 4u
#define KIND_MASK 0xfu
#define ORDER_OPEN 0u /* the text's byte order mark tells, else little-endian (Python's email package) */
#define ORDER_LE 1u
#define ORDER_BE 2u
#define ORDER_OPEN_BE 3u /* the mark tells, else big-endian (Ruby's mail gem) */
#define ORDER_SHIFT 4
#define PAGE_SHIFT 8
#define MAKE(kind, order) ((kind) | (order) << ORDER_SHIFT)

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
    if (*rest == 0 && digits > 0 && ebcdic_known(page)) return page;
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
  ebcdic_table(c->table, page);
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
 * one the charset gives where no mark tells. Readers differ there and the
 * text's bytes must not pick one: charset_big_unmarked gives the other. */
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
    c->order = c->order == ORDER_OPEN_BE ? ORDER_BE : ORDER_LE;
    c->unmarked = 1;
  }
}

static int order_open(const Utf8Conversion* c) {
  const u32 kind = c->charset & KIND_MASK;
  return (c->order == ORDER_OPEN || c->order == ORDER_OPEN_BE) && (kind == KIND_UTF16 || kind == KIND_UTF32);
}

u32 charset_big_unmarked(u32 charset) {
  const u32 kind = charset & KIND_MASK;
  if ((kind != KIND_UTF16 && kind != KIND_UTF32) || (charset >> ORDER_SHIFT & 0xfu) != ORDER_OPEN) return charset;
  return MAKE(kind, ORDER_OPEN_BE);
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
