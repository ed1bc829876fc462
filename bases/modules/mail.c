/* The mail-format archiver: an RFC 5322 message or a raw MIME part is taken
 * apart one level per archive step. The parts of a multipart body become
 * entries, decoded (base64, quoted-printable, uuencode); a part that is a
 * multipart or a message/rfc822 itself is handed over as an entry too and
 * taken apart by the nested scan, so parts at any depth are reached and
 * archives inside them are opened. Uuencoded blocks of a body without MIME
 * structure become entries of their own. Entries are named by their file
 * name (RFC 2231 parameters and RFC 2047 encoded words decoded), else
 * "part<N>". Header fields are read the way common mail clients read them:
 * of any length up to FIELD_MAX, the first of a repeated field counts, and
 * the boundary may be quoted, in RFC 2231 form, or have blanks around "=";
 * a delimiter line is any line that begins with "--" and the boundary. A
 * part whose declared encoding cannot be decoded is scanned as it is. A
 * field longer than FIELD_MAX is cut: the message is then reported as not
 * completely checked, never clean. */
#include "archive_state.h"

#define MAIL_MAGIC 0x4c49414du /* "MAIL" */
#define CHECK_BYTES 1024u
#define UU_CHECK_BYTES 32768u
#define LINE_MAX 1024u
/* An unfolded header field: far above what mail clients write. */
#define FIELD_MAX 65536u
#define BOUNDARY_MAX 200u

enum { MODE_MULTI = 1, MODE_SINGLE = 2, MODE_UU = 3, MODE_DONE = 4 };
enum { ENC_IDENTITY, ENC_BASE64, ENC_QP, ENC_UU };

typedef struct {
  u32 magic;
  u32 mode;
  u32 next;   /* where the next part (or the search for a uuencoded block) starts */
  u32 body;   /* start of the top-level body */
  u32 index;  /* parts handed over so far, for names */
  u32 boundary_length;
  u32 incomplete; /* a header field was cut: the message was not completely read */
  char boundary[BOUNDARY_MAX];
} MailState;

typedef struct {
  char type[64];        /* lower case, "text/plain" when none */
  u32 encoding;
  char name[512];       /* decoded file name, or empty */
  int name_from_disposition;
  char boundary[BOUNDARY_MAX];
  u32 boundary_length;
  u32 body;             /* offset of the body */
  int type_seen, encoding_seen, disposition_seen; /* the first of each field counts */
  int cut;              /* a field longer than FIELD_MAX was cut */
} PartHeader;

/* ---- reading the second file ---- */

typedef struct {
  u32 pos, end;
  u32 buffer_start, buffer_length;
} Reader;

static void reader_init(Reader *r, u32 from, u32 end) {
  r->pos = from;
  r->end = end;
  r->buffer_start = 0;
  r->buffer_length = 0;
}

static int get(Reader *r) {
  if (r->pos >= r->end) return -1;
  if (r->pos < r->buffer_start || r->pos - r->buffer_start >= r->buffer_length) {
    u32 n = r->end - r->pos;
    if (n > sizeof Page_C) n = sizeof Page_C;
    if (_P_Seek((i32)r->pos, 0) != r->pos) return -1;
    const u32 got = _P_Read(Page_C, n);
    if (got == 0 || got > n) return -1;
    r->buffer_start = r->pos;
    r->buffer_length = got;
  }
  return Page_C[r->pos++ - r->buffer_start];
}

static int peek(Reader *r) {
  const int c = get(r);
  if (c >= 0) --r->pos; /* the byte is still in the buffer */
  return c;
}

/* One line without its line end, appended to text[*length] and kept within
 * `cap` bytes with its NUL. A line ends, as for mail clients, at CR LF, LF
 * or a CR alone. Returns the line's whole length (also what did not fit),
 * or -1 at the end of the range. *eol_length receives 0, 1 (LF or CR) or 2
 * (CR LF). */
static int append_line(Reader *r, char *text, u32 cap, u32 *length, u32 *eol_length) {
  int c = get(r);
  if (c < 0) return -1;
  u32 whole = 0;
  *eol_length = 0;
  while (c >= 0 && c != '\n' && c != '\r') {
    if (*length + 1 < cap) text[(*length)++] = (char)c;
    ++whole;
    c = get(r);
  }
  if (c >= 0) *eol_length = 1;
  if (c == '\r' && peek(r) == '\n') {
    get(r);
    *eol_length = 2;
  }
  text[*length] = 0;
  return (int)whole;
}

/* One line without its line end, cut at the buffer's size; returns the
 * length kept, or -1 at the end of the range. */
static int read_line(Reader *r, char *line, u32 cap, u32 *eol_length) {
  u32 n = 0;
  return append_line(r, line, cap, &n, eol_length) < 0 ? -1 : (int)n;
}

/* ---- text helpers ---- */

static char lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c + 32) : c; }
/* White space as mail clients trim it from header values: the ASCII space
 * and control characters that Python's email package strips. */
static int blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

static int starts_nocase(const char *text, const char *prefix) {
  while (*prefix) {
    if (lower(*text++) != *prefix++) return 0;
  }
  return 1;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

static int base64_value(int c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

static void append(char *out, u32 cap, u32 *n, char c) {
  if (*n + 1 < cap) out[(*n)++] = c;
  out[*n] = 0;
}

/* RFC 2047 encoded words ("=?charset?B?...?=", "=?charset?Q?...?="):
 * decoded to their bytes; blanks between two encoded words are dropped. */
static void decode_words(const char *in, char *out, u32 cap) {
  u32 n = 0;
  int after_word = 0;
  out[0] = 0;
  while (*in) {
    if (in[0] == '=' && in[1] == '?') {
      const char *charset_end = in + 2;
      while (*charset_end && *charset_end != '?') ++charset_end;
      const char kind = *charset_end ? lower(charset_end[1]) : 0;
      const char *text = charset_end + 3;
      const char *end = (kind == 'b' || kind == 'q') && charset_end[2] == '?' ? text : 0;
      while (end && *end && !(end[0] == '?' && end[1] == '=')) ++end;
      if (end && *end) {
        if (after_word) {
          while (n > 0 && blank(out[n - 1])) out[--n] = 0;
        }
        u32 bits = 0, count = 0;
        for (const char *p = text; p < end; ++p) {
          if (kind == 'b') {
            const int v = base64_value(*p);
            if (v < 0) continue;
            bits = bits << 6 | (u32)v;
            count += 6;
            if (count >= 8) {
              count -= 8;
              append(out, cap, &n, (char)(bits >> count));
            }
          } else if (*p == '_') {
            append(out, cap, &n, ' ');
          } else if (*p == '=' && p + 2 < end && hex_value(p[1]) >= 0 && hex_value(p[2]) >= 0) {
            append(out, cap, &n, (char)(hex_value(p[1]) * 16 + hex_value(p[2])));
            p += 2;
          } else {
            append(out, cap, &n, *p);
          }
        }
        in = end + 2;
        after_word = 1;
        continue;
      }
    }
    if (!blank(*in)) after_word = 0;
    append(out, cap, &n, *in++);
  }
}

/* RFC 2231 value text: %XX escapes; the first segment may carry
 * "charset'language'" in front. */
static void append_extended(char *out, u32 cap, u32 *n, const char *value, int first) {
  if (first) {
    const char *q1 = value;
    while (*q1 && *q1 != '\'') ++q1;
    if (*q1) {
      const char *q2 = q1 + 1;
      while (*q2 && *q2 != '\'') ++q2;
      if (*q2) value = q2 + 1;
    }
  }
  for (; *value; ++value) {
    if (*value == '%' && hex_value(value[1]) >= 0 && hex_value(value[2]) >= 0) {
      append(out, cap, n, (char)(hex_value(value[1]) * 16 + hex_value(value[2])));
      value += 2;
    } else {
      append(out, cap, n, *value);
    }
  }
}

/* A parameter in RFC 2231 form: "*" alone, or "*N" / "*N*" segments,
 * joined in the order they come. */
typedef struct {
  char *text;
  u32 cap, length;
  int segments;
} Extended;

static void extended_add(Extended *x, const char *rest, const char *value) {
  const u32 length = str_length(rest, 64);
  if (rest[length - 1] == '*') {
    append_extended(x->text, x->cap, &x->length, value, x->segments == 0);
  } else {
    for (const char *c = value; *c; ++c) append(x->text, x->cap, &x->length, *c);
  }
  ++x->segments;
}

/* What follows `want` in a parameter name: the name itself (""), its RFC
 * 2231 form ("*..."), or null for another parameter. */
static const char *param_rest(const char *name, const char *want, u32 want_length) {
  if (memcmp(name, want, want_length) != 0) return 0;
  return name[want_length] == 0 || name[want_length] == '*' ? name + want_length : 0;
}

/* Copies [from, to) without the white space around it, cut to fit. */
static u32 trimmed(const char *from, const char *to, char *out, u32 cap, int lower_case) {
  while (from < to && blank(*from)) ++from;
  while (to > from && blank(to[-1])) --to;
  u32 n = 0;
  out[0] = 0;
  for (; from < to; ++from) append(out, cap, &n, lower_case ? lower(*from) : *from);
  return n;
}

/* A value quoted whole loses its quotes (and the escapes inside). */
static u32 unquote(char *value, u32 n) {
  if (n < 2 || !((value[0] == '"' && value[n - 1] == '"') || (value[0] == '<' && value[n - 1] == '>'))) return n;
  const int quoted = value[0] == '"';
  u32 k = 0;
  for (u32 i = 1; i + 1 < n; ++i) {
    if (quoted && value[i] == '\\' && i + 2 < n && (value[i + 1] == '\\' || value[i + 1] == '"')) ++i;
    value[k++] = value[i];
  }
  value[k] = 0;
  return k;
}

/* The end of the parameter at p: the next ";" that is not inside quotes. */
static const char *param_end(const char *p) {
  u32 quotes = 0;
  for (; *p; ++p) {
    if (*p == '\\' && p[1] == '"') {
      ++p; /* an escaped quote does not count */
    } else if (*p == '"') {
      ++quotes;
    } else if (*p == ';' && quotes % 2 == 0) {
      break;
    }
  }
  return p;
}

/* The parameters of a Content-Type or Content-Disposition value, split and
 * unquoted as mail clients do: at each ";" outside quotes, NAME=VALUE with
 * the white space around both dropped. A plain boundary comes before one in
 * RFC 2231 form, and the first plain one counts; a file name in RFC 2231
 * form comes before a plain one. */
static void read_params(const char *p, PartHeader *h, int disposition) {
  char name[64], value[512];
  char name_text[512], boundary_text[BOUNDARY_MAX];
  Extended name_x = {name_text, sizeof name_text, 0, 0};
  Extended boundary_x = {boundary_text, sizeof boundary_text, 0, 0};
  int plain_boundary = 0;
  name_text[0] = boundary_text[0] = 0;
  for (; *p; p = *p ? p + 1 : p) {
    const char *end = param_end(p);
    const char *equals = p;
    while (equals < end && *equals != '=') ++equals;
    const char *segment = p;
    p = end;
    if (equals == end) continue; /* a parameter without value */
    trimmed(segment, equals, name, sizeof name, 1);
    const u32 v = unquote(value, trimmed(equals + 1, end, value, sizeof value, 0));
    const char *rest;
    if (!disposition && (rest = param_rest(name, "boundary", 8)) != 0) {
      if (*rest) {
        extended_add(&boundary_x, rest, value);
      } else if (!plain_boundary) {
        plain_boundary = 1;
        memcpy(boundary_text, value, (v < sizeof boundary_text ? v : sizeof boundary_text - 1) + 1);
        boundary_text[sizeof boundary_text - 1] = 0;
      }
    } else if ((rest = disposition ? param_rest(name, "filename", 8) : param_rest(name, "name", 4)) != 0) {
      if (*rest) {
        extended_add(&name_x, rest, value);
      } else if (!name_x.segments && (disposition || !h->name_from_disposition)) {
        decode_words(value, h->name, sizeof h->name);
        h->name_from_disposition = disposition;
      }
    }
  }
  if (name_x.segments && (disposition || !h->name_from_disposition)) {
    memcpy(h->name, name_text, name_x.length + 1);
    h->name_from_disposition = disposition;
  }
  if (plain_boundary || boundary_x.segments) {
    /* Blanks at its end are no part of a boundary. */
    u32 n = str_length(boundary_text, sizeof boundary_text - 1);
    while (n > 0 && blank(boundary_text[n - 1])) --n;
    memcpy(h->boundary, boundary_text, n);
    h->boundary[n] = 0;
    h->boundary_length = n;
  }
}

static u32 encoding_of(const char *p) {
  while (blank(*p)) ++p;
  if (starts_nocase(p, "base64")) return ENC_BASE64;
  if (starts_nocase(p, "quoted-printable")) return ENC_QP;
  if (starts_nocase(p, "x-uue") || starts_nocase(p, "uue")) return ENC_UU;
  return ENC_IDENTITY;
}

/* One unfolded field. The first Content-Type, Content-Disposition and
 * Content-Transfer-Encoding count, as for common mail clients: a second one
 * cannot turn a multipart into one text part. */
static void read_field(const char *field, PartHeader *h) {
  if (starts_nocase(field, "content-type:")) {
    if (h->type_seen) return;
    h->type_seen = 1;
    /* The type is all before the first ";"; one that is not TYPE/SUBTYPE
     * is text/plain. */
    const char *p = field + 13;
    const char *end = p;
    u32 slashes = 0;
    for (; *end && *end != ';'; ++end) slashes += *end == '/';
    if (slashes == 1) trimmed(p, end, h->type, sizeof h->type, 1);
    read_params(end, h, 0);
  } else if (starts_nocase(field, "content-disposition:")) {
    if (h->disposition_seen) return;
    h->disposition_seen = 1;
    const char *p = field + 20;
    while (*p && *p != ';') ++p;
    read_params(p, h, 1);
  } else if (starts_nocase(field, "content-transfer-encoding:")) {
    if (h->encoding_seen) return;
    h->encoding_seen = 1;
    h->encoding = encoding_of(field + 26);
  }
}

/* A header field line: a name of printable characters, then ":". Inside a
 * header mail clients pass over a field without name and read on; a file
 * is not taken for a message by one. */
static int field_line(const char *line, int nameless) {
  u32 n = 0;
  while (line[n] > ' ' && line[n] < 127 && line[n] != ':') ++n;
  return (n > 0 || nameless) && line[n] == ':';
}

/* The header block at [from, end): the fields this module needs, and where
 * the body starts. Lines are read straight onto the field they unfold into,
 * so that no line of a field is cut below FIELD_MAX. Returns the number of
 * header lines. */
static u32 read_header(u32 from, u32 end, PartHeader *h) {
  static char field[FIELD_MAX + 1];
  Reader r;
  u32 eol, lines = 0, length = 0;
  memset(h, 0, sizeof *h);
  memcpy(h->type, "text/plain", 11);
  reader_init(&r, from, end);
  h->body = from;
  field[0] = 0;
  for (;;) {
    const u32 start = r.pos;
    const int c = peek(&r);
    if (c < 0) {
      h->body = r.pos;
      break;
    }
    const int folded = c == ' ' || c == '\t';
    if (!folded) {
      if (length) read_field(field, h);
      length = 0;
    }
    const u32 before = length;
    const int n = append_line(&r, field, sizeof field, &length, &eol);
    if ((u32)n > length - before) h->cut = 1;
    /* A NUL is a character of the field, not its end. */
    for (u32 i = before; i < length; ++i) {
      if (field[i] == 0) field[i] = 1;
    }
    if (!folded) {
      if (n == 0) {
        h->body = r.pos; /* the blank line that ends the header */
        break;
      }
      if (!field_line(field, 1) && !(lines == 0 && memcmp(field, "From ", 5) == 0)) {
        /* Not a header: the body starts here (a part without a blank line). */
        length = 0;
        h->body = start;
        break;
      }
    }
    ++lines;
  }
  if (length) read_field(field, h);
  return lines;
}

/* ---- decoding into the entry ---- */

static u8 out_buffer[4096];
static u32 out_length;

static int emit(EntryOut *out, u8 byte) {
  out_buffer[out_length++] = byte;
  if (out_length == sizeof out_buffer) {
    out_length = 0;
    return entry_write(out, out_buffer, sizeof out_buffer);
  }
  return 1;
}

static int flush(EntryOut *out) {
  const u32 n = out_length;
  out_length = 0;
  return entry_write(out, out_buffer, n);
}

static int decode_base64(Reader *r, EntryOut *out) {
  u32 bits = 0, count = 0;
  for (int c = get(r); c >= 0; c = get(r)) {
    const int v = base64_value(c);
    if (v < 0) continue;
    bits = bits << 6 | (u32)v;
    count += 6;
    if (count >= 8) {
      count -= 8;
      if (!emit(out, (u8)(bits >> count))) return 0;
    }
  }
  return 1;
}

static int decode_qp(Reader *r, EntryOut *out) {
  for (int c = get(r); c >= 0; c = get(r)) {
    if (c != '=') {
      if (!emit(out, (u8)c)) return 0;
      continue;
    }
    const u32 at = r->pos;
    const int a = get(r), b = get(r);
    if (a >= 0 && b >= 0 && hex_value((char)a) >= 0 && hex_value((char)b) >= 0) {
      if (!emit(out, (u8)(hex_value((char)a) * 16 + hex_value((char)b)))) return 0;
      continue;
    }
    /* A soft line break: "=", blanks, then the line end. */
    r->pos = at;
    int d = get(r);
    while (d == ' ' || d == '\t') d = get(r);
    if (d == '\r') d = get(r);
    if (d == '\n' || d < 0) continue;
    r->pos = at;
    if (!emit(out, '=')) return 0;
  }
  return 1;
}

static int decode_identity(Reader *r, EntryOut *out) {
  for (int c = get(r); c >= 0; c = get(r)) {
    if (!emit(out, (u8)c)) return 0;
  }
  return 1;
}

/* The lines of a uuencoded block up to "end" (the "begin" line read). */
static int decode_uu_lines(Reader *r, EntryOut *out) {
  static char line[LINE_MAX];
  u32 eol;
  int n;
  while ((n = read_line(r, line, sizeof line, &eol)) >= 0) {
    if (memcmp(line, "end", 3) == 0 && (n == 3 || blank(line[3]))) break;
    if (n == 0) continue;
    u32 count = (u32)(line[0] - 32) & 63;
    for (int i = 1; count > 0 && i + 1 < n; i += 4) {
      u32 group = 0;
      for (int k = 0; k < 4; ++k) group = group << 6 | ((i + k < n ? (u32)(line[i + k] - 32) : 0) & 63);
      for (int k = 2; k >= 0 && count > 0; --k, --count) {
        if (!emit(out, (u8)(group >> (8 * k)))) return 0;
      }
    }
  }
  return 1;
}

/* "begin NNN name": the name into *name_at; 0 when it is not one. */
static int begin_line(const char *line, const char **name_at) {
  if (memcmp(line, "begin ", 6) != 0) return 0;
  const char *p = line + 6;
  u32 digits = 0;
  while (*p >= '0' && *p <= '7') ++p, ++digits;
  if (digits < 3 || digits > 4 || *p != ' ') return 0;
  *name_at = p + 1;
  return 1;
}

/* Without a "begin" line there is nothing to decode: the part is scanned as
 * it is, as mail clients show it. */
static int decode_uu(Reader *r, EntryOut *out) {
  static char line[LINE_MAX];
  const char *name;
  const u32 from = r->pos;
  u32 eol;
  while (read_line(r, line, sizeof line, &eol) >= 0) {
    if (begin_line(line, &name)) return decode_uu_lines(r, out);
  }
  reader_init(r, from, r->end);
  return decode_identity(r, out);
}

/* Decodes [from, end) with the encoding into the current file. 0 when the
 * output was refused (the write limit). */
static int decode_body(u32 from, u32 end, u32 encoding) {
  EntryOut out;
  Reader r;
  entry_begin(&out);
  reader_init(&r, from, end);
  out_length = 0;
  int ok;
  switch (encoding) {
    case ENC_BASE64: ok = decode_base64(&r, &out); break;
    case ENC_QP: ok = decode_qp(&r, &out); break;
    case ENC_UU: ok = decode_uu(&r, &out); break;
    default: ok = decode_identity(&r, &out); break;
  }
  return ok && flush(&out) && !out.failed;
}

/* ---- the archive steps ---- */

static void name_entry(const PartHeader *h, u32 index, const char *suffix) {
  if (h->name[0]) {
    set_entry_name(h->name, str_length(h->name, sizeof h->name));
    return;
  }
  char name[32];
  u32 n = 0;
  const char *prefix = "part";
  while (*prefix) name[n++] = *prefix++;
  char digits[12];
  u32 d = 0;
  do {
    digits[d++] = (char)('0' + index % 10);
    index /= 10;
  } while (index && d < sizeof digits);
  while (d) name[n++] = digits[--d];
  while (*suffix && n < sizeof name - 1) name[n++] = *suffix++;
  name[n] = 0;
  set_entry_name(name, n);
}

/* Hands over one part [from, end): containers raw (the nested scan takes
 * them apart), leaves decoded. 1 when an entry was written, 0 when the
 * entry filter skipped it, -1 when the output was refused. */
static int hand_over(MailState *s, u32 from, u32 end, int top) {
  PartHeader h;
  const u32 index = ++s->index;
  read_header(from, end, &h);
  if (h.cut) s->incomplete = 1;
  /* At the top, a multipart without delimiters is taken as its body. */
  const int container = !top && starts_nocase(h.type, "multipart/");
  const int message = starts_nocase(h.type, "message/");
  name_entry(&h, index, container || message ? ".eml" : "");
  if (!_CheckExt()) return 0;
  if (container) return decode_body(from, end, ENC_IDENTITY) ? 1 : -1;
  return decode_body(h.body, end, h.encoding) ? 1 : -1;
}

static int delimiter_line(const MailState *s, const char *line, int n) {
  return (u32)n >= s->boundary_length + 2 && line[0] == '-' && line[1] == '-' &&
         memcmp(line + 2, s->boundary, s->boundary_length) == 0;
}

/* The next delimiter line at or after `from`: where the part before it
 * ends (its line end belongs to the delimiter) and where the next part
 * begins. Returns 0 when there is none; *closing for "--boundary--".
 * Delimiter lines right after one that is not closing are passed over,
 * closing ones too, as Python's email package passes over them: no part
 * lies between them, and what follows is read as the next part. */
static int find_delimiter(const MailState *s, u32 from, u32 end, u32 *part_end, u32 *next, int *closing) {
  static char line[LINE_MAX];
  Reader r;
  u32 eol, previous_eol = 0;
  reader_init(&r, from, end);
  for (;;) {
    const u32 start = r.pos;
    const int n = read_line(&r, line, sizeof line, &eol);
    if (n < 0) return 0;
    if (delimiter_line(s, line, n)) {
      *part_end = start >= from + previous_eol ? start - previous_eol : start;
      *next = r.pos;
      *closing = line[2 + s->boundary_length] == '-' && line[3 + s->boundary_length] == '-';
      while (!*closing) {
        const int more = read_line(&r, line, sizeof line, &eol);
        if (more < 0 || !delimiter_line(s, line, more)) break;
        *next = r.pos;
      }
      return 1;
    }
    previous_eol = eol;
  }
}

static u32 next_uu_block(MailState *s, u32 length) {
  static char line[LINE_MAX];
  const char *name;
  Reader r;
  u32 eol;
  reader_init(&r, s->next, length);
  for (;;) {
    const u32 start = r.pos;
    if (read_line(&r, line, sizeof line, &eol) < 0) return ARC_END;
    if (!begin_line(line, &name)) continue;
    set_entry_name(name, str_length(name, sizeof line));
    /* The block's end: after its "end" line. */
    while (read_line(&r, line, sizeof line, &eol) >= 0) {
      if (memcmp(line, "end", 3) == 0) break;
    }
    s->next = r.pos;
    if (!_CheckExt()) {
      reader_init(&r, s->next, length);
      continue;
    }
    if (!decode_body(start, s->next, ENC_UU)) return ARC_END;
    return ARC_ENTRY;
  }
}

static u32 step(MailState *s, u32 length) {
  for (;;) {
    if (s->mode == MODE_MULTI) {
      u32 part_end, next;
      int closing = 0;
      const u32 from = s->next;
      if (from >= length) return ARC_END;
      if (!find_delimiter(s, from, length, &part_end, &next, &closing)) {
        part_end = length; /* no closing delimiter: the part runs to the end */
        next = length;
      }
      s->next = closing ? length : next;
      const int handed = hand_over(s, from, part_end, 0);
      if (handed < 0) return ARC_END;
      if (handed > 0) return ARC_ENTRY;
    } else if (s->mode == MODE_SINGLE) {
      PartHeader h;
      read_header(0, length, &h);
      s->mode = MODE_UU;
      s->next = h.body;
      /* A body without headers is the file itself, scanned as it is. */
      if (h.body == 0 || h.body >= length) continue;
      const int handed = hand_over(s, 0, length, 1);
      if (handed < 0) return ARC_END;
      if (h.encoding != ENC_IDENTITY) s->mode = MODE_DONE;
      if (handed > 0) return ARC_ENTRY;
    } else if (s->mode == MODE_UU) {
      return next_uu_block(s, length);
    } else {
      return ARC_END;
    }
  }
}

/* A message or MIME part: header fields from the first line; or a text
 * with a uuencoded block near its start. */
static u32 check_format(MailState *s, u32 length) {
  static char line[LINE_MAX];
  const char *name;
  Reader r;
  u32 eol;
  memset(s, 0, sizeof *s);
  s->magic = MAIL_MAGIC;
  reader_init(&r, 0, length < CHECK_BYTES ? length : CHECK_BYTES);
  if (read_line(&r, line, sizeof line, &eol) < 0) return ARC_NOT_FORMAT;
  /* Folded lines before the first field continue nothing: mail clients
   * pass over them. */
  int header = memcmp(line, "From ", 5) == 0;
  int more = 1;
  while (!header && more && (line[0] == ' ' || line[0] == '\t')) more = read_line(&r, line, sizeof line, &eol) >= 0;
  if (header || (more && field_line(line, 0))) {
    PartHeader h;
    read_header(0, length, &h);
    s->mode = MODE_SINGLE;
    s->incomplete = h.cut;
    if (starts_nocase(h.type, "multipart/") && h.boundary_length > 0) {
      int closing;
      u32 part_end;
      s->boundary_length = h.boundary_length;
      memcpy(s->boundary, h.boundary, h.boundary_length);
      if (find_delimiter(s, h.body, length, &part_end, &s->next, &closing) && !closing) s->mode = MODE_MULTI;
    }
    return ARC_IS_FORMAT;
  }
  /* One read, and a plain search for "begin" at line starts. */
  const u32 n = length < UU_CHECK_BYTES ? length : UU_CHECK_BYTES;
  if (_P_Seek(0, 0) != 0 || _P_Read(Page_C, n) != n) return ARC_NOT_FORMAT;
  for (u32 i = 0; i + 6 < n; ++i) {
    if (Page_C[i] != 'b' || (i > 0 && Page_C[i - 1] != '\n')) continue;
    u32 k = 0;
    while (k + 1 < sizeof line && i + k < n && Page_C[i + k] != '\n' && Page_C[i + k] != '\r') {
      line[k] = (char)Page_C[i + k];
      ++k;
    }
    line[k] = 0;
    if (begin_line(line, &name)) {
      s->mode = MODE_UU;
      s->next = 0;
      return ARC_IS_FORMAT;
    }
  }
  return ARC_NOT_FORMAT;
}

u32 decode(void) {
  MailState state;
  const u32 length = _P_Seek(0, 2);
  if (P_N == 0) {
    if (check_format(&state, length) != ARC_IS_FORMAT) return ARC_NOT_FORMAT;
    return save_block(&state, sizeof state) ? ARC_IS_FORMAT : ARC_NOT_FORMAT;
  }
  if (!load_block(&state, sizeof state, MAIL_MAGIC)) return ARC_END;
  const u32 answer = step(&state, length);
  if (answer == ARC_ENTRY && !save_block(&state, sizeof state)) {
    RFlags |= RF_CORRUPTED;
    return ARC_FAILED;
  }
  if (answer == ARC_END && state.incomplete) return archive_not_checked();
  return answer;
}
