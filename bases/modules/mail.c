/* The mail-format archiver: an RFC 5322 message or a raw MIME part is taken
 * apart one level per archive step. The parts of a multipart body become
 * entries, decoded (base64, quoted-printable, uuencode); a part that is a
 * multipart or a message/rfc822 itself is handed over as an entry too and
 * taken apart by the nested scan, so parts at any depth are reached and
 * archives inside them are opened. Uuencoded blocks of a body without MIME
 * structure become entries of their own, and so do the blocks behind
 * headers written out in it. Entries are named by their file
 * name (RFC 2231 parameters and RFC 2047 encoded words decoded), else
 * "part<N>". Header fields are read the way common mail clients read them:
 * a name with blanks before its colon (RFC 5322's obsolete form) is a
 * name (readers that end the header there read another body: that reading
 * is handed over besides, EXTRA_HEADER_END), the
 * fields this module reads of any length up to FIELD_MAX (any
 * other is passed over, however long), the first of a repeated field
 * counts, and the boundary may be quoted, in RFC 2231 form, or have blanks
 * around "=". A delimiter line is "--" and the boundary, "--" after it for
 * the closing one, then blanks only, as Python's email package takes it; a
 * line that only begins so, or is one only without letter case, is text,
 * and the parts that readers which take it for a delimiter read are handed
 * over besides. A part whose declared encoding cannot be decoded is
 * scanned as it is; one whose encoding is named only loosely (blanks after
 * the name, or folded onto the next line), which some readers decode and
 * others show as it is, is handed over both ways. A field longer than
 * FIELD_MAX, or a boundary longer than BOUNDARY_MAX, is cut; repeated
 * fields that readers may read differently make the message malformed:
 * either way it is reported as not completely checked, never clean. */
#include "archive_state.h"
#include "charset.h"
#include "readings.h"

#define MAIL_MAGIC 0x4c49414du /* "MAIL" */
#define LINE_MAX 1024u
/* An unfolded header field: far above what mail clients write. */
#define FIELD_MAX 65536u
/* A boundary, kept whole below this length: RFC 2046 allows 70 characters,
 * and readers take longer ones. */
#define BOUNDARY_MAX 1024u
/* BinHex's comment line, as MIME-tools finds it in a text (any case). */
#define BINHEX_COMMENT READING_INLINE_BINHEX
#define NO_BLOCK 0xffffffffu
/* A message behind the start of a file (see message_behind_start): the
 * head in which any header is looked for (past it, one that begins with a
 * content field: walk_lines), and the name of the entry it is
 * handed over as. */
#define BEHIND_SEARCH READING_BOUND_BEHIND_SEARCH
#define BEHIND_MARK "(message behind the file's start"
#define BEHIND_NAME BEHIND_MARK ", as other readers read it).eml"
/* The entry of a part as readers that read its header on read it. */
#define READ_ON_NAME "(part with its header read on, as other readers read it).eml"
/* The entry of a part as readers that find content fields inside its
 * header's lines read it (EXTRA_FOUND). */
#define FOUND_NAME "(part with the content fields found in its header, as other readers read it).eml"
/* The entry of a part as readers that end its header at a field with
 * blanks before its colon read it (EXTRA_HEADER_END). */
#define HEADER_END_NAME "(part with its header ended at a field with blanks before its colon, as other readers read it)"
/* The entry of a part as readers that match delimiters leniently read it,
 * and how many a file hands over: past them no more are made. */
#define LENIENT_NAME "(part as other readers read it).eml"
#define LENIENT_PIECES_MAX READING_BOUND_PIECES
/* What the names of other readers' readings hold (every entry but the part
 * as Python's email package reads it, each handed over as an extra reading,
 * RF_EXTRA_READING): a file so named, or inside one, is read leniently
 * (MailState.lenient), as the engine takes no damage there for a verdict. */
#define OTHER_READING_MARK READING_OTHER_MARK

enum { MODE_MULTI = 1, MODE_SINGLE = 2, MODE_UU = 3, MODE_DONE = 4, MODE_BEHIND = 5, MODE_WRITTEN = 6 };
enum { ENC_IDENTITY, ENC_BASE64, ENC_QP, ENC_UU, ENC_BINHEX, ENC_YENC, ENC_XX };
/* The other readings of yEnc and xxencode (YENC_* and XX_* from ENC_YENC
 * and ENC_XX on): never a part's own encoding. */
enum { ENC_YENC_LINE_ENDS_FIRST = ENC_XX + 1, ENC_YENC_STREAM, ENC_XX_FROM_XX_LINE, ENC_XX_TOLD };
/* The readings of a part besides the one Python's email package makes, as
 * our MIME parser checks them, each handed over as an entry of its own in
 * the order of their bits. With the daemon's flags the engine ends the scan
 * at the first entry it does not find clean: a reading that only changes a
 * sample (a warning) must not come before one that is the sample itself,
 * so every other reader's reading goes first, Python's own (EXTRA_MAIN)
 * after them. Python's reading is a prefix of the base64 reading behind a
 * padded group, and where it gives a sample whole the quoted-printable
 * readings give it too, their escapes and soft breaks being the same. */
#define EXTRA_READ_ON 0x001u         /* the body behind the empty line of a header read on past a text line */
#define EXTRA_QP_NO_CR 0x002u        /* quoted-printable: a CR that an escape gives is dropped (munpack) */
#define EXTRA_QP_DROPPING 0x004u     /* an "=" that starts no escape goes, or the rest of its line (reformime) */
#define EXTRA_QP_STRIPPED 0x008u     /* the blanks before a line end dropped first */
#define EXTRA_QP_LOOSE 0x010u        /* "=" and blanks before any line end is a soft break, NUL a blank (ripmime) */
#define EXTRA_QP_TRIPLETS 0x020u     /* an "=" that starts no escape is data with the two bytes behind it (mshow) */
#define EXTRA_BASE64_ON 0x040u       /* base64 decoded on behind a padded group */
#define EXTRA_UU_ANY_CASE 0x080u     /* uuencode from a "begin" line in any letter case, to "end" in any */
#define EXTRA_AS_BASE64 0x100u       /* base64, named anywhere in the encoding field ("7bit base64": ripmime) */
#define EXTRA_READER_ENCODING 0x200u /* the field unfolded without its blanks ("base" " 64": reformime), or "x-uu" */
#define EXTRA_BINHEX 0x400u          /* BinHex 4.0, which MIME-tools decodes under "binhex" and its other names */
#define EXTRA_UU_MIME_TOOLS 0x800u   /* uuencode as MIME-tools reads it (decode_uu_mime_tools) */
#define EXTRA_CHARSET 0x1000u        /* a text converted from its charset to UTF-8 (Ruby's mail gem) */
#define EXTRA_FOUND 0x2000u          /* with the content fields found inside its header's lines (copy_found) */
#define EXTRA_MAIN 0x4000u           /* the reading hand_over makes first, when others go before it */
#define EXTRA_RAW 0x8000u            /* the body as it stands */
/* The lines from a header field with blanks before its colon on, the body
 * behind them too, decoded with the fields in front of it: Python's email
 * package ends the header there. */
#define EXTRA_HEADER_END 0x10000u
#define EXTRA_BEFORE_MAIN 0x3fffu
#define EXTRA_QP_READERS (EXTRA_QP_NO_CR | EXTRA_QP_DROPPING | EXTRA_QP_STRIPPED | EXTRA_QP_LOOSE | EXTRA_QP_TRIPLETS)
/* Not a reading: the decoder met what no reading is sure of (the part is
 * malformed and none of its readings is handed over). */
#define EXTRA_UNSURE 0x20000u
/* Not a reading: bytes of the body could not be read for another reading. */
#define EXTRA_UNREAD 0x40000u
/* Not a reading: a yEnc or xxencoded block that other readers of its
 * encoding read otherwise (MailState.uu_again). */
#define EXTRA_AGAIN 0x80000u

/* A search for the next line that begins with a prefix, remembered
 * (next_line_kept): `from` is where it began, plus one (0: none made), `at`
 * what it found (NO_BLOCK: none to the file's end). */
typedef struct {
  u32 from, at;
} LineSearch;

/* Saved up to the boundary's length: a state costs the engine's save
 * budget what it holds. */
typedef struct {
  u32 magic;
  u32 mode;
  u32 next;                        /* where the next part (or the search for a uuencoded block) starts */
  u32 index;                       /* parts handed over so far, for names */
  u32 incomplete;                  /* readers may read the message differently (damage: see `bounded`) */
  u32 message;                     /* taken for a message: a ZIP in its bytes was left to this module */
  u32 lenient;                     /* another reader's reading of a file: what cannot be read for sure is no verdict */
  u32 uu_again_from, uu_again_end; /* a block to hand over once more (uuencode, xxencode, yEnc) */
  u32 uu_again;                    /* in which readings (AGAIN_*; 0: none) */
  u32 archive_handed;              /* that ZIP was looked for */
  u32 extra_from, extra_end;       /* the part whose further readings are still to be handed over */
  u32 extra;                       /* which readings (EXTRA_*) */
  /* EXTRA_READ_ON: the header read on (from `read_on_from`), where it was
   * cut, where the readers' body starts and where it ends. */
  u32 read_on_from, read_on_cut, read_on_body, read_on_end;
  /* Parts as readers that match delimiters leniently read them
   * (hand_over_lenient): the next one starts at lenient_from (a part of
   * theirs when lenient_open), lenient_end ends the last; the part they are
   * in begins at lenient_part (NO_DELIMITER: the text before the first
   * part). lenient_end 0: none is left. */
  u32 lenient_part, lenient_from, lenient_end, lenient_open;
  u32 lenient_pieces;                         /* handed over so far, up to LENIENT_PIECES_MAX */
  u32 lenient_last_from, lenient_last_length; /* the last one handed over (length 0: none) */
  u32 written_last_encoding;                  /* ... and its encoding, or an inline block's kind (INLINE_BLOCK_TAG) */
  /* Those blocks handed over so far, up to as many as the daemon reads in
   * a body: a text may quote one header per message it holds (a digest, a
   * log of commits), far more than lenient pieces. */
  u32 written_blocks;
  u32 blocks_after; /* MODE_WRITTEN: the text holds blocks for MODE_UU too */
  /* MODE_UU: the searches for the lines blocks begin at, each made once
   * over the text however many blocks it holds (next_text_block). */
  LineSearch binhex_search, yenc_search, begin_search;
  u32 text_blocks; /* MODE_UU: blocks found so far, up to READING_BOUND_READINGS */
  /* A reading was cut short (a bound, a cut field, a read that failed, an
   * output refused): not completely checked, in another reader's reading
   * too (what it cannot read for sure is no verdict, but what it did not
   * read is not clean). */
  u32 bounded;
  /* EXTRA_CHARSET is made once more, big-endian where no byte order mark
   * tells (charset_big_unmarked). */
  u32 charset_big;
  /* The message's own header ended at a field with blanks before its colon
   * (see PartHeader.header_end_at; 0: no such reading is owed), and the
   * encoding it is decoded with. */
  u32 header_end_at, header_end_encoding;
  u32 boundary_length;
  char boundary[BOUNDARY_MAX];
} MailState;

#define MAIL_STATE_FIXED ((u32) __builtin_offsetof(MailState, boundary))
_Static_assert(sizeof(MailState) <= STATE_MAX, "a mail state fits the state buffer");

typedef struct {
  char type[64]; /* lower case, "text/plain" when none */
  u32 encoding;
  int loose_encoding; /* named only loosely: its body is handed over as it is too */
  /* The field read as other readers read it: the encoding reformime takes
   * from it unfolded without its blanks (or MIME-tools from "x-uu"),
   * ENC_IDENTITY for none; whether ripmime finds "base64" in it; whether
   * MIME-tools takes it for BinHex. */
  u32 reader_encoding;
  int as_base64, binhex;
  char name[512]; /* decoded file name, or empty */
  u32 charset;    /* the first charset parameter whose text readers convert (charset.h), or CHARSET_NONE */
  int name_from_disposition;
  char boundary[BOUNDARY_MAX];
  u32 boundary_length;
  u32 body;                                       /* offset of the body */
  int type_seen, encoding_seen, disposition_seen; /* the first of each field counts */
  int cut;                                        /* a field longer than FIELD_MAX was cut */
  int malformed; /* repeated fields or an obsolete one: readers may read the part differently */
  int content;   /* a field whose name begins with "Content-" */
  u32 cut_at;    /* where the header ended without its empty line (a line that is no field, or the end), or NO_CUT */
  /* The first Content-Type and Content-Transfer-Encoding found inside the
   * header's field lines (behind bytes glued in front of the name, or in
   * another value) that read the part otherwise (see find_inside), or
   * NO_CUT. */
  u32 found_type_at, found_encoding_at;
  /* Where the first field with blanks before its colon begins, where
   * Python's email package ends the header and begins the body, when it
   * reads the part otherwise than its header does (NO_CUT: alike, or no
   * such field); the encoding of the fields in front of it. */
  u32 header_end_at, header_end_encoding;
} PartHeader;
#define NO_CUT 0xffffffffu

/* ---- reading the second file ---- */

/* A range [pos, end) of the second file, read a block at a time into
 * Page_C. The scans below look at whole blocks, never a byte per call:
 * every emulated call and branch costs. */
typedef struct {
  u32 pos, end;
  u32 buffer_start, buffer_length;
} Reader;

static void reader_init(Reader* r, u32 from, u32 end) {
  r->pos = from;
  r->end = end;
  r->buffer_start = 0;
  r->buffer_length = 0;
}

/* The bytes from the reading position on that stand in the buffer (read
 * there when the position left it): their count, 0 at the end of the range
 * or when the read fails. The caller moves r->pos past what it used. */
static u32 span(Reader* r, const u8** at) {
  if (r->pos >= r->end) return 0;
  if (r->pos < r->buffer_start || r->pos - r->buffer_start >= r->buffer_length) {
    u32 n = r->end - r->pos;
    if (n > sizeof Page_C) n = sizeof Page_C;
    if (_P_Seek((i32)r->pos, 0) != r->pos) return 0;
    const u32 got = _P_Read(Page_C, n);
    if (got == 0 || got > n) return 0;
    r->buffer_start = r->pos;
    r->buffer_length = got;
  }
  const u32 offset = r->pos - r->buffer_start;
  *at = Page_C + offset;
  const u32 n = r->buffer_length - offset;
  return n < r->end - r->pos ? n : r->end - r->pos;
}

/* After a copy of the reader read on: when the copy read another block
 * into Page_C, the reader's block is gone and is read again. */
static void reader_after_copy(Reader* r, const Reader* copy) {
  if (copy->buffer_start != r->buffer_start || copy->buffer_length != r->buffer_length) r->buffer_length = 0;
}

static int get(Reader* r) {
  /* A position below the buffer wraps around and fails the test too. */
  if (r->pos < r->end && r->pos - r->buffer_start < r->buffer_length) return Page_C[r->pos++ - r->buffer_start];
  const u8* at;
  if (span(r, &at) == 0) return -1;
  ++r->pos;
  return *at;
}

static int peek(Reader* r) {
  const int c = get(r);
  if (c >= 0) --r->pos; /* the byte is still in the buffer */
  return c;
}

static char lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c + 32) : c; }

/* Whether at[0, n) is text[0, n); with `any_case` letter case aside (the
 * text in lower case). */
static int same_bytes(const u8* at, const char* text, u32 n, int any_case) {
  if (!any_case) return memcmp(at, text, n) == 0;
  for (u32 i = 0; i < n; ++i) {
    if (lower((char)at[i]) != text[i]) return 0;
  }
  return 1;
}

/* The index in prefixes[0, count) of the first one at[0, n) begins with
 * (or may: its bytes end first), or count. */
static u32 prefix_here(const u8* at, u32 n, const LinePrefix* prefixes, u32 count) {
  for (u32 k = 0; k < count; ++k) {
    const LinePrefix* p = &prefixes[k];
    if (same_bytes(at, p->text, n < p->length ? n : p->length, p->any_case)) return k;
  }
  return count;
}

/* Moves to the next line start at or after the reading position that
 * begins with one of the prefixes, or may (its bytes in the block end
 * first), *which its index; 0 when there is none. The reading position
 * counts as a line start when `at_line_start` says so; else a line starts
 * after a CR or LF. The engine walks each block (_Find_Line): a search of a
 * whole file costs about a memchr of it, where a walk in module code cost
 * several times the module's other work on a large text. */
static int seek_line_with_one_of(Reader* r, const LinePrefix* prefixes, u32 count, int at_line_start, u32* which) {
  u32 before = at_line_start ? '\n' : 0; /* the byte before the span */
  const u8* at;
  u32 n;
  while ((n = span(r, &at)) > 0) {
    const u32 start = _Find_Line(at, n, before == '\n' || before == '\r', prefixes, count);
    if (start < n) {
      *which = prefix_here(at + start, n - start, prefixes, count);
      r->pos += start;
      return 1;
    }
    before = at[n - 1];
    r->pos += n;
  }
  return 0;
}

/* seek_line_with_one_of for one prefix (`prefix` in lower case where
 * `any_case`). */
static int seek_line_with(Reader* r, const char* prefix, u32 prefix_length, int at_line_start, int any_case) {
  const LinePrefix one = {prefix, prefix_length, any_case};
  u32 which;
  return seek_line_with_one_of(r, &one, 1, at_line_start, &which);
}

/* One line without its line end, appended to text[*length] and kept within
 * `cap` bytes with its NUL. A line ends, as for mail clients, at CR LF, LF
 * or a CR alone. Returns the line's whole length (also what did not fit),
 * or -1 at the end of the range. *eol_length receives 0, 1 (LF or CR) or 2
 * (CR LF). */
static int append_line(Reader* r, char* text, u32 cap, u32* length, u32* eol_length) {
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
static int read_line(Reader* r, char* line, u32 cap, u32* eol_length) {
  u32 n = 0;
  return append_line(r, line, cap, &n, eol_length) < 0 ? -1 : (int)n;
}

/* ---- text helpers ---- */

/* White space as mail clients trim it from header values: the ASCII space
 * and control characters that Python's email package strips. */
static int blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

static int starts_nocase(const char* text, const char* prefix) {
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

/* Appends c when it fits (with the NUL after it); 0 when it does not. */
static int append(char* out, u32 cap, u32* n, char c) {
  const int fits = *n + 1 < cap;
  if (fits) out[(*n)++] = c;
  out[*n] = 0;
  return fits;
}

/* RFC 2047 encoded words ("=?charset?B?...?=", "=?charset?Q?...?="):
 * decoded to their bytes; blanks between two encoded words are dropped. */
static void decode_words(const char* in, char* out, u32 cap) {
  u32 n = 0;
  int after_word = 0;
  out[0] = 0;
  while (*in) {
    if (in[0] == '=' && in[1] == '?') {
      const char* charset_end = in + 2;
      while (*charset_end && *charset_end != '?') ++charset_end;
      const char kind = *charset_end ? lower(charset_end[1]) : 0;
      const char* text = charset_end + 3;
      const char* end = (kind == 'b' || kind == 'q') && charset_end[2] == '?' ? text : 0;
      while (end && *end && !(end[0] == '?' && end[1] == '=')) ++end;
      if (end && *end) {
        if (after_word) {
          while (n > 0 && blank(out[n - 1])) out[--n] = 0;
        }
        u32 bits = 0, count = 0;
        for (const char* p = text; p < end; ++p) {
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

/* What follows `want` in a parameter name: the name itself (""), its RFC
 * 2231 form ("*..."), or null for another parameter. */
static const char* param_rest(const char* name, const char* want, u32 want_length) {
  if (memcmp(name, want, want_length) != 0) return 0;
  return name[want_length] == 0 || name[want_length] == '*' ? name + want_length : 0;
}

/* Copies [from, to) without the white space around it, cut to fit; returns
 * the length of all of it, what did not fit included. */
static u32 trimmed(const char* from, const char* to, char* out, u32 cap, int lower_case) {
  while (from < to && blank(*from)) ++from;
  while (to > from && blank(to[-1])) --to;
  u32 n = 0;
  out[0] = 0;
  for (const char* p = from; p < to && append(out, cap, &n, lower_case ? lower(*p) : *p); ++p) {
  }
  return (u32)(to - from);
}

/* A value quoted whole loses its quotes (and the escapes inside). */
static u32 unquote(char* value, u32 n) {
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

/* Whether the text holds what readers may take for an RFC 2047 encoded
 * word: "=?" and, somewhere behind it, "?=". RFC 2047 allows none in a type,
 * a transfer encoding or a boundary; Python's email package decodes one
 * there, other readers keep the text: such a part is malformed, as for our
 * MIME parser. */
static int holds_word(const char* text) {
  for (; *text; ++text) {
    if (text[0] != '=' || text[1] != '?') continue;
    for (const char* p = text + 2; *p; ++p) {
      if (p[0] == '?' && p[1] == '=') return 1;
    }
    return 0;
  }
  return 0;
}

/* Whether the type of a Content-Type value (all before its first ";"
 * outside quoted strings and comments; comments do not count) begins an
 * encoded word. */
static int type_holds_word(const char* value) {
  u32 depth = 0;
  int quoted = 0;
  for (const char* p = value; *p; ++p) {
    if (depth) {
      if (*p == '\\' && p[1]) {
        ++p;
      } else {
        depth += *p == '(' ? 1u : *p == ')' ? (u32)-1 : 0u;
      }
      continue;
    }
    if (quoted) {
      if (*p == '\\' && p[1]) {
        ++p;
        continue;
      }
      quoted = *p != '"';
    } else if (*p == '"') {
      quoted = 1;
    } else if (*p == '(') {
      depth = 1;
      continue;
    } else if (*p == ';') {
      return 0;
    }
    if (p[0] == '=' && p[1] == '?') return holds_word(p);
  }
  return 0;
}

/* A parameter in RFC 2231 form: "*" alone, or "*N" and "*N*" segments (the
 * forms with a "*" at the end %-encoded), kept as where their values stand
 * in the field, in the order of their numbers. */
#define SEGMENTS_MAX 64u
#define NO_NUMBER 0xffffffffu /* "*" alone: after every numbered one */
typedef struct {
  u32 number;
  int encoded;
  const char *from, *to;
} Segment;

typedef struct {
  u32 count;
  int cut; /* more than SEGMENTS_MAX */
  Segment at[SEGMENTS_MAX];
} Segments;

/* Adds the segment named by `rest` ("*", "*N", "*N*") with its value's text
 * [from, to); a name of any other form is another parameter, as for
 * Python's email package. */
static void segment_add(Segments* s, const char* rest, const char* from, const char* to) {
  Segment segment = {NO_NUMBER, 1, from, to};
  if (rest[1]) {
    u32 i = 1;
    if (rest[1] < '0' || rest[1] > '9') return;
    for (segment.number = 0; rest[i] >= '0' && rest[i] <= '9'; ++i) {
      segment.number = segment.number > 0x19999998u ? NO_NUMBER - 1 : segment.number * 10 + (u32)(rest[i] - '0');
    }
    segment.encoded = rest[i] == '*';
    if (rest[i + (u32)segment.encoded]) return;
  }
  if (s->count == SEGMENTS_MAX) {
    s->cut = 1;
    return;
  }
  u32 k = s->count++;
  for (; k > 0 && s->at[k - 1].number > segment.number; --k) s->at[k] = s->at[k - 1];
  s->at[k] = segment;
}

/* Whether the segments are numbered as every reader joins them alike: the
 * one "*" alone, or 0, 1, 2 ... each once. Python's email package sorts
 * the numbers it finds, others stop at a gap or take a number twice in
 * another order. */
static int segments_sound(const Segments* s) {
  if (s->cut) return 0;
  if (s->count == 1 && s->at[0].number == NO_NUMBER) return 1;
  for (u32 k = 0; k < s->count; ++k) {
    if (s->at[k].number != k) return 0;
  }
  return 1;
}

/* Whether text in the charset reads as the same ASCII for every reader
 * (the names of US-ASCII and UTF-8; others, converted or not, may not). */
static int ascii_charset(const char* name, u32 n) {
  static const char* const names[] = {"", "us-ascii", "ascii", "utf-8", "utf8", "ansi_x3.4-1968", "ansi-x3.4-1968"};
  for (u32 i = 0; i < sizeof names / sizeof names[0]; ++i) {
    if (n == str_length(names[i], 32) && starts_nocase(name, names[i])) return 1;
  }
  return 0;
}

/* The segments joined as Python's email package joins them: in the order
 * of their numbers, each unquoted and, when encoded, its %XX escapes
 * decoded; then, when one was encoded, "charset'language'" dropped from
 * the front of the whole (*odd_charset when the charset is not one that
 * reads as ASCII). Returns the length kept in `out`; *cut when not all of
 * it fit. */
static u32 segments_join(const Segments* s, char* out, u32 cap, int* cut, int* odd_charset) {
  char value[BOUNDARY_MAX];
  u32 n = 0;
  int fits = !s->cut, encoded = 0;
  out[0] = 0;
  *odd_charset = 0;
  for (u32 k = 0; k < s->count; ++k) {
    const Segment* segment = &s->at[k];
    const u32 whole = trimmed(segment->from, segment->to, value, sizeof value, 0);
    fits &= whole < sizeof value;
    const u32 v = unquote(value, whole < sizeof value ? whole : sizeof value - 1);
    for (u32 i = 0; i < v; ++i) {
      if (segment->encoded && value[i] == '%' && i + 2 < v && hex_value(value[i + 1]) >= 0 &&
          hex_value(value[i + 2]) >= 0) {
        fits &= append(out, cap, &n, (char)(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2])));
        i += 2;
      } else {
        fits &= append(out, cap, &n, value[i]);
      }
    }
    encoded |= segment->encoded;
  }
  if (encoded) {
    const u32 first = find_byte((const u8*)out, n, '\'');
    const u32 second = first < n ? first + 1 + find_byte((const u8*)out + first + 1, n - first - 1, '\'') : n;
    if (second < n) {
      *odd_charset = !ascii_charset(out, first);
      n -= second + 1;
      memmove(out, out + second + 1, n);
      out[n] = 0;
    }
  }
  *cut = !fits;
  return n;
}

static int same_text(const char* a, u32 a_length, const char* b, u32 b_length) {
  return a_length == b_length && memcmp(a, b, a_length) == 0;
}

/* Whether two readings of a boundary are one: blanks at their ends do not
 * count. */
static int same_boundary(const char* a, u32 a_length, const char* b, u32 b_length) {
  while (a_length > 0 && blank(a[a_length - 1])) --a_length;
  while (b_length > 0 && blank(b[b_length - 1])) --b_length;
  return same_text(a, a_length, b, b_length);
}

/* The end of the parameter at p: the next ";" that is not inside quotes. */
static const char* param_end(const char* p) {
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

static int is_name(const char* text, u32 n, const char* name);

/* The charset parameter's value [from, end): the first one whose text
 * readers convert to UTF-8 counts. */
static void read_charset(const char* from, const char* end, PartHeader* h) {
  char value[64];
  if (h->charset != CHARSET_NONE) return;
  const u32 whole = trimmed(from, end, value, sizeof value, 0);
  if (whole > sizeof value - 1) return;
  h->charset = charset_named(value, unquote(value, whole));
}

/* The parameters of a Content-Type or Content-Disposition value, split and
 * unquoted as mail clients do: at each ";" outside quotes, NAME=VALUE with
 * the white space around both dropped. A plain boundary comes before one in
 * RFC 2231 form, and the first plain one counts; a file name in RFC 2231
 * form comes before a plain one. A boundary that does not fit is none, and
 * the header is noted cut. Boundaries that readers may read differently
 * (two that differ, RFC 2231 sections numbered twice or with a gap, a
 * charset that may not read as ASCII, an encoded word) make the part
 * malformed, as for our MIME parser. */
static void read_params(const char* p, PartHeader* h, int disposition) {
  char name[64], value[BOUNDARY_MAX], plain_text[BOUNDARY_MAX], extended_text[BOUNDARY_MAX];
  Segments name_x, boundary_x;
  u32 plain_length = 0;
  int plain_boundary = 0, plain_cut = 0;
  name_x.count = boundary_x.count = 0;
  name_x.cut = boundary_x.cut = 0;
  for (; *p; p = *p ? p + 1 : p) {
    const char* end = param_end(p);
    const char* equals = p;
    while (equals < end && *equals != '=') ++equals;
    const char* segment = p;
    p = end;
    if (equals == end) continue; /* a parameter without value */
    trimmed(segment, equals, name, sizeof name, 1);
    const char* rest;
    if (!disposition && (rest = param_rest(name, "boundary", 8)) != 0) {
      if (*rest) {
        segment_add(&boundary_x, rest, equals + 1, end);
      } else {
        const u32 whole = trimmed(equals + 1, end, value, sizeof value, 0);
        const int cut = whole > sizeof value - 1;
        const u32 length = unquote(value, cut ? sizeof value - 1 : whole);
        if (!plain_boundary) {
          plain_boundary = 1;
          plain_cut = cut;
          plain_length = length;
          memcpy(plain_text, value, plain_length + 1);
        } else if (cut || !same_boundary(plain_text, plain_length, value, length)) {
          h->malformed = 1;
        }
      }
    } else if (!disposition && is_name(name, str_length(name, sizeof name), "charset")) {
      read_charset(equals + 1, end, h);
    } else if ((rest = disposition ? param_rest(name, "filename", 8) : param_rest(name, "name", 4)) != 0) {
      if (*rest) {
        segment_add(&name_x, rest, equals + 1, end);
      } else if (!name_x.count && (disposition || !h->name_from_disposition)) {
        const u32 whole = trimmed(equals + 1, end, value, sizeof value, 0);
        unquote(value, whole < sizeof value ? whole : sizeof value - 1);
        decode_words(value, h->name, sizeof h->name);
        h->name_from_disposition = disposition;
      }
    }
  }
  if (name_x.count && (disposition || !h->name_from_disposition)) {
    int cut, odd_charset; /* a name is cut to fit, and shown in its charset */
    segments_join(&name_x, h->name, sizeof h->name, &cut, &odd_charset);
    h->name_from_disposition = disposition;
  }
  if (!plain_boundary && !boundary_x.count) return;
  int cut = plain_cut;
  const char* text = plain_text;
  u32 n = plain_length;
  if (boundary_x.count) {
    int extended_cut, odd_charset;
    const u32 extended = segments_join(&boundary_x, extended_text, sizeof extended_text, &extended_cut, &odd_charset);
    if (!segments_sound(&boundary_x) || odd_charset) h->malformed = 1;
    if (!plain_boundary) {
      n = extended;
      text = extended_text;
      cut = extended_cut;
    } else if (extended_cut || !same_boundary(plain_text, plain_length, extended_text, extended)) {
      h->malformed = 1;
    }
  }
  if (cut) {
    h->cut = 1;
    return;
  }
  if (holds_word(text)) h->malformed = 1;
  /* Blanks at its end are no part of a boundary. */
  while (n > 0 && blank(text[n - 1])) --n;
  memcpy(h->boundary, text, n);
  h->boundary[n] = 0;
  h->boundary_length = n;
}

/* Whether text[0, n) is `name`, in any case. */
static int is_name(const char* text, u32 n, const char* name) {
  return str_length(name, 32) == n && starts_nocase(text, name);
}

/* The transfer encoding a Content-Transfer-Encoding value names. Python's
 * email package decodes a part only when the value is the name exactly,
 * blanks before it on the field's first line aside; other readers trim
 * blanks around it and unfold it first. A value that only they take for
 * the name sets *loose: the part is then decoded, and handed over as it is
 * too. Any other value is no encoding this module knows: the part is
 * scanned as it is, as every reader shows it. */
static const ReadingEncoding Encoding_Names[] = {READING_ENCODINGS};
#define ENCODING_NAMES (sizeof Encoding_Names / sizeof Encoding_Names[0])

/* The module's decoding of a codec of the table. */
static u32 module_encoding(int codec) {
  return codec == READING_BASE64 ? ENC_BASE64
         : codec == READING_QP   ? ENC_QP
         : codec == READING_UU   ? ENC_UU
         : codec == READING_YENC ? ENC_YENC
         : codec == READING_XX   ? ENC_XX
                                 : ENC_IDENTITY;
}

static u32 encoding_of(const char* value, int folded, int* loose) {
  const char* exact = value;
  while (*exact == ' ' || *exact == '\t') ++exact;
  const char *from = value, *to = value + str_length(value, FIELD_MAX);
  while (from < to && blank(*from)) ++from;
  while (to > from && blank(to[-1])) --to;
  for (u32 i = 0; i < ENCODING_NAMES; ++i) {
    const ReadingEncoding* row = &Encoding_Names[i];
    if (!row->own || !is_name(from, (u32)(to - from), row->name)) continue;
    *loose = folded || !is_name(exact, str_length(exact, FIELD_MAX), row->name);
    return module_encoding(row->codec);
  }
  *loose = 0;
  return ENC_IDENTITY;
}

/* Whether `name` stands in text[0, n) in any letter case. */
static int holds_name(const char* text, u32 n, const char* name) {
  const u32 k = str_length(name, 32);
  for (u32 i = 0; i + k <= n; ++i) {
    if (starts_nocase(text + i, name)) return 1;
  }
  return 0;
}

/* The encodings other readers take from a Content-Transfer-Encoding value
 * besides Python's: ripmime decodes base64 where "base64" stands anywhere in
 * it ("7bit base64", "x-base64"); reformime, PHP's mailparse and MHonArc
 * read the name with every blank, line end and comment dropped ("base 64",
 * "base" and " 64" folded, "b a s e 6 4"), GNU Mailutils "B" and "Q" too,
 * MIME-tools decodes BinHex under "binhex", "binhex40", "mac-binhex40" and
 * "mac-binhex", and uuencode under "x-uu" (reading_encoding_name and the
 * table of readings.h). */
static void read_reader_encodings(const char* value, PartHeader* h) {
  char name[32];
  const char *from = value, *to = value + str_length(value, FIELD_MAX);
  while (from < to && blank(*from)) ++from;
  while (to > from && blank(to[-1])) --to;
  h->as_base64 = h->encoding != ENC_BASE64 && holds_name(from, (u32)(to - from), "base64");
  h->reader_encoding = ENC_IDENTITY;
  const u32 n = reading_encoding_name(from, (u32)(to - from), name, sizeof name);
  for (u32 i = 0; i < ENCODING_NAMES; ++i) {
    const ReadingEncoding* row = &Encoding_Names[i];
    if (!is_name(name, n, row->name)) continue;
    h->binhex |= row->codec == READING_BINHEX;
    const u32 encoding = module_encoding(row->codec);
    if (encoding != ENC_IDENTITY && encoding != h->encoding) h->reader_encoding = encoding;
  }
}

/* The header fields this module reads; any other is passed over. */
enum { NOT_FIELD, OTHER_FIELD, FIELD_TYPE, FIELD_ENCODING, FIELD_DISPOSITION };

/* The Content-Type value into the header: the type is all before the first
 * ";", and one that is not TYPE/SUBTYPE is text/plain. */
static void read_type(const char* value, PartHeader* h) {
  if (type_holds_word(value)) h->malformed = 1;
  const char* end = value;
  u32 slashes = 0;
  for (; *end && *end != ';'; ++end) slashes += *end == '/';
  if (slashes == 1) trimmed(value, end, h->type, sizeof h->type, 1);
  read_params(end, h, 0);
}

/* A type whose body readers take apart. */
static int container_type(const char* type) {
  return starts_nocase(type, "multipart/") || starts_nocase(type, "message/");
}

/* One unfolded field's value (`folded` when the field took more than one
 * line). The first Content-Type, Content-Disposition and
 * Content-Transfer-Encoding count, as for Python's email package; readers
 * that take the last one read a part differently when a later Content-Type
 * names another container type or boundary, or a later
 * Content-Transfer-Encoding another encoding: the part is then malformed,
 * whichever comes first. */
static void read_field(u32 which, const char* value, int folded, PartHeader* h) {
  if (which == FIELD_TYPE) {
    if (!h->type_seen) {
      h->type_seen = 1;
      read_type(value, h);
      return;
    }
    static PartHeader other;
    memset(&other, 0, sizeof other);
    memcpy(other.type, "text/plain", 11);
    read_type(value, &other);
    h->cut |= other.cut;
    h->malformed |= other.malformed;
    if (!container_type(h->type) && !container_type(other.type)) return;
    const int same_boundary = !starts_nocase(h->type, "multipart/") ||
                              same_text(h->boundary, h->boundary_length, other.boundary, other.boundary_length);
    if (!same_text(h->type, str_length(h->type, sizeof h->type), other.type,
                   str_length(other.type, sizeof other.type)) ||
        !same_boundary) {
      h->malformed = 1;
    }
  } else if (which == FIELD_DISPOSITION) {
    if (h->disposition_seen) return;
    h->disposition_seen = 1;
    while (*value && *value != ';') ++value;
    read_params(value, h, 1);
  } else if (which == FIELD_ENCODING) {
    if (holds_word(value)) h->malformed = 1;
    int loose;
    const u32 encoding = encoding_of(value, folded, &loose);
    if (h->encoding_seen) {
      h->malformed |= encoding != h->encoding;
      return;
    }
    h->encoding_seen = 1;
    h->encoding = encoding;
    h->loose_encoding = loose;
    read_reader_encodings(value, h);
  }
}

/* The field read into field[0, length): its value is all after the colon.
 * A field whose blanks before the colon ran past FIELD_MAX has none there;
 * it was noted cut. */
static void end_field(u32 which, const char* field, u32 length, int folded, PartHeader* h) {
  const u32 colon = find_byte((const u8*)field, length, ':');
  if (colon < length) read_field(which, field + colon + 1, folded, h);
}

/* Whether the bytes at the reading position are `text`, read without
 * moving the position. */
static int starts_here(Reader* r, const char* text, u32 n) {
  Reader one = *r;
  u32 i = 0;
  while (i < n && get(&one) == (u8)text[i]) ++i;
  reader_after_copy(r, &one);
  return i == n;
}

/* The same in any letter case, `text` given in lower case. */
static int starts_here_any_case(Reader* r, const char* text, u32 n) {
  Reader one = *r;
  u32 i = 0;
  int c;
  while (i < n && (c = get(&one)) >= 0 && lower((char)c) == text[i]) ++i;
  reader_after_copy(r, &one);
  return i == n;
}

/* The kind of header line at the reading position (a line start that is
 * no blank), read without moving the position: a field is a name of
 * printable characters but ":" (or none: inside a header mail clients pass
 * over a field without name and read on), blanks before the colon allowed
 * as RFC 5322 wants them accepted, then ":". The name is read in any
 * length; only the fields this module reads are told apart. *content says
 * whether the name begins with "Content-" (any letter case): readers take
 * a part's reading (its type, encoding, name) from such fields. */
static u32 field_here(Reader* r, int* blanks_before_colon, int* content) {
  static const char* const names[] = {"content-type", "content-transfer-encoding", "content-disposition"};
  char name[32];
  Reader one = *r;
  u32 n = 0;
  int c;
  while ((c = get(&one)) > ' ' && c < 127 && c != ':') {
    if (n < sizeof name) name[n] = lower((char)c);
    ++n;
  }
  *blanks_before_colon = c == ' ' || c == '\t';
  while (c == ' ' || c == '\t') c = get(&one);
  reader_after_copy(r, &one);
  *content = 0;
  if (c != ':') return NOT_FIELD;
  *content = n >= 8 && memcmp(name, "content-", 8) == 0;
  for (u32 i = 0; i < sizeof names / sizeof names[0]; ++i) {
    if (n == str_length(names[i], 32) && memcmp(name, names[i], n) == 0) return FIELD_TYPE + i;
  }
  return OTHER_FIELD;
}

/* Moves past the line at the reading position and its line end (CR LF, LF
 * or a CR alone), a block at a time: a line of any length costs a search. */
static void skip_line(Reader* r) {
  const u8* at;
  u32 n;
  while ((n = span(r, &at)) > 0) {
    const u32 lf = find_byte(at, n, '\n');
    const u32 cr = find_byte(at, lf, '\r');
    const u32 end = cr < lf ? cr : lf;
    if (end < n) {
      r->pos += end + 1;
      if (at[end] == '\r' && peek(r) == '\n') ++r->pos;
      return;
    }
    r->pos += n;
  }
}

/* ---- content fields found inside a header's lines ----
 * Readers that strip bytes glued in front of a field name (a byte order
 * mark: MIME-tools, ripmime; ^A: Jakarta Mail; NUL: reformime, Ruby's mail
 * gem; NBSP, 0xFF, a letter), or find a field name and colon anywhere in a
 * header (ripmime: inside another field's value, a parameter, a file name,
 * a line cut short), read the part with the content fields they find so
 * (FIELD_GLUED and FIELD_ANYWHERE of readings.h). */

/* The encoding a Content-Transfer-Encoding value names for any reader of
 * the table, the value trimmed; ENC_IDENTITY for none. */
static u32 readers_encoding(const char* value) {
  const char *from = value, *to = value + str_length(value, LINE_MAX);
  while (from < to && blank(*from)) ++from;
  while (to > from && blank(to[-1])) --to;
  for (u32 i = 0; i < ENCODING_NAMES; ++i) {
    const ReadingEncoding* row = &Encoding_Names[i];
    if (!is_name(from, (u32)(to - from), row->name)) continue;
    return row->codec == READING_BINHEX ? ENC_BINHEX : module_encoding(row->codec);
  }
  return ENC_IDENTITY;
}

/* Whether a content field's name of READING_FOUND_FIELD_NAMES (any letter
 * case), blanks and a colon stand at the position of r, a copy of a reader
 * of the caller: then *which is its kind and value[] the rest of its line. */
static int found_field_here(Reader* r, u32* which, char* value, u32 cap) {
  static const char* const names[] = READING_FOUND_FIELD_NAMES;
  for (u32 k = 0; k < sizeof names / sizeof names[0]; ++k) {
    const u32 length = str_length(names[k], 32);
    if (!starts_here_any_case(r, names[k], length)) continue;
    r->pos += length;
    int c;
    while ((c = get(r)) == ' ' || c == '\t') {
    }
    if (c != ':') return 0;
    u32 eol;
    value[0] = 0;
    read_line(r, value, cap, &eol);
    /* Found inside a quoted value (a file name), the field ends at the
     * quote that closes it, as readers that find it there take it. */
    u32 quotes = 0, last = 0;
    for (u32 i = 0; value[i]; ++i) {
      if (value[i] == '"') {
        ++quotes;
        last = i;
      }
    }
    if (quotes % 2) value[last] = 0;
    *which = k == 0 ? FIELD_TYPE : FIELD_ENCODING;
    return 1;
  }
  return 0;
}

/* The next content field found from the position of r on, up to its end,
 * but at a line start (where `start`, the range's first byte, counts as
 * one): a field at a line start is one of the header's own. Returns where
 * its name begins (r moved past that), or NO_CUT. Each "content-" begins
 * with a C: the search is one for that letter, a memchr. */
static u32 next_found_field(Reader* r, u32 start, u32* which, char* value, u32 cap) {
  const u8* at;
  u32 n;
  while ((n = span(r, &at)) > 0) {
    const u32 i = find_letter(at, n, 'c');
    if (i == n) {
      r->pos += n;
      continue;
    }
    const u32 p = r->pos + i;
    int previous = i > 0 ? at[i - 1] : '\n';
    Reader one = *r;
    if (i == 0 && p > start) {
      one.pos = p - 1;
      previous = get(&one);
    }
    one.pos = p;
    const int found = previous != '\n' && previous != '\r' && found_field_here(&one, which, value, cap);
    reader_after_copy(r, &one);
    r->pos = p + 1;
    if (found) return p;
  }
  return NO_CUT;
}

/* Whether a content field found inside a line (`which`, `value`) reads the
 * part of header h otherwise: a multipart with its boundary or a forwarded
 * message (other than its own), or an encoding readers decode (other than
 * its own). Any other (a DKIM list of names, the own encoding again)
 * changes nothing. */
static int found_changes(u32 which, const char* value, const PartHeader* h) {
  static PartHeader found;
  if (which == FIELD_ENCODING) {
    const u32 encoding = readers_encoding(value);
    return encoding != ENC_IDENTITY && encoding != h->encoding;
  }
  memset(&found, 0, sizeof found);
  memcpy(found.type, "text/plain", 11);
  read_type(value, &found);
  const int multipart = starts_nocase(found.type, "multipart/");
  if (!(multipart && found.boundary_length > 0) && !starts_nocase(found.type, "message/")) return 0;
  return !same_text(found.type, str_length(found.type, sizeof found.type), h->type,
                    str_length(h->type, sizeof h->type)) ||
         (multipart && !same_text(found.boundary, found.boundary_length, h->boundary, h->boundary_length));
}

/* Notes in h the first content field of each kind found inside the lines
 * of [from, to) that reads the part otherwise. */
static void find_inside(u32 from, u32 to, PartHeader* h) {
  static char value[LINE_MAX];
  Reader r;
  u32 which, at;
  h->found_type_at = h->found_encoding_at = NO_CUT;
  reader_init(&r, from, to);
  while ((at = next_found_field(&r, from, &which, value, sizeof value)) != NO_CUT) {
    u32* first = which == FIELD_TYPE ? &h->found_type_at : &h->found_encoding_at;
    if (*first == NO_CUT && found_changes(which, value, h)) *first = at;
  }
}

/* The header block at [from, end): the fields this module needs, and where
 * the body starts. Their lines are read straight onto the field they unfold
 * into, so that no line of a field is cut below FIELD_MAX; any other field
 * is passed over to its end, folded lines and all, however long it runs (a
 * text file whose first line merely looks like a field is no message cut
 * short). Folded lines before the first field continue nothing, and "From "
 * lines are no fields: both are passed over, as Python's email package
 * passes over them (a folded line after a "From " line continues the field
 * before it). A header that ends at a line that is no field, or at the end
 * of the range, notes where in cut_at: readers that read a header on to its
 * empty line go on there (see read_on). */
static void read_header(u32 from, u32 end, PartHeader* h) {
  static char field[FIELD_MAX + 1];
  Reader r;
  u32 eol, length = 0, which = NOT_FIELD;
  int fields = 0, field_folded = 0, type_before_blanks = 0;
  memset(h, 0, sizeof *h);
  memcpy(h->type, "text/plain", 11);
  reader_init(&r, from, end);
  h->body = from;
  h->cut_at = h->header_end_at = NO_CUT;
  field[0] = 0;
  for (;;) {
    const u32 start = r.pos;
    const int c = peek(&r);
    if (c < 0) {
      h->body = h->cut_at = r.pos;
      break;
    }
    const int folded = c == ' ' || c == '\t';
    if ((folded && (fields == 0 || which == OTHER_FIELD)) || (c == 'F' && starts_here(&r, "From ", 5))) {
      skip_line(&r);
      continue;
    }
    if (!folded) {
      if (length) end_field(which, field, length, field_folded, h);
      length = 0;
      field_folded = 0;
      if (c == '\r' || c == '\n') {
        skip_line(&r);
        h->body = r.pos; /* the blank line that ends the header */
        break;
      }
      int blanks, content;
      which = field_here(&r, &blanks, &content);
      if (which == NOT_FIELD) {
        h->body = h->cut_at = start; /* not a header: the body starts here (a part without a blank line) */
        break;
      }
      if (blanks && h->header_end_at == NO_CUT) {
        h->header_end_at = start;
        h->header_end_encoding = h->encoding;
        type_before_blanks = h->type_seen;
      }
      h->content |= content;
      ++fields;
      if (which == OTHER_FIELD) {
        skip_line(&r);
        continue;
      }
    }
    const u32 before = length;
    const int n = append_line(&r, field, sizeof field, &length, &eol);
    if ((u32)n > length - before) h->cut = 1;
    /* A NUL is a character of the field for Python's email package, the end
     * of the text for readers written in C: the part is malformed (the byte
     * stands in for it in what is read here). */
    for (u32 i = before; i < length; ++i) {
      if (field[i] == 0) {
        field[i] = 1;
        h->malformed = 1;
      }
    }
    if (folded) field_folded = 1;
  }
  if (length) end_field(which, field, length, field_folded, h);
  /* A line that cut the header is read on (read_on_header, copy_read_on). */
  find_inside(from, h->cut_at != NO_CUT ? h->cut_at : h->body, h);
  /* Python's email package and readers like it end a header at a field with
   * blanks before its colon and read the rest as body, this header's lines
   * included, with the fields in front of it. A container whose type stood
   * there is taken apart alike: its parts are the same bytes. */
  if (type_before_blanks && container_type(h->type)) h->header_end_at = NO_CUT;
}

/* ---- decoding into the entry ---- */

/* Decoded bytes gather here and go to the entry in large writes. */
static u8 out_buffer[32768];
static u32 out_length;

/* A text read converted from its charset (EXTRA_CHARSET): what is decoded
 * goes through the conversion, a block at a time. */
#define CONVERTED_BLOCK 4096u
static int converting = 0; /* explicitly: this section is not zeroed */
static Utf8Conversion conversion;
static u8 converted[UTF8_ROOM(CONVERTED_BLOCK)];

/* Writes decoded bytes to the entry, converted where the reading says. */
static int put_decoded(EntryOut* out, const u8* data, u32 n) {
  if (!converting) return entry_write(out, data, n);
  while (n) {
    const u32 k = n < CONVERTED_BLOCK ? n : CONVERTED_BLOCK;
    if (!entry_write(out, converted, conversion_feed(&conversion, data, k, converted))) return 0;
    data += k;
    n -= k;
  }
  return 1;
}

static int flush(EntryOut* out) {
  const u32 n = out_length;
  out_length = 0;
  return put_decoded(out, out_buffer, n);
}

static int emit(EntryOut* out, u8 byte) {
  out_buffer[out_length++] = byte;
  return out_length < sizeof out_buffer || flush(out);
}

/* Base64 digits by byte; -1 for every other byte (line ends, padding). */
static const signed char base64_digits[256] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 62, -1, -1, -1, 63, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61,
    -1, -1, -1, -1, -1, -1, -1, 0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
    22, 23, 24, 25, -1, -1, -1, -1, -1, -1, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44,
    45, 46, 47, 48, 49, 50, 51, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
};

/* The 12 bits of two base64 digits by the two bytes as one little-endian
 * 16-bit value, PAIR_BAD when either is no digit: a group of four digits
 * takes two lookups. Built at the first use (its section is not zeroed). */
#define PAIR_BAD 0x8000u
static u16 base64_pairs[65536];
static int base64_pairs_built = 0;

static void build_base64_pairs(void) {
  for (u32 first = 0; first < 256; ++first) {
    const int high = base64_digits[first];
    for (u32 second = 0; second < 256; ++second) {
      const int low = base64_digits[second];
      base64_pairs[second << 8 | first] = high < 0 || low < 0 ? PAIR_BAD : (u16)(high << 6 | low);
    }
  }
  base64_pairs_built = 1;
}

/* Whole groups of four digits from `at` on, three bytes each, straight into
 * the output buffer while it has room; bytes that are no digit are passed
 * over between groups (each one alone would be). Returns where it stopped:
 * at `end`, at a group that needs the byte-wise decoder, or with the buffer
 * full. */
static const u8* base64_groups(const u8* at, const u8* end) {
  u8* o = out_buffer + out_length;
  u8* const last = out_buffer + sizeof out_buffer - 4; /* each group stores four bytes */
  while (end - at >= 4 && o <= last) {
    const u32 w = *(const unaligned_u32*)at;
    const u32 high = base64_pairs[w & 0xffff], low = base64_pairs[w >> 16];
    if ((high | low) & PAIR_BAD) {
      if (base64_digits[*at] >= 0) break;
      ++at;
      continue;
    }
    /* The 24 bits, first byte first, in the low three bytes. */
    *(unaligned_u32*)o = __builtin_bswap32((high << 12 | low) << 8);
    o += 3;
    at += 4;
  }
  out_length = (u32)(o - out_buffer);
  return at;
}

/* Results of the base64 decoder. */
#define BASE64_DONE 1
#define BASE64_UNDECODABLE 2 /* Python's email package shows such a body as it is */

/* Whether a base64 digit stands in [r->pos, r->end). */
static int digit_follows(Reader* r) {
  const u8* at;
  u32 n;
  while ((n = span(r, &at)) > 0) {
    for (u32 i = 0; i < n; ++i) {
      if (base64_digits[at[i]] >= 0) return 1;
    }
    r->pos += n;
  }
  return 0;
}

/* Every byte that is no digit is skipped; the digits, four to three bytes,
 * end wherever the part ends. A group padded full ("=" after its second
 * digit) ends the data for Python's email package (`python`), which then
 * notes in *extra the reading of the other readers when digits follow:
 * they decode on behind it from a new group, as this decoder does without
 * `python`. A body whose digits leave one over Python's email package
 * cannot decode (BASE64_UNDECODABLE); other readers drop the digit. 0 when
 * the output was refused. */
static int decode_base64(Reader* r, EntryOut* out, int python, u32* extra) {
  if (!base64_pairs_built) build_base64_pairs();
  u32 bits = 0, count = 0, pads = 0;
  const u8* at;
  u32 n;
  while ((n = span(r, &at)) > 0) {
    r->pos += n;
    const u8* const end = at + n;
    while (at < end) {
      if (count == 0) {
        at = base64_groups(at, end);
        if (out_length > sizeof out_buffer - 4 && !flush(out)) return 0;
        if (at == end) break;
      }
      const u8 c = *at++;
      const int v = base64_digits[c];
      if (c == '=') {
        /* The digits of the group so far: 6 bits left for one, 4 for two,
         * 2 for three. */
        const u32 digits = count == 6 ? 1 : count == 4 ? 2 : count == 2 ? 3 : 0;
        if (digits >= 2 && digits + ++pads >= 4) {
          if (python) {
            r->pos -= (u32)(end - at);
            if (digit_follows(r)) *extra |= EXTRA_BASE64_ON;
            return BASE64_DONE;
          }
          bits = count = pads = 0;
        }
        continue;
      }
      if (v < 0) continue;
      pads = 0;
      bits = bits << 6 | (u32)v;
      count += 6;
      if (count >= 8) {
        count -= 8;
        if (!emit(out, (u8)(bits >> count))) return 0;
      }
    }
  }
  return python && count == 6 ? BASE64_UNDECODABLE : BASE64_DONE;
}

/* The body without its line ends, as Python's email package shows a base64
 * body it cannot decode. */
static int copy_without_line_ends(Reader* r, EntryOut* out) {
  const u8* at;
  u32 n;
  while ((n = span(r, &at)) > 0) {
    r->pos += n;
    for (u32 i = 0; i < n; ++i) {
      if (at[i] != '\r' && at[i] != '\n' && !emit(out, at[i])) return 0;
    }
  }
  return 1;
}

/* Plain text from `at` up to the first "=" or `stop` (or `end`) into the
 * output buffer while it has room; returns where it stopped. A word a step:
 * each word is stored whole, and only the bytes before a stop in it count.
 * Python's reading stops at "=" alone (`stop` is "=" too). */
static const u8* qp_plain(const u8* at, const u8* end, u8 stop) {
  u8* o = out_buffer + out_length;
  u8* const last = out_buffer + sizeof out_buffer - 4;
  const u32 pattern = stop * 0x01010101u;
  while (end - at >= 4 && o <= last) {
    const u32 w = *(const unaligned_u32*)at;
    const u32 v = w ^ 0x3d3d3d3du, x = w ^ pattern; /* stop bytes become 0 */
    const u32 stops = ((v - 0x01010101u) & ~v) | ((x - 0x01010101u) & ~x);
    *(unaligned_u32*)o = w;
    if (stops & 0x80808080u) {
      const u32 k = (u32)__builtin_ctz(stops & 0x80808080u) >> 3;
      at += k;
      o += k;
      break;
    }
    at += 4;
    o += 4;
  }
  out_length = (u32)(o - out_buffer);
  return at;
}

static int is_blank_byte(int c) { return c == ' ' || c == '\t'; }

/* What ripmime passes over between an "=" and a line end: blanks, TABs and
 * NULs. */
static int loose_blank(int c) { return c == ' ' || c == '\t' || c == 0; }

/* The "=" before the reading position, as Python's email package reads it:
 * "=XX" is a byte, "==" one "=", "=" LF a soft line break, and "=" CR drops
 * all up to the next LF (a bare CR too); a last "=" goes; any other "=" is
 * itself, and what follows it is read on. With `drop_cr`, a CR that an
 * escape gives goes too (munpack's reading). *odd receives the readings
 * (EXTRA_QP_*) that read this "=" otherwise, and EXTRA_UNSURE where ripmime
 * takes a CR alone behind it (blanks between or not) for a line end: there
 * the readers part on what a line is, and no order of their readings is
 * sure to come to the one that decodes a sample before one that changes
 * it. */
static int qp_equals(Reader* r, EntryOut* out, int drop_cr, u32* odd) {
  const u32 after = r->pos;
  const int a = get(r);
  if (a < 0 || a == '\n') return 1;
  if (a == '\r') {
    int c = get(r);
    if (c != '\n') *odd |= EXTRA_UNSURE;
    while (c >= 0 && c != '\n') c = get(r);
    return 1;
  }
  if (a == '=') {
    *odd |= EXTRA_QP_DROPPING | EXTRA_QP_LOOSE | EXTRA_QP_TRIPLETS;
    return emit(out, '=');
  }
  const int b = get(r);
  if (hex_value((char)a) >= 0 && b >= 0 && hex_value((char)b) >= 0) {
    const u8 byte = (u8)(hex_value((char)a) * 16 + hex_value((char)b));
    if (byte == '\r') *odd |= EXTRA_QP_NO_CR;
    return (byte == '\r' && drop_cr) || emit(out, byte);
  }
  *odd |= EXTRA_QP_DROPPING;
  if (b == '=') *odd |= EXTRA_QP_TRIPLETS;
  r->pos = after;
  if (loose_blank(a)) {
    Reader one = *r;
    int c;
    while (loose_blank(c = get(&one))) {
    }
    if (c < 0 || c == '\n' || (c == '\r' && peek(&one) == '\n')) *odd |= EXTRA_QP_LOOSE;
    if (c == '\r' && peek(&one) != '\n') *odd |= EXTRA_UNSURE;
    reader_after_copy(r, &one);
  }
  return emit(out, '=');
}

/* Whether a blank stands before a line end in at[0, n), `before` holding
 * the two bytes before the block (the last one first): readers that drop
 * such blanks before they decode read the body otherwise. */
static int blank_before_line_end(const u8* at, u32 n, const u8* before) {
  for (u32 i = find_byte(at, n, '\n'); i < n; i += 1 + find_byte(at + i + 1, n - i - 1, '\n')) {
    const int one = i > 0 ? at[i - 1] : before[0];
    const int two = i > 1 ? at[i - 2] : i == 1 ? before[0] : before[1];
    if (is_blank_byte(one) || (one == '\r' && is_blank_byte(two))) return 1;
  }
  return 0;
}

/* Python's email package's reading (binascii's): the common forms of "="
 * ("=XX", "=" CR LF, "=" LF) are settled inside the block, the others and
 * those at its end by qp_equals. On the way *odd receives the other
 * readers' readings that differ from it: blanks before a line end (the
 * stripped reading), a NUL (ripmime's), an "=" that they read otherwise,
 * an escape of a CR (munpack's). With `drop_cr` it is munpack's reading. */
static int decode_qp(Reader* r, EntryOut* out, int drop_cr, u32* odd) {
  const u8* at;
  u32 n;
  u8 before[2] = {0, 0};
  while ((n = span(r, &at)) > 0) {
    if (!(*odd & EXTRA_QP_STRIPPED) && blank_before_line_end(at, n, before)) *odd |= EXTRA_QP_STRIPPED;
    if (!(*odd & EXTRA_QP_LOOSE) && find_byte(at, n, 0) < n) *odd |= EXTRA_QP_LOOSE;
    before[1] = n > 1 ? at[n - 2] : before[0];
    before[0] = at[n - 1];
    const u8* const end = at + n;
    const u8* p = at;
    int moved = 0; /* r->pos moved on by qp_equals */
    while (p < end) {
      p = qp_plain(p, end, '=');
      if (out_length > sizeof out_buffer - 4 && !flush(out)) return 0;
      if (p == end) break;
      if (*p != '=') { /* the block's last bytes */
        if (!emit(out, *p++)) return 0;
        continue;
      }
      if (end - p >= 3) {
        const int high = hex_value((char)p[1]), low = hex_value((char)p[2]);
        if (high >= 0 && low >= 0) {
          const u8 byte = (u8)(high * 16 + low);
          if (byte == '\r') *odd |= EXTRA_QP_NO_CR;
          if (!(byte == '\r' && drop_cr) && !emit(out, byte)) return 0;
          p += 3;
          continue;
        }
        if (p[1] == '\r' && p[2] == '\n') {
          p += 3;
          continue;
        }
        if (p[1] == '\n') {
          p += 2;
          continue;
        }
      }
      r->pos += (u32)(p - at) + 1;
      if (!qp_equals(r, out, drop_cr, odd)) return 0;
      moved = 1;
      break;
    }
    if (!moved) r->pos += (u32)(p - at);
  }
  /* Blanks at the end of the body end its last line. */
  if (is_blank_byte(before[0]) || (before[0] == '\r' && is_blank_byte(before[1]))) *odd |= EXTRA_QP_STRIPPED;
  return 1;
}

/* The quoted-printable reading of the readers that drop the blanks and TABs
 * before every line end (LF, CR LF, or the end of the body) first, then
 * decode as Python's email package does. Byte by byte: this reading is
 * made only for a body that has such blanks. A run of blanks is held as
 * where it stands, and read again when no line end follows it (a read that
 * fails then notes EXTRA_UNREAD in *unread). */
static int decode_qp_stripped(Reader* r, EntryOut* out, u32* unread) {
  u8 held[64];
  u32 blanks_from = 0, blanks = 0, odd = 0;
  int equals = 0; /* an "=" waits for what follows it */
  for (;;) {
    const int c = get(r);
    if (is_blank_byte(c)) {
      if (blanks == 0) blanks_from = r->pos - 1;
      if (blanks < sizeof held) held[blanks] = (u8)c;
      ++blanks;
      continue;
    }
    const int line_end = c < 0 || c == '\n' || (c == '\r' && (peek(r) == '\n' || peek(r) < 0));
    if (blanks && !line_end) {
      /* The blanks are data: read on from the first of them. */
      if (equals) {
        equals = 0;
        if (!emit(out, '=')) return 0;
      }
      for (u32 i = 0; i < blanks; ++i) {
        u8 one = i < sizeof held ? held[i] : 0;
        if (i >= sizeof held && !read_at(blanks_from + i, &one, 1)) {
          *unread |= EXTRA_UNREAD; /* what stands there was not seen */
          return 1;
        }
        if (!emit(out, one)) return 0;
      }
    }
    blanks = 0;
    if (c < 0) return 1; /* a last "=" goes */
    if (equals) {
      /* The "=" is read with what follows it, this byte on. */
      equals = 0;
      --r->pos;
      if (!qp_equals(r, out, 0, &odd)) return 0;
      continue;
    }
    if (c == '=') {
      equals = 1;
      continue;
    }
    if (!emit(out, (u8)c)) return 0;
  }
}

/* ---- quoted-printable as other mail readers decode it ----
 * Taken from the readers' own output on such bodies. Each reads a body a
 * line at a time: no escape and no soft break of theirs reaches past the LF
 * of its line. Only what follows an "=" (and, for ripmime, a NUL) is read
 * a byte at a time; the text between is copied a word at a time. */

/* Moves past the rest of the line at the reading position: through its
 * LF, or to the end. */
static void skip_to_lf(Reader* r) {
  const u8* at;
  u32 n;
  while ((n = span(r, &at)) > 0) {
    const u32 lf = find_byte(at, n, '\n');
    if (lf < n) {
      r->pos += lf + 1;
      return;
    }
    r->pos += n;
  }
}

/* The byte after the one at the reading position, -1 at the end; the
 * position stays. */
static int second_byte(Reader* r) {
  Reader one = *r;
  ++one.pos;
  const int c = get(&one);
  reader_after_copy(r, &one);
  return c;
}

/* The value of two hex digits, -1 when either is none (or missing). */
static int hex_pair(int high, int low) {
  if (high < 0 || low < 0 || hex_value((char)high) < 0 || hex_value((char)low) < 0) return -1;
  return hex_value((char)high) * 16 + hex_value((char)low);
}

/* reformime: an "=" that starts no escape goes, and so does a hex digit
 * behind it; one before a blank, a control blank, a CR, an LF or a NUL
 * drops the rest of its line, its LF too (a soft break), as does a NUL or
 * the end behind "=" and a digit. The "=" is read; 0 when the output was
 * refused. */
static int qp_dropping_equals(Reader* r, EntryOut* out) {
  const int a = peek(r);
  if (a <= 0 || is_blank_byte(a) || (a >= '\n' && a <= '\r')) {
    skip_to_lf(r);
    return 1;
  }
  if (hex_value((char)a) < 0) return 1; /* the "=" goes; a is read on */
  const int b = second_byte(r);
  const int byte = hex_pair(a, b);
  if (byte >= 0) {
    r->pos += 2;
    return emit(out, (u8)byte);
  }
  if (b <= 0) {
    skip_to_lf(r);
    return 1;
  }
  ++r->pos; /* the digit goes too; b is read on */
  return 1;
}

/* ripmime: "=", blanks (NULs among them) and a line end (LF, CR LF, a CR
 * alone or two CRs, or the end) is a soft break; any other "=" that starts
 * no escape is data, and what follows it is read on. */
static int qp_loose_equals(Reader* r, EntryOut* out) {
  const u32 after = r->pos;
  int c;
  while (loose_blank(c = get(r))) {
  }
  if (c < 0 || c == '\n') return 1;
  if (c == '\r') {
    const int d = peek(r);
    if (d == '\r' || d == '\n') ++r->pos;
    return 1;
  }
  const int byte = r->pos == after + 1 ? hex_pair(c, peek(r)) : -1;
  if (byte >= 0) {
    ++r->pos;
    return emit(out, (u8)byte);
  }
  r->pos = after;
  return emit(out, '=');
}

/* mshow: an "=" that starts no escape and no soft break (LF or CR LF) is
 * data with the two bytes behind it, whatever they are. At the end a last
 * "=" goes, and so does an "=" behind "=". */
static int qp_triplet_equals(Reader* r, EntryOut* out) {
  const int a = peek(r);
  if (a < 0) return 1;
  if (a == '\n') {
    ++r->pos;
    return 1;
  }
  const int b = second_byte(r);
  const int byte = hex_pair(a, b);
  if ((a == '\r' && b == '\n') || byte >= 0) {
    r->pos += 2;
    return byte < 0 || emit(out, (u8)byte);
  }
  if (b < 0) {
    ++r->pos;
    return emit(out, '=') && (a == '=' || emit(out, (u8)a));
  }
  r->pos += 2;
  return emit(out, '=') && emit(out, (u8)a) && emit(out, (u8)b);
}

/* A reading of the readers above: text copied up to each "=" (and each
 * NUL, which ripmime reads as a blank), the "=" read by `equals`. */
static int decode_qp_reader(Reader* r, EntryOut* out, int (*equals)(Reader*, EntryOut*), int nul_as_blank) {
  const u8 stop = nul_as_blank ? 0 : '=';
  const u8* at;
  u32 n;
  while ((n = span(r, &at)) > 0) {
    const u8* const end = at + n;
    const u8* p = at;
    while (p < end && *p != '=' && *p != stop) {
      p = qp_plain(p, end, stop);
      if (out_length > sizeof out_buffer - 4 && !flush(out)) return 0;
      if (p < end && *p != '=' && *p != stop && !emit(out, *p++)) return 0; /* the block's last bytes */
    }
    r->pos += (u32)(p - at);
    if (p == end) continue;
    ++r->pos;
    if (*p != '=' ? !emit(out, ' ') : !equals(r, out)) return 0;
  }
  return 1;
}

/* The part as it is, straight from the read buffer. */
static int decode_identity(Reader* r, EntryOut* out) {
  const u8* at;
  u32 n;
  if (!flush(out)) return 0;
  while ((n = span(r, &at)) > 0) {
    if (!put_decoded(out, at, n)) return 0;
    r->pos += n;
  }
  return 1;
}

/* The "end" line of a uuencoded block, as Python's email package takes it:
 * "end" with spaces, tabs and form feeds around it; with `any_case`, in any
 * letter case, as ripmime ends a block at "END". `whole` is the line's
 * length, `n` what of it stands in `line`. */
static int end_line(const char* line, u32 n, u32 whole, int any_case) {
  u32 from = 0;
  if (whole != n) return 0; /* cut: more than "end" and blanks */
  while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t' || line[n - 1] == '\f')) --n;
  while (from < n && (line[from] == ' ' || line[from] == '\t' || line[from] == '\f')) ++from;
  return n - from == 3 && same_bytes((const u8*)line + from, "end", 3, any_case);
}

/* Whether Python's email package fails a uuencoded data line (binascii's
 * a2b_uu on the characters its count needs): one of them is not a
 * character of the encoding (a blank up to "`"). */
static int illegal_uu_line(const char* line, u32 n) {
  const u32 needed = ((((u32)(u8)line[0] - 32) & 63) * 4 + 5) / 3;
  for (u32 i = 1; i < n && i < needed; ++i) {
    if ((u8)line[i] < ' ' || (u8)line[i] > '`') return 1;
  }
  return 0;
}

/* The lines of a uuencoded block up to "end" (the "begin" line read). An
 * empty line in the block is passed over, as uudecode programs do, and so
 * are characters that are not of the encoding; Python's email package then
 * shows the part as it is instead, so EXTRA_RAW is noted in *extra and the
 * part is handed over that way too. The block ends at an "end" line
 * (end_line with `any_case`). */
static int decode_uu_lines(Reader* r, EntryOut* out, u32* extra, int any_case) {
  static char line[LINE_MAX];
  u32 eol, kept = 0;
  int whole;
  while ((whole = append_line(r, line, sizeof line, &kept, &eol)) >= 0) {
    const int n = (int)kept;
    kept = 0;
    if (end_line(line, (u32)n, (u32)whole, any_case)) break;
    if (whole == 0 || illegal_uu_line(line, (u32)n)) *extra |= EXTRA_RAW;
    if (whole == 0) continue;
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

/* Whether [p, end) is a number that Python's int(text, 8) reads: blanks
 * around it, a sign, "0o" in front and "_" between digits allowed. */
static int octal_number(const char* p, const char* end) {
  while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
  while (end > p && (end[-1] == ' ' || (end[-1] >= '\t' && end[-1] <= '\r'))) --end;
  if (p < end && (*p == '+' || *p == '-')) ++p;
  int underscore_may_follow = 0;
  if (end - p >= 2 && p[0] == '0' && lower(p[1]) == 'o') {
    p += 2;
    underscore_may_follow = 1;
  }
  if (p == end || end[-1] < '0' || end[-1] > '7') return 0;
  for (; p < end; ++p) {
    if (*p >= '0' && *p <= '7') {
      underscore_may_follow = 1;
    } else if (*p == '_' && underscore_may_follow) {
      underscore_may_follow = 0;
    } else {
      return 0;
    }
  }
  return 1;
}

/* "begin MODE NAME" (or just "begin MODE"), where the mode is all up to the
 * next space and any octal number: the name into *name_at; 0 when it is not
 * one. Python's email package wants "begin" and a space; with `any_case`
 * "begin" stands in any letter case, a TAB behind it too, as ripmime starts
 * a block at "BEGIN 644 name". */
static int begin_line(const char* line, const char** name_at, int any_case) {
  if (!same_bytes((const u8*)line, "begin", 5, any_case)) return 0;
  if (line[5] != ' ' && !(any_case && line[5] == '\t')) return 0;
  const char *mode = line + 6, *p = mode;
  while (*p && *p != ' ') ++p;
  if (!octal_number(mode, p)) return 0;
  *name_at = *p ? p + 1 : p;
  return 1;
}

/* The line at the reading position (as read_line reads it), read without
 * moving the position; *after receives where the next line starts. A line
 * that runs past the block is read on into Page_C, and the block is read
 * again where the scan goes on. */
static int line_here(Reader* r, char* line, u32 cap, u32* after) {
  Reader one = *r;
  u32 eol;
  const int n = read_line(&one, line, cap, &eol);
  reader_after_copy(r, &one);
  *after = one.pos;
  return n;
}

/* The next "begin" line (begin_line with `any_case`) at or after the
 * reading position (a line start), read into `line`: r->pos at its start
 * and *after past its line end; 0 when there is none. */
static int next_begin_line(Reader* r, char* line, const char** name, u32* after, int any_case) {
  int at_line_start = 1;
  while (seek_line_with(r, "begin", 5, at_line_start, any_case)) {
    if (line_here(r, line, LINE_MAX, after) >= 0 && begin_line(line, name, any_case)) return 1;
    ++r->pos;
    at_line_start = 0;
  }
  return 0;
}

/* Python's email package decodes from the first "begin" line; readers that
 * look for the block (ripmime) start it at the first in any letter case,
 * and end it at "end" in any (`any_case`): where such a line comes first,
 * *extra notes their reading. Without a "begin" line there is nothing to
 * decode: the part is scanned as it is, as mail clients show it. */
static int decode_uu(Reader* r, EntryOut* out, u32* extra, int any_case) {
  static char line[LINE_MAX];
  const char* name;
  const u32 from = r->pos;
  u32 after;
  while (next_begin_line(r, line, &name, &after, 1)) {
    r->pos = after;
    if (any_case || begin_line(line, &name, 0)) return decode_uu_lines(r, out, extra, any_case);
    *extra |= EXTRA_UU_ANY_CASE;
  }
  reader_init(r, from, r->end);
  return decode_identity(r, out);
}

/* As MIME-tools decodes uuencode: from the first line that begins with
 * "begin" in lower case ("beginning" too) to the first that begins with
 * "end", every line but those that hold a lower-case letter or whose length
 * (its line end included) does not fit its count, which are passed over;
 * a "`" line ends nothing. */
static int decode_uu_mime_tools(Reader* r, EntryOut* out) {
  static char line[LINE_MAX];
  u32 eol, kept = 0;
  int whole;
  do {
    kept = 0;
    if ((whole = append_line(r, line, sizeof line, &kept, &eol)) < 0) return 1;
  } while (kept < 5 || !same_bytes((const u8*)line, "begin", 5, 0));
  kept = 0;
  while ((whole = append_line(r, line, sizeof line, &kept, &eol)) >= 0) {
    const u32 n = kept;
    kept = 0;
    if (n >= 3 && same_bytes((const u8*)line, "end", 3, 0)) break;
    if (whole == 0 || (u32)whole != n) continue;
    int lower_case = 0;
    for (u32 i = 0; i < n; ++i) lower_case |= line[i] >= 'a' && line[i] <= 'z';
    u32 count = (u32)(line[0] - 32) & 63;
    if (lower_case || (count + 2) / 3 != (n + eol) / 4) continue;
    for (u32 i = 1; count > 0; i += 4) {
      u32 group = 0;
      for (u32 k = 0; k < 4; ++k) group = group << 6 | ((i + k < n ? (u32)(line[i + k] - 32) : 0) & 63);
      for (int k = 2; k >= 0 && count > 0; --k, --count) {
        if (!emit(out, (u8)(group >> (8 * k)))) return 0;
      }
    }
  }
  return 1;
}

/* BinHex 4.0 characters by byte: their six bits, -1 for every other byte
 * (line ends, blanks). The alphabet: !"#$%&'()*+,-012345689@ABCDEFGHIJKLMN
 * PQRSTUVXYZ[`abcdefhijklmpqr. */
static const signed char binhex_digits[256] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, 0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, -1, -1, 13, 14, 15, 16, 17, 18, 19, -1, 20, 21,
    -1, -1, -1, -1, -1, -1, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, -1, 37, 38, 39, 40, 41, 42, 43,
    -1, 44, 45, 46, 47, -1, -1, -1, -1, 48, 49, 50, 51, 52, 53, 54, -1, 55, 56, 57, 58, 59, 60, -1, -1, 61, 62, 63, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

/* BinHex 4.0: from the first line that begins with ":" (behind the "(This
 * file must be converted with BinHex 4.0)" line) to the next ":", six bits
 * a character (line ends and other bytes passed over), runs expanded (0x90
 * and a count repeat the byte before it, 0x90 and 0 is 0x90 itself); of that
 * stream, behind its header (the file's name, type, creator, flags, the two
 * fork lengths, a CRC), the data fork as its length says. */
static int decode_binhex(Reader* r, EntryOut* out) {
  static u8 header[1 + 63 + 22];
  int c;
  for (;;) {
    if ((c = get(r)) < 0) return 1;
    if (c == ':') break;
    skip_to_lf(r);
  }
  u32 bits = 0, count = 0, header_length = 0, header_size = 1, data_left = 0, last = 0;
  int run = 0;
  while ((c = get(r)) >= 0 && c != ':') {
    const int v = binhex_digits[(u8)c];
    if (v < 0) continue;
    bits = bits << 6 | (u32)v;
    count += 6;
    if (count < 8) continue;
    count -= 8;
    const u32 byte = (bits >> count) & 0xff;
    u32 repeat = 1, value = byte;
    if (run) {
      run = 0;
      if (byte == 0) {
        value = 0x90;
      } else {
        repeat = byte - 1;
        value = last;
      }
    } else if (byte == 0x90) {
      run = 1;
      continue;
    }
    last = value;
    for (; repeat > 0; --repeat) {
      if (header_length < header_size) {
        header[header_length++] = (u8)value;
        if (header_length == 1) header_size = (value & 63) + 22;
        if (header_length == header_size) {
          const u8* length = header + header_size - 10;
          data_left = (u32)length[0] << 24 | (u32)length[1] << 16 | (u32)length[2] << 8 | length[3];
        }
        continue;
      }
      if (data_left == 0) return 1;
      --data_left;
      if (!emit(out, (u8)value)) return 0;
    }
  }
  return 1;
}

/* ---- yEnc and xxencode, as the readers that decode them read them ---- */

/* yEnc from behind the first "=ybegin " line, every byte less 42 ("="
 * escapes the next, less 64 more), three ways, which part only at a
 * block's odd lines and line ends (the daemon's DecodeYenc and the two
 * beside it read so too). */
enum { YENC_UUDEVIEW, YENC_LINE_ENDS_FIRST, YENC_STREAM };

static int yenc_byte(EntryOut* out, int c, int escaped) { return emit(out, (u8)(c - (escaped ? 106 : 42))); }

/* As decoders that take the line ends out first: every "=y" line at a line
 * start is a control line ("=yend" ends the block, any other is passed
 * over), and an "=" in front of a line end escapes nothing. */
static int decode_yenc_line_ends_first(Reader* r, EntryOut* out) {
  int line_start = 1, escaped = 0, c;
  while ((c = get(r)) >= 0) {
    if (c == '\r' || c == '\n') {
      line_start = c == '\n';
      escaped = 0;
      continue;
    }
    if (line_start && c == '=' && peek(r) == 'y') {
      get(r);
      const int end = starts_here(r, "end", 3);
      skip_to_lf(r);
      if (end) return 1;
      continue;
    }
    line_start = 0;
    if (c == '=' && !escaped) {
      escaped = 1;
      continue;
    }
    if (!yenc_byte(out, c, escaped)) return 0;
    escaped = 0;
  }
  return 1;
}

/* As decoders that read the block as one stream: an "=" escapes whatever
 * byte follows it, a CR or LF too, and a "=ye" line ends the block (other
 * "=y" lines are passed over). */
static int decode_yenc_stream(Reader* r, EntryOut* out) {
  int at_line_start = 1, c;
  while ((c = get(r)) >= 0) {
    if (c == '\r' || c == '\n') {
      at_line_start = c == '\n';
      continue;
    }
    if (at_line_start && c == '=' && peek(r) == 'y') {
      get(r);
      if (peek(r) == 'e') return 1;
      skip_to_lf(r);
      continue;
    }
    at_line_start = 0;
    int escaped = 0;
    if (c == '=') {
      if ((c = get(r)) < 0) return 1;
      escaped = 1;
    }
    if (!yenc_byte(out, c, escaped)) return 0;
  }
  return 1;
}

/* uudeview's reading, a line at a time (a line ends at CR LF, LF or a CR
 * alone): a NUL ends a line's data; an "=" that ends a line escapes its
 * line end, a LF (one in front of a NUL nothing); only "=yend " ends the
 * block; a "=ypart " line right behind a "=ybegin" line that names a part
 * is passed over; every other line is data, "=y" lines too. *odd notes
 * where the other readings read the block otherwise: a NUL, a CR alone, an
 * "=" in front of a line end, a "=y" line uudeview reads as data. */
typedef struct {
  EntryOut* out;
  int escape, cut, odd;
} YencLine;

static int yenc_data(YencLine* y, int c) {
  if (y->cut) return 1;
  if (c == 0) {
    y->odd = y->cut = 1;
    y->escape = 0;
    return 1;
  }
  if (!y->escape && c == '=') {
    y->escape = 1;
    return 1;
  }
  const int escaped = y->escape;
  y->escape = 0;
  return yenc_byte(y->out, c, escaped);
}

/* Whether head[0, n) begins "=yend " or, with `part`, "=ypart ". */
static int yenc_control_prefix(const char* head, u32 n, int part) {
  return same_bytes((const u8*)head, "=yend ", n, 0) || (part && same_bytes((const u8*)head, "=ypart ", n, 0));
}

/* The head a line began with turned out data. */
static int yenc_flush(YencLine* y, const char* head, u32* n, int* in_head) {
  y->odd |= *n >= 2 && head[0] == '=' && head[1] == 'y';
  for (u32 i = 0; i < *n; ++i) {
    if (!yenc_data(y, (u8)head[i])) return 0;
  }
  *n = 0;
  *in_head = 0;
  return 1;
}

static int decode_yenc_uudeview(Reader* r, EntryOut* out, int part, u32* odd) {
  YencLine y = {out, 0, 0, 0};
  char head[8]; /* the line's first bytes while they may begin a control line */
  u32 n = 0;
  int first = 1, in_head = 1;
  for (;;) {
    const int c = get(r);
    if (c < 0 || c == '\r' || c == '\n') {
      if (!yenc_flush(&y, head, &n, &in_head)) return 0;
      if (c < 0) break;
      if (c == '\r' && peek(r) == '\n') {
        get(r);
      } else if (c == '\r') {
        y.odd = 1;
      }
      if (y.escape) {
        y.odd = 1;
        if (!yenc_byte(out, '\n', 1)) return 0;
      }
      y.escape = y.cut = first = 0;
      in_head = 1;
      continue;
    }
    if (!in_head) {
      if (!yenc_data(&y, c)) return 0;
      continue;
    }
    head[n++] = (char)c;
    if (n == 6 && same_bytes((const u8*)head, "=yend ", 6, 0)) break;
    if (n == 7 && first && part && same_bytes((const u8*)head, "=ypart ", 7, 0)) {
      n = 0;
      in_head = 0;
      y.cut = 1;
    } else if (!yenc_control_prefix(head, n, first && part) && !yenc_flush(&y, head, &n, &in_head)) {
      return 0;
    }
  }
  if (y.odd) *odd |= EXTRA_AGAIN;
  return 1;
}

/* The block behind the first "=ybegin " line, as `reader` reads it; with
 * uudeview's reading *odd notes EXTRA_AGAIN where the others read it
 * otherwise. The "=ybegin" line names a part where it holds "part=" in its
 * first READING_YENC_BEGIN_KEPT bytes. */
static int decode_yenc(Reader* r, EntryOut* out, int reader, u32* odd) {
  static char line[READING_YENC_BEGIN_KEPT + 1];
  u32 kept = 0, eol;
  if (!seek_line_with(r, READING_INLINE_YENC, sizeof READING_INLINE_YENC - 1, 1, 0)) return 1;
  append_line(r, line, sizeof line, &kept, &eol);
  if (reader == YENC_LINE_ENDS_FIRST) return decode_yenc_line_ends_first(r, out);
  if (reader == YENC_STREAM) return decode_yenc_stream(r, out);
  int part = 0;
  for (u32 i = 0; i + 5 <= kept && !part; ++i) part = same_bytes((const u8*)line + i, "part=", 5, 0);
  return decode_yenc_uudeview(r, out, part, odd);
}

/* xxencode as uudeview decodes it: uuencode's lines from the first "begin"
 * line (any letter case), a character's six bits its index in
 * READING_XX_ALPHABET ("+-0-9A-Za-z"), to the "+" line or "end". */
static int xx_value(int c) {
  return c == '+'               ? 0
         : c == '-'             ? 1
         : c >= '0' && c <= '9' ? c - '0' + 2
         : c >= 'A' && c <= 'Z' ? c - 'A' + 12
         : c >= 'a' && c <= 'z' ? c - 'a' + 38
                                : -1;
}

static int uu_value(int c) { return c >= ' ' && c <= '`' ? (c - ' ') & 63 : -1; }

/* Whether line[0, n) is a data line of the encoding whose character values
 * `value` gives, as uudeview tells xx from uu: its count and the characters
 * the count needs, 1 + (count * 4 + 2) / 3 in all, are of its alphabet. */
static int data_line(const char* line, u32 n, int (*value)(int)) {
  const int count = n > 0 ? value((u8)line[0]) : -1;
  if (count <= 0) return 0;
  const u32 needed = 1 + ((u32)count * 4 + 2) / 3;
  if (n < needed) return 0;
  for (u32 i = 1; i < needed; ++i) {
    if (value((u8)line[i]) < 0) return 0;
  }
  return 1;
}

/* Where the data of a "begin" block starts: its first line that is not
 * empty; its first line of xxencode (uudeview passes over the lines in
 * front of it: text, blanks, a backquote); its first data line, where that
 * is one of xxencode (uudeview tells a block in a text so). */
enum { XX_FIRST_LINE, XX_FIRST_XX_LINE, XX_FIRST_DATA_LINE };

/* The block's lines are kept so far: enough to tell a line and decode a
 * 63-byte one. */
#define XX_LINE_KEPT 128u

/* The next line of the block not empty, into line[0, *kept); 0 at the
 * block's end (the input's, or an "end" line). */
static int next_xx_line(Reader* r, char* line, u32* kept) {
  u32 eol;
  do {
    *kept = 0;
    if (append_line(r, line, XX_LINE_KEPT + 1, kept, &eol) < 0) return 0;
  } while (*kept == 0);
  return !(*kept >= 3 && same_bytes((const u8*)line, "end", 3, 0));
}

/* Moves to the block's first data line as `from` tells it, read into
 * line[0, *kept); 0 when there is none to decode. */
static int xx_data_start(Reader* r, char* line, u32* kept, int from) {
  while (next_xx_line(r, line, kept)) {
    if (from == XX_FIRST_LINE || data_line(line, *kept, xx_value)) return 1;
    if (from == XX_FIRST_DATA_LINE && data_line(line, *kept, uu_value)) return 0;
  }
  return 0;
}

/* The block from behind the first "begin" line, its data from where `from`
 * tells; with XX_FIRST_LINE, *odd notes EXTRA_AGAIN where uudeview passes
 * over a line in front of the data. */
static int decode_xx(Reader* r, EntryOut* out, int from, u32* odd) {
  static char line[LINE_MAX]; /* the "begin" line is read whole */
  const char* name;
  u32 after, kept;
  if (!next_begin_line(r, line, &name, &after, 1)) return 1;
  r->pos = after;
  if (!xx_data_start(r, line, &kept, from)) return 1;
  if (from == XX_FIRST_LINE && !data_line(line, kept, xx_value)) *odd |= EXTRA_AGAIN;
  do {
    const int count = xx_value((u8)line[0]);
    if (count == 0) return 1;
    if (count < 0) continue;
    int left = count;
    for (u32 i = 1; left > 0; i += 4) {
      u32 group = 0;
      for (u32 k = 0; k < 4; ++k) {
        const int v = i + k < kept ? xx_value((u8)line[i + k]) : 0;
        group = group << 6 | (u32)(v < 0 ? 0 : v);
      }
      for (int k = 16; k >= 0 && left > 0; k -= 8, --left) {
        if (!emit(out, (u8)(group >> k))) return 0;
      }
    }
  } while (next_xx_line(r, line, &kept));
  return 1;
}

/* The readings of a block still to be handed over after the first
 * (MailState.uu_again), in the order of their bits: a "begin" block as
 * MIME-tools reads uuencode and as uudeview reads xxencode; an xxencoded
 * part from its first line of xxencode (uudeview); a yEnc block as the
 * decoders that take its line ends out first and as those that read it as
 * one stream read it. */
enum {
  AGAIN_MIME_TOOLS = 1,
  AGAIN_XX = 2,
  AGAIN_XX_FROM_XX_LINE = 4,
  AGAIN_YENC_LINE_ENDS_FIRST = 8,
  AGAIN_YENC_STREAM = 16
};

/* The readings a yEnc or xxencoded block [from, end) still owes, where its
 * first reading noted in `notes` that they read it otherwise. */
static void note_again(MailState* s, u32 encoding, u32 notes, u32 from, u32 end) {
  if (!(notes & EXTRA_AGAIN)) return;
  s->uu_again = encoding == ENC_YENC ? AGAIN_YENC_LINE_ENDS_FIRST | AGAIN_YENC_STREAM : AGAIN_XX_FROM_XX_LINE;
  s->uu_again_from = from;
  s->uu_again_end = end;
}

/* Decodes [from, end) with the encoding into the current file, as Python's
 * email package decodes it (`other` 0 or EXTRA_MAIN); with another reading
 * of EXTRA_*, as those readers do (EXTRA_RAW: the body as it stands;
 * EXTRA_CHARSET: Python's decoding converted as `conversion` begun). 0
 * when the output was refused (the write limit). *extra receives the
 * readings that may differ from Python's, and EXTRA_UNSURE or EXTRA_UNREAD
 * (see there). */
static int decode_body(u32 from, u32 end, u32 encoding, u32 other, u32* extra) {
  EntryOut out;
  Reader r;
  entry_begin_without_crc(&out);
  reader_init(&r, from, end);
  out_length = 0;
  int ok;
  u32 ignored = 0;
  if (other == EXTRA_RAW) encoding = ENC_IDENTITY;
  converting = other == EXTRA_CHARSET;
  /* Another reader's encoding, decoded as Python's email package decodes
   * it (base64 as ripmime does, on behind a padded group). */
  if (other == EXTRA_MAIN || other == EXTRA_READER_ENCODING || other == EXTRA_BINHEX || other == EXTRA_HEADER_END ||
      converting) {
    other = 0;
  }
  switch (encoding) {
    case ENC_BASE64:
      ok = decode_base64(&r, &out, other == 0, extra);
      if (ok == BASE64_UNDECODABLE) {
        out_length = 0;
        entry_begin_without_crc(&out);
        reader_init(&r, from, end);
        ok = copy_without_line_ends(&r, &out);
      }
      break;
    case ENC_QP:
      if (other == EXTRA_QP_STRIPPED) {
        ok = decode_qp_stripped(&r, &out, extra);
      } else if (other == EXTRA_QP_DROPPING) {
        ok = decode_qp_reader(&r, &out, qp_dropping_equals, 0);
      } else if (other == EXTRA_QP_LOOSE) {
        ok = decode_qp_reader(&r, &out, qp_loose_equals, 1);
      } else if (other == EXTRA_QP_TRIPLETS) {
        ok = decode_qp_reader(&r, &out, qp_triplet_equals, 0);
      } else {
        ok = decode_qp(&r, &out, other == EXTRA_QP_NO_CR, other ? &ignored : extra);
      }
      break;
    case ENC_UU:
      ok = other == EXTRA_UU_MIME_TOOLS ? decode_uu_mime_tools(&r, &out)
                                        : decode_uu(&r, &out, other ? &ignored : extra, other == EXTRA_UU_ANY_CASE);
      break;
    case ENC_BINHEX:
      ok = decode_binhex(&r, &out);
      break;
    case ENC_YENC:
    case ENC_YENC_LINE_ENDS_FIRST:
    case ENC_YENC_STREAM:
      ok = decode_yenc(&r, &out,
                       encoding == ENC_YENC_STREAM            ? YENC_STREAM
                       : encoding == ENC_YENC_LINE_ENDS_FIRST ? YENC_LINE_ENDS_FIRST
                                                              : YENC_UUDEVIEW,
                       extra);
      break;
    case ENC_XX:
    case ENC_XX_FROM_XX_LINE:
    case ENC_XX_TOLD:
      ok = decode_xx(&r, &out,
                     encoding == ENC_XX_TOLD           ? XX_FIRST_DATA_LINE
                     : encoding == ENC_XX_FROM_XX_LINE ? XX_FIRST_XX_LINE
                                                       : XX_FIRST_LINE,
                     extra);
      break;
    default:
      ok = decode_identity(&r, &out);
      break;
  }
  ok = ok && flush(&out);
  if (converting) {
    converting = 0;
    ok = ok && entry_write(&out, converted, conversion_end(&conversion, converted));
  }
  return ok && !out.failed;
}

/* ---- the archive steps ---- */

static void name_entry(const char* file_name, u32 index, const char* suffix) {
  if (file_name[0]) {
    set_entry_name(file_name, str_length(file_name, 512));
    return;
  }
  char name[32];
  u32 n = 0;
  const char* prefix = "part";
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

/* Names the entry of another reader's reading of a part: "(" and
 * OTHER_READING_MARK first (a name cut to fit keeps it), then the part's
 * file name (or "part<index>"). */
static void name_other_reading(const char* file_name, u32 index) {
  static const char mark[] = "(" OTHER_READING_MARK " ";
  static char name[sizeof mark + 512];
  name_entry(file_name, index, "");
  const u32 n = str_length(Zip_Name, 512);
  memcpy(name, mark, sizeof mark - 1);
  memcpy(name + sizeof mark - 1, Zip_Name, n);
  set_entry_name(name, sizeof mark - 1 + n);
}

/* The bytes of the fields a header is read on with, at most, as our MIME
 * parser bounds them (a header's bytes): the other lines read on are
 * passed over and cost nothing. Readers read on however long it is, so
 * past the bound the message is not completely checked (ReadOn.bounded). */
#define READ_ON_MAX READING_BOUND_READ_ON_BYTES

/* What read_on_header found. */
typedef struct {
  u32 body;      /* where the readers' body starts, behind the empty line; NO_CUT when none came */
  u32 last_part; /* where the part behind the last delimiter line passed begins, or NO_CUT */
  int fields;    /* content fields among the lines read on */
  int crossed;   /* a delimiter line was passed with content fields read by then (the part's own ones too) */
  u32 types;     /* Content-Type fields among them */
  int encoded;   /* a Content-Transfer-Encoding field among them names more than the identity */
  int bounded;   /* the fields read on passed READ_ON_MAX before the empty line came */
} ReadOn;

/* Whether a Content-Transfer-Encoding value names more than the identity
 * (7bit, 8bit, binary or nothing): some reader decodes what it stands
 * over. */
static int names_decoding(const char* value) {
  const char *from = value, *to = value + str_length(value, LINE_MAX);
  while (from < to && blank(*from)) ++from;
  while (to > from && blank(to[-1])) --to;
  const u32 n = (u32)(to - from);
  return n != 0 && !is_name(from, n, "7bit") && !is_name(from, n, "8bit") && !is_name(from, n, "binary");
}

/* mshow and reformime read a header that ends at a line that is no field
 * ("xx", "-----", "<html>") on to its empty line, and ripmime past
 * delimiter lines too; Python's email package and our MIME parser start the
 * body at that line. The lines from `at`, where the header was cut, up to
 * the first empty line (nothing but CRs before its LF) before `limit`,
 * with fields of READ_ON_MAX bytes at most, are read so: the readers read the part with its
 * own fields and those among the lines (content fields too) from behind
 * that line (copy_read_on). Lines that begin with "--" and `boundary`
 * are delimiter lines, passed over; own_content says whether the part's
 * own header has content fields. */
static void read_on_header(u32 at, u32 limit, const char* boundary, u32 boundary_length, int own_content, ReadOn* out) {
  Reader r;
  const u32 end = limit;
  u32 kept = 0;
  reader_init(&r, at, end);
  out->body = out->last_part = NO_CUT;
  out->fields = out->crossed = out->encoded = out->bounded = 0;
  out->types = 0;
  while (r.pos < end) {
    const u32 line_at = r.pos;
    Reader one = r;
    int c;
    while ((c = get(&one)) == '\r') {
    }
    reader_after_copy(&r, &one);
    if (c == '\n') {
      out->body = one.pos;
      return;
    }
    int blanks, content;
    const u32 field = field_here(&r, &blanks, &content);
    if (field != NOT_FIELD && content) own_content = out->fields = 1;
    out->types += field == FIELD_TYPE;
    if (field == FIELD_ENCODING) {
      static char line[LINE_MAX];
      u32 eol;
      one = r;
      read_line(&one, line, sizeof line, &eol);
      reader_after_copy(&r, &one);
      const u32 n = str_length(line, LINE_MAX), colon = find_byte((const u8*)line, n, ':');
      out->encoded |= colon == n || names_decoding(line + colon + 1);
    }
    one = r;
    const int delimiter = boundary_length && starts_here(&one, "--", 2) && (one.pos += 2, 1) &&
                          starts_here(&one, boundary, boundary_length);
    reader_after_copy(&r, &one);
    skip_to_lf(&r);
    if (delimiter) {
      out->crossed |= own_content;
      out->last_part = r.pos;
    }
    if (field != NOT_FIELD) kept += r.pos - line_at;
    if (kept > READ_ON_MAX) {
      out->bounded = 1;
      return;
    }
  }
}

/* No delimiter line follows a part: it runs to the end of the file. */
#define NO_DELIMITER 0xffffffffu

/* Whether the delimiter line at `at`, after a multipart part (its header h,
 * the part ending at `end`), begins with the part's own delimiter only when
 * letter case is ignored while the part's multipart is still open (no
 * closing delimiter line of its own stands in it): reformime and ripmime
 * match delimiters without case and the innermost first, and take the line
 * for one of the inner multipart. */
static int open_inner_matches_without_case(const PartHeader* h, u32 end, u32 at) {
  static char delimiter[2 + BOUNDARY_MAX + 2], lowered[2 + BOUNDARY_MAX];
  Reader r;
  const u32 n = 2 + h->boundary_length;
  delimiter[0] = delimiter[1] = '-';
  memcpy(delimiter + 2, h->boundary, h->boundary_length);
  for (u32 i = 0; i < n; ++i) lowered[i] = lower(delimiter[i]);
  reader_init(&r, at, at + n);
  if (starts_here(&r, delimiter, n) || !starts_here_any_case(&r, lowered, n)) return 0;
  delimiter[n] = delimiter[n + 1] = '-';
  reader_init(&r, h->body, end);
  int at_line_start = 1;
  while (seek_line_with(&r, delimiter, n + 2, at_line_start, 0)) {
    if (starts_here(&r, delimiter, n + 2)) return 0;
    ++r.pos;
    at_line_start = 0;
  }
  return 1;
}

static int find_delimiter(MailState* s, u32 from, u32 end, int in_part, u32* part_end, u32* next, int* closing,
                          u32* delimiter_at, u32* lenient_at);

/* Where a text made of header sections at `from` (lines of fields, each
 * section ended by an empty line) that name no content field ends: at its
 * first line that is none of them. Mail readers show such a text as it
 * stands; read as a message, each section would be the header of a message
 * in the body of the one before, a level deeper each (a JAR's manifest has
 * one per file), and would give nothing else to check: the body of a
 * message that is such a text is handed over from behind them. */
static u32 past_sections(u32 from, u32 end) {
  static PartHeader section;
  for (;;) {
    read_header(from, end, &section);
    if (section.content || section.cut_at != NO_CUT || section.body >= end ||
        !looks_like_message(from, section.body, 1)) {
      return from;
    }
    from = section.body;
  }
}

/* Notes [from, end) for hand_over_lenient: the part that begins at `part`
 * (NO_DELIMITER: the text before the first part, no part of theirs) holds a
 * line that lenient readers take for a delimiter. */
static void note_lenient(MailState* s, u32 part, u32 from, u32 end) {
  s->lenient_part = part;
  s->lenient_from = from;
  s->lenient_end = end;
  s->lenient_open = part != NO_DELIMITER;
}

/* Notes the reading read_on_header found of the header that begins at
 * `from` and was cut at `cut` (where its fields name an encoding readers
 * decode: `encoded`), for EXTRA_READ_ON; 1 when it is to be made. Its body
 * ends at `end`, or, with NO_DELIMITER, where the part that holds it ends
 * (the readers read on past delimiter lines). A part there that readers
 * take apart (a multipart or a forwarded message, whose header the empty
 * line ended) is read so too, as the type read on first gives it; where
 * readers may decode it first, or take another type read on for its, no
 * reading of it can be made, and the message is malformed. */
static int note_read_on(MailState* s, u32 from, u32 cut, int encoded, u32 end, const ReadOn* on, u32 length) {
  if (end == NO_DELIMITER) {
    static PartHeader behind;
    read_header(on->last_part, length, &behind);
    if (container_type(behind.type) && (encoded || on->encoded || on->types > 1)) {
      s->incomplete = 1;
      return 0;
    }
    u32 next, delimiter_at, lenient_at;
    int closing;
    if (!find_delimiter(s, on->body, length, 0, &end, &next, &closing, &delimiter_at, &lenient_at)) end = length;
  }
  s->read_on_from = from;
  s->read_on_cut = cut;
  s->read_on_body = on->body;
  s->read_on_end = end;
  return 1;
}

/* Results of hand_over besides the entry (1), the filter (0) and a refused
 * output (-1): the part's readings are noted, and the first of them goes
 * out in the next reading step. */
#define READINGS_NOTED 2

/* Hands over one part [from, end) of the file of `length` bytes
 * (`delimiter_at`: where the delimiter line after it starts, or
 * NO_DELIMITER): containers raw (the nested scan
 * takes them apart), leaves decoded. A leaf that other readers may read
 * otherwise (decode otherwise, show as it is, or read its header on) is
 * noted in the state, to be handed over so in the next steps; where one of
 * those readings goes before Python's, nothing is handed over yet
 * (READINGS_NOTED). A leaf whose decoding no reading is sure of is not
 * handed over at all, and the message is noted malformed. */
static int hand_over(MailState* s, u32 from, u32 end, int top, u32 delimiter_at, u32 length) {
  PartHeader h;
  const u32 index = ++s->index;
  read_header(from, end, &h);
  if (h.malformed) s->incomplete = 1;
  if (h.cut) s->bounded = 1;
  /* At the top, a multipart without delimiters is taken as its body. */
  const int container = !top && starts_nocase(h.type, "multipart/");
  const int message = starts_nocase(h.type, "message/");
  u32 extra = h.loose_encoding ? EXTRA_RAW : 0;
  if (h.as_base64) extra |= EXTRA_AS_BASE64;
  if (h.reader_encoding != ENC_IDENTITY) extra |= EXTRA_READER_ENCODING;
  if (h.binhex) extra |= EXTRA_BINHEX;
  if (h.encoding == ENC_UU) extra |= EXTRA_UU_MIME_TOOLS;
  /* Ended at the file's first line, Python's reading is the file itself. */
  if (h.header_end_at != NO_CUT && !(top && h.header_end_at == 0)) extra |= EXTRA_HEADER_END;
  /* Ruby's mail gem converts a text from its charset (UTF-16, EBCDIC ...)
   * to UTF-8; in the other charsets its ASCII text stays as it is. */
  if (h.charset != CHARSET_NONE && starts_nocase(h.type, "text/")) extra |= EXTRA_CHARSET;
  /* A part taken apart cannot be read with content fields found inside
   * its header beside its own parts: it is another structure. */
  if (h.found_type_at != NO_CUT || h.found_encoding_at != NO_CUT) {
    extra |= EXTRA_FOUND;
    if (container) s->incomplete = 1;
  }
  /* The line end in front of a delimiter line is the delimiter's: a header
   * whose own last line end stands right before it ended at an empty line
   * (an empty part), as every reader reads it. */
  u8 last = 0;
  if (h.cut_at == end && delimiter_at != NO_DELIMITER && end > from && read_at(end - 1, &last, 1) && last == '\n') {
    h.cut_at = NO_CUT;
  }
  if (h.cut_at != NO_CUT) {
    ReadOn on;
    if (container) {
      /* A multipart read on with content fields, past its own delimiter
       * lines or to its end with its own, is another structure. */
      read_on_header(h.cut_at, end, h.boundary, h.boundary_length, h.content, &on);
      s->incomplete |= on.fields || on.crossed || (on.body == NO_CUT && delimiter_at != NO_DELIMITER && h.content);
      s->bounded |= (u32)on.bounded;
    } else if (message && h.encoding == ENC_IDENTITY) {
      /* A forwarded message's own header follows its part's at once:
       * readers that read the part's header on take its content fields
       * for the forwarded message's. */
      s->incomplete = 1;
    } else {
      /* ripmime reads on past the delimiter line behind the part, into
       * the header of the part behind it; a header cut by that line goes
       * on there. */
      const u32 cut = h.cut_at == end && delimiter_at != NO_DELIMITER ? delimiter_at : h.cut_at;
      read_on_header(cut, delimiter_at == NO_DELIMITER ? end : length, s->boundary, top ? 0 : s->boundary_length,
                     h.content, &on);
      s->bounded |= (u32)on.bounded;
      if (on.body != NO_CUT &&
          note_read_on(s, from, cut, h.encoding != ENC_IDENTITY, on.body <= end ? end : NO_DELIMITER, &on, length)) {
        extra |= EXTRA_READ_ON;
      }
    }
  }
  if (container && delimiter_at != NO_DELIMITER && open_inner_matches_without_case(&h, end, delimiter_at)) {
    s->incomplete = 1;
  }
  name_entry(h.name, index, container || message ? ".eml" : "");
  if (!_CheckExt()) return 0;
  const u32 body = container                                       ? from
                   : top && !message && h.encoding == ENC_IDENTITY ? past_sections(h.body, end)
                                                                   : h.body;
  if (!decode_body(body, end, container ? ENC_IDENTITY : h.encoding, 0, &extra)) return -1;
  if (container) return 1;
  if (extra & EXTRA_UNSURE) {
    s->incomplete = 1;
    return 0;
  }
  if (!extra) return 1;
  s->extra_from = from;
  s->extra_end = end;
  s->extra = extra;
  if (!(extra & EXTRA_BEFORE_MAIN)) return 1;
  s->extra |= EXTRA_MAIN;
  return READINGS_NOTED;
}

/* A content field found inside a line, written as a field line of its own
 * with the value found. */
static int write_found_field(EntryOut* out, u32 which, const char* value) {
  static const char type[] = "Content-Type:", encoding[] = "Content-Transfer-Encoding:", line_end[] = "\r\n";
  const char* name = which == FIELD_TYPE ? type : encoding;
  return entry_write(out, (const u8*)name, str_length(name, 32)) &&
         entry_write(out, (const u8*)value, str_length(value, LINE_MAX)) && entry_write(out, (const u8*)line_end, 2);
}

/* The part as readers that find content fields inside its header's lines
 * read it (EXTRA_FOUND): those fields first, so that they count, then the
 * part as it stands. */
static int copy_found(const MailState* s, const PartHeader* h) {
  static char value[LINE_MAX];
  const u32 found[2] = {h->found_type_at, h->found_encoding_at};
  EntryOut out;
  Reader r;
  entry_begin_without_crc(&out);
  out_length = 0;
  for (u32 k = 0; k < 2; ++k) {
    u32 which;
    if (found[k] == NO_CUT) continue;
    reader_init(&r, found[k], s->extra_end);
    if (found_field_here(&r, &which, value, sizeof value) && !write_found_field(&out, which, value)) return 0;
  }
  reader_init(&r, s->extra_from, s->extra_end);
  return decode_identity(&r, &out) && !out.failed;
}

/* The part as the readers that read its header on read it: the fields
 * among the lines they read on (first, so that where they name a type or an
 * encoding of their own it counts), the header's lines up to the one that
 * cut it, an empty line, and the body from behind the empty line they went
 * on to. */
static int copy_read_on(const MailState* s) {
  static const u8 empty_line[2] = {'\r', '\n'};
  EntryOut out;
  Reader r;
  entry_begin_without_crc(&out);
  out_length = 0;
  reader_init(&r, s->read_on_cut, s->read_on_body);
  while (r.pos < s->read_on_body) {
    const u32 start = r.pos;
    int blanks, content;
    const int c = peek(&r);
    const int field =
        c == ' ' || c == '\t' || (c != '\r' && c != '\n' && field_here(&r, &blanks, &content) != NOT_FIELD);
    skip_to_lf(&r);
    if (!field) {
      /* A content field behind bytes glued in front of its name, or inside
       * the line, is one to readers that strip them or look so. */
      static char value[LINE_MAX];
      Reader line = r;
      u32 which;
      line.pos = start;
      line.end = r.pos;
      while (next_found_field(&line, start, &which, value, sizeof value) != NO_CUT) {
        if (!write_found_field(&out, which, value)) return 0;
      }
      reader_after_copy(&r, &line);
      continue;
    }
    Reader line;
    reader_init(&line, start, r.pos);
    if (!decode_identity(&line, &out)) return 0;
  }
  reader_init(&r, s->read_on_from, s->read_on_cut);
  if (!decode_identity(&r, &out) || !entry_write(&out, empty_line, sizeof empty_line)) return 0;
  reader_init(&r, s->read_on_body, s->read_on_end);
  return decode_identity(&r, &out) && !out.failed;
}

/* The part [from, end) as Python's email package reads it where its header
 * ends at a field with blanks before its colon, from that line on, decoded
 * with the encoding of the fields in front of it (EXTRA_HEADER_END). */
static int hand_over_header_end(u32 from, u32 end, u32 encoding, MailState* s) {
  set_entry_name(HEADER_END_NAME, sizeof HEADER_END_NAME - 1);
  if (!_CheckExt()) return 0;
  u32 notes = 0;
  if (!decode_body(from, end, encoding, EXTRA_HEADER_END, &notes)) return -1;
  RFlags |= RF_EXTRA_READING;
  s->bounded |= (notes & EXTRA_UNREAD) != 0;
  return 1;
}

/* The part noted by hand_over, handed over in the next reading it still
 * owes, in the order of their bits. */
static int hand_over_extra(MailState* s) {
  PartHeader h;
  const u32 reading = s->extra & (0u - s->extra);
  s->extra &= ~reading;
  read_header(s->extra_from, s->extra_end, &h);
  if (reading == EXTRA_READ_ON) {
    /* A reading whose fields need not agree: its own scan is lenient. */
    set_entry_name(READ_ON_NAME, sizeof READ_ON_NAME - 1);
    if (!_CheckExt()) return 0;
    RFlags |= RF_EXTRA_READING;
    return copy_read_on(s) ? 1 : -1;
  }
  if (reading == EXTRA_FOUND) {
    set_entry_name(FOUND_NAME, sizeof FOUND_NAME - 1);
    if (!_CheckExt()) return 0;
    RFlags |= RF_EXTRA_READING;
    return copy_found(s, &h) ? 1 : -1;
  }
  if (reading == EXTRA_HEADER_END) return hand_over_header_end(h.header_end_at, s->extra_end, h.header_end_encoding, s);
  if (reading == EXTRA_MAIN) {
    name_entry(h.name, s->index, starts_nocase(h.type, "message/") ? ".eml" : "");
  } else {
    name_other_reading(h.name, s->index);
  }
  if (!_CheckExt()) return 0;
  u32 notes = 0;
  const u32 encoding = reading == EXTRA_AS_BASE64         ? ENC_BASE64
                       : reading == EXTRA_READER_ENCODING ? h.reader_encoding
                       : reading == EXTRA_BINHEX          ? ENC_BINHEX
                                                          : h.encoding;
  const int big = reading == EXTRA_CHARSET && s->charset_big;
  if (reading == EXTRA_CHARSET) conversion_begin(&conversion, big ? charset_big_unmarked(h.charset) : h.charset);
  if (!decode_body(h.body, s->extra_end, encoding, reading, &notes)) return -1;
  /* Readers read a UTF-16 or UTF-32 text of no mark in either order: the
   * other order is another reading. */
  s->charset_big = reading == EXTRA_CHARSET && !big && conversion.unmarked;
  if (s->charset_big) s->extra |= EXTRA_CHARSET;
  if (reading != EXTRA_MAIN) RFlags |= RF_EXTRA_READING;
  note_again(s, encoding, notes, h.body, s->extra_end);
  s->bounded |= (notes & EXTRA_UNREAD) != 0;
  return 1;
}

/* Kinds of delimiter lines. */
enum { NOT_DELIMITER, DELIMITER, CLOSING_DELIMITER };

/* The line at the reading position (a line start) as a delimiter line of
 * the boundary: "--" and the boundary, "--" after it for the closing one,
 * then nothing but spaces and tabs, as Python's email package matches it
 * (*exact then). A line that only begins so, with more behind it, is a
 * delimiter for some mail clients and text for others (*exact is 0): our
 * MIME parser and this module read it as text, and the part as those
 * clients read it besides (hand_over_lenient). Read without moving the
 * position, in any length; *after receives where the next line starts. */
static int delimiter_here(const char* boundary, u32 boundary_length, Reader* r, u32* after, int* exact) {
  Reader one = *r;
  int kind = starts_here(&one, "--", 2) && (one.pos += 2, starts_here(&one, boundary, boundary_length)) ? DELIMITER
                                                                                                        : NOT_DELIMITER;
  *exact = 1;
  if (kind) {
    one.pos += boundary_length;
    if (starts_here(&one, "--", 2)) {
      kind = CLOSING_DELIMITER;
      one.pos += 2;
    }
    int c;
    while ((c = peek(&one)) == ' ' || c == '\t') get(&one);
    if (c >= 0 && c != '\r' && c != '\n') {
      *exact = 0;
      kind = DELIMITER;
    }
    skip_line(&one);
  }
  *after = one.pos;
  reader_after_copy(r, &one);
  return kind;
}

/* Multiparts and forwarded messages nested deeper than this are not
 * followed down, as in our MIME parser. */
#define NESTING_MAX 64u

/* Whether the line at `at`, which begins like a delimiter line of the
 * level being read but is none, is a delimiter line of a multipart nested
 * in the part that begins at `from` (inside a forwarded message there too,
 * at any depth): our MIME parser matches the innermost boundary first. The
 * part is followed down, from a multipart to its part after the last of its
 * delimiter lines before `at`; after a closing one no part follows. A
 * container that readers may read differently is not followed. Each search
 * for a nested part costs one of *searches: when none is left, the line is
 * taken for none of a nested multipart. */
static int inner_delimiter(u32 from, u32 at, u32 end, u32* searches) {
  static PartHeader h;
  static char delimiter[2 + BOUNDARY_MAX];
  Reader r;
  u32 after;
  int exact;
  for (u32 depth = 0; depth < NESTING_MAX; ++depth) {
    read_header(from, at, &h);
    if (h.cut || h.malformed || h.encoding != ENC_IDENTITY) return 0;
    if (starts_nocase(h.type, "message/")) {
      from = h.body;
      continue;
    }
    if (!starts_nocase(h.type, "multipart/") || h.boundary_length == 0) return 0;
    reader_init(&r, at, end);
    if (delimiter_here(h.boundary, h.boundary_length, &r, &after, &exact) != NOT_DELIMITER) return 1;
    if (*searches == 0) return 0;
    --*searches;
    const u32 n = 2 + h.boundary_length;
    delimiter[0] = delimiter[1] = '-';
    memcpy(delimiter + 2, h.boundary, h.boundary_length);
    reader_init(&r, h.body, at);
    u32 last = at;
    int at_line_start = 1;
    while (seek_line_with(&r, delimiter, n, at_line_start, 0)) {
      if (starts_here(&r, delimiter, n)) last = r.pos;
      ++r.pos;
      at_line_start = 0;
    }
    if (last == at) return 0;
    reader_init(&r, last + n, at);
    if (starts_here(&r, "--", 2)) return 0;
    reader_init(&r, last, at);
    skip_line(&r);
    from = r.pos;
  }
  return 0;
}

/* The length of the line end just before the line start `at` (at > from):
 * 2 for CR LF, else 1. */
static u32 line_end_before(u32 at, u32 from) {
  u8 two[2];
  if (at - from < 2 || !read_at(at - 2, two, 2)) return 1;
  return two[0] == '\r' && two[1] == '\n' ? 2 : 1;
}

/* Lines in one part that begin like a delimiter line but are none are
 * followed down into the part's nested multiparts at most this many times,
 * and the parts nested below the first searched at most SEARCHES_MAX times:
 * past that, such lines are taken for delimiters only lenient readers
 * match. A line of the part's own nested multipart costs one header read; a
 * crafted message cannot make the search go over the part again and again. */
#define DESCENTS_MAX 256u
#define SEARCHES_MAX 64u

/* The delimiter and the closing delimiter of the state's boundary, and
 * both in lower case; their length without the closing "--". */
static u32 delimiters(const MailState* s, char* delimiter, char* lowered) {
  const u32 n = 2 + s->boundary_length;
  delimiter[0] = delimiter[1] = delimiter[n] = delimiter[n + 1] = '-';
  memcpy(delimiter + 2, s->boundary, s->boundary_length);
  for (u32 i = 0; i < n + 2; ++i) lowered[i] = lower(delimiter[i]);
  return n;
}

/* The next line at or after the reading position (a line start) that
 * begins with the delimiter in any letter case; 0 when there is none. */
static int next_delimiter_like(Reader* r, const char* lowered, u32 n, int at_line_start) {
  while (seek_line_with(r, lowered, n, at_line_start, 1)) {
    if (starts_here_any_case(r, lowered, n)) return 1;
    ++r->pos;
    at_line_start = 0;
  }
  return 0;
}

/* Whether the line at `at`, which begins like a delimiter line but is
 * none, is one that lenient readers take for a delimiter: not one of a
 * multipart nested in the part that begins at `part` (inner_delimiter; none
 * in the text before the first part, NO_DELIMITER), which they match
 * first. */
static int lenient_delimiter(u32 part, u32 at, u32 end, u32* descents, u32* searches) {
  return part == NO_DELIMITER || (*descents)++ >= DESCENTS_MAX || !inner_delimiter(part, at, end, searches);
}

/* The next delimiter line at or after `from`: where the part before it
 * ends (its line end belongs to the delimiter), where the delimiter line
 * starts and where the next part begins. Returns 0 when there is none;
 * *closing for the closing one. Only lines that begin with "--" and the
 * boundary, in any letter case, are read; a delimiter line is one as
 * Python's email package matches it (delimiter_here). Delimiter lines right
 * after one that is not closing are passed over, closing ones too, as
 * Python's email package passes over them: no part lies between them, and
 * what follows is read as the next part. The first line before it that is
 * a delimiter only to readers that match delimiters without letter case
 * (reformime, ripmime) or by their beginning goes to *lenient_at (see
 * lenient_delimiter; `in_part`: `from` begins a part), else NO_DELIMITER. */
static int find_delimiter(MailState* s, u32 from, u32 end, int in_part, u32* part_end, u32* next, int* closing,
                          u32* delimiter_at, u32* lenient_at) {
  static char delimiter[2 + BOUNDARY_MAX + 2], lowered[2 + BOUNDARY_MAX + 2];
  Reader r;
  const u32 n = delimiters(s, delimiter, lowered);
  u32 descents = 0, searches = SEARCHES_MAX, after;
  int exact;
  *lenient_at = NO_DELIMITER;
  reader_init(&r, from, end);
  for (int at_line_start = 1; next_delimiter_like(&r, lowered, n, at_line_start); at_line_start = 0) {
    const u32 start = r.pos;
    const int kind = delimiter_here(s->boundary, s->boundary_length, &r, next, &exact);
    if (kind == NOT_DELIMITER || !exact) {
      if (*lenient_at == NO_DELIMITER &&
          lenient_delimiter(in_part ? from : NO_DELIMITER, start, end, &descents, &searches)) {
        *lenient_at = start;
      }
      r.buffer_length = 0; /* the nested headers were read through Page_C */
      ++r.pos;
      continue;
    }
    *part_end = start == from ? start : start - line_end_before(start, from);
    *delimiter_at = start;
    *closing = kind == CLOSING_DELIMITER;
    if (!*closing) {
      r.pos = *next;
      while (r.pos < end && delimiter_here(s->boundary, s->boundary_length, &r, &after, &exact) != NOT_DELIMITER &&
             exact) {
        r.pos = *next = after;
      }
    }
    return 1;
  }
  return 0;
}

/* Whether bytes [first, first + n) and [second, second + n) of the second
 * file are the same; 0 when they cannot be read. */
static int same_ranges(u32 first, u32 second, u32 n) {
  static u8 first_bytes[1024], second_bytes[1024];
  for (u32 done = 0; done < n;) {
    const u32 k = n - done < sizeof first_bytes ? n - done : sizeof first_bytes;
    if (!read_at(first + done, first_bytes, k) || !read_at(second + done, second_bytes, k) ||
        memcmp(first_bytes, second_bytes, k) != 0) {
      return 0;
    }
    done += k;
  }
  return 1;
}

/* Whether the block [from, from + size) of a text, read as `way` (an
 * encoding, or an inline block's kind), is the one handed over before it:
 * then it is read and counted once. Else it is remembered as that one. */
static int same_as_last_block(MailState* s, u32 from, u32 size, u32 way) {
  if (size == s->lenient_last_length && way == s->written_last_encoding &&
      same_ranges(s->lenient_last_from, from, size)) {
    return 1;
  }
  s->lenient_last_from = from;
  s->lenient_last_length = size;
  s->written_last_encoding = way;
  return 0;
}

/* The parts readers that match delimiters leniently read where the message's
 * own reading has one part, or the text before the first (MailState's
 * lenient_*): from its start to the first line only they take for a
 * delimiter, and from behind each such line that opens a part to the next
 * one, each handed over as it stands, its header with it, as such a
 * reader's reading (LENIENT_NAME); one the same as the piece handed over
 * before it is passed over. One step hands over one of them: 1 when
 * it did, 0 when none was (the rest go in the next steps), -1 when the
 * output was refused. */
static int hand_over_lenient(MailState* s) {
  static char delimiter[2 + BOUNDARY_MAX + 2], lowered[2 + BOUNDARY_MAX + 2];
  Reader r;
  const u32 n = delimiters(s, delimiter, lowered);
  const u32 from = s->lenient_from, end = s->lenient_end;
  u32 descents = 0, searches = SEARCHES_MAX, line = end;
  int closing = 1;
  reader_init(&r, from, end);
  for (int at_line_start = 1; next_delimiter_like(&r, lowered, n, at_line_start); at_line_start = 0) {
    const u32 start = r.pos;
    if (lenient_delimiter(s->lenient_part, start, end, &descents, &searches)) {
      reader_init(&r, start, end);
      line = start;
      closing = starts_here_any_case(&r, lowered, n + 2);
      break;
    }
    r.buffer_length = 0; /* the nested headers were read through Page_C */
    ++r.pos;
  }
  const int open = s->lenient_open;
  if (closing) {
    s->lenient_end = 0;
  } else {
    skip_line(&r);
    s->lenient_from = r.pos;
    s->lenient_open = 1;
  }
  const u32 piece_end = line > from ? line - line_end_before(line, from) : line;
  if (!open || piece_end <= from) return 0;
  /* A piece the same as the one before it reads as that one did: it is
   * not handed over again and costs none of the bound (a text that repeats
   * one part thousands of times). */
  const u32 size = piece_end - from;
  if (size == s->lenient_last_length && same_ranges(s->lenient_last_from, from, size)) return 0;
  s->lenient_last_from = from;
  s->lenient_last_length = size;
  if (++s->lenient_pieces > LENIENT_PIECES_MAX) {
    /* Past the bound the pieces left are not read: not completely checked. */
    s->lenient_end = 0;
    s->bounded = 1;
    return 0;
  }
  set_entry_name(LENIENT_NAME, sizeof LENIENT_NAME - 1);
  if (!_CheckExt()) return 0;
  u32 extra = 0;
  RFlags |= RF_EXTRA_READING;
  return decode_body(from, piece_end, ENC_IDENTITY, 0, &extra) ? 1 : -1;
}

/* The block noted in uu_again, in the next reading it still owes: 1 when
 * it was handed over, 0 when the entry filter passed it over, -1 when the
 * output was refused. */
static int hand_over_again(MailState* s) {
  static const u32 encodings[] = {ENC_UU, ENC_XX_TOLD, ENC_XX_FROM_XX_LINE, ENC_YENC_LINE_ENDS_FIRST, ENC_YENC_STREAM};
  const u32 reading = s->uu_again & (0u - s->uu_again);
  u32 k = 0;
  while (k + 1 < sizeof encodings / sizeof encodings[0] && (1u << k) != reading) ++k;
  s->uu_again &= ~reading;
  name_other_reading("", s->index);
  if (!_CheckExt()) return 0;
  u32 extra = 0;
  const u32 other = reading == AGAIN_MIME_TOOLS ? EXTRA_UU_MIME_TOOLS : 0;
  if (!decode_body(s->uu_again_from, s->uu_again_end, encodings[k], other, &extra)) return -1;
  RFlags |= RF_EXTRA_READING;
  return 1;
}

/* Whether the "begin" block whose lines are [from, end) is xxencode to
 * uudeview, which tells it by its first data line. */
static int xx_block(u32 from, u32 end) {
  static char line[XX_LINE_KEPT + 1];
  Reader r;
  u32 kept;
  reader_init(&r, from, end);
  return xx_data_start(&r, line, &kept, XX_FIRST_DATA_LINE);
}

/* Kinds of blocks readers decode in a text (next_text_block). */
enum { BLOCK_UU, BLOCK_UU_MIME_TOOLS, BLOCK_BINHEX, BLOCK_YENC };
/* An inline block's kind as MailState.written_last_encoding keeps it,
 * apart from the encodings of the blocks behind written-out headers. */
#define INLINE_BLOCK_TAG 0x80000000u

/* The line at or after the reading position (a line start) that begins
 * with `prefix` (in lower case where `any_case`), as seek_line_with finds
 * it, or NO_BLOCK; the reading position stays. The search is remembered in
 * *kept: asked again from a position between where it began and the line
 * it found, it is that line, with no search. A text of thousands of small
 * blocks is so searched once for each kind of line, not once to its end
 * for each block. */
static u32 next_line_kept(Reader* r, const char* prefix, u32 n, int any_case, LineSearch* kept) {
  if (kept->from == 0 || r->pos + 1 < kept->from || r->pos > kept->at) {
    Reader copy = *r;
    kept->from = r->pos + 1;
    kept->at = seek_line_with(&copy, prefix, n, 1, any_case) ? copy.pos : NO_BLOCK;
    reader_after_copy(r, &copy);
  }
  return kept->at;
}

/* The next block a reader decodes in a text at or after the reading
 * position (a line start), read into `line`: a "begin" line (begin_line
 * with `any_case`, as ripmime starts one), a line that only begins with
 * "begin" in lower case ("beginning": MIME-tools decodes from there), or
 * BinHex's comment line. r->pos at its start, *after past its line end,
 * *kind; 0 when there is none. */
static int next_text_block(MailState* s, Reader* r, char* line, const char** name, u32* after, u32* kind) {
  const u32 binhex_at = next_line_kept(r, BINHEX_COMMENT, sizeof BINHEX_COMMENT - 1, 1, &s->binhex_search);
  const u32 yenc_at = next_line_kept(r, READING_INLINE_YENC, sizeof READING_INLINE_YENC - 1, 0, &s->yenc_search);
  const u32 other_at = binhex_at < yenc_at ? binhex_at : yenc_at;
  u32 begin_at;
  while ((begin_at = next_line_kept(r, "begin", 5, 1, &s->begin_search)) < other_at) {
    r->pos = begin_at;
    if (line_here(r, line, LINE_MAX, after) < 0 || *after <= begin_at) break;
    *kind = begin_line(line, name, 1) ? BLOCK_UU : BLOCK_UU_MIME_TOOLS;
    if (*kind == BLOCK_UU || same_bytes((const u8*)line, "begin", 5, 0)) {
      if (*kind == BLOCK_UU_MIME_TOOLS) *name = "";
      return 1;
    }
    /* Not a block's line: the search goes on behind it. */
    r->pos = *after;
  }
  if (other_at == NO_BLOCK) return 0;
  reader_init(r, other_at, r->end);
  line_here(r, line, LINE_MAX, after);
  *name = "";
  *kind = other_at == binhex_at ? BLOCK_BINHEX : BLOCK_YENC;
  return 1;
}

/* The end of the steps where an entry's output was refused (the engine's
 * write limit, a write that failed): what was not written was not checked,
 * in any reading. */
static u32 output_refused(MailState* s) {
  s->bounded = 1;
  return ARC_END;
}

/* The uuencoded and BinHex blocks of a text, each handed over as readers
 * decode it: from a "begin" line to "end" (in any letter case, ripmime),
 * from one that begins with "begin" in lower case to one that begins with
 * "end" (MIME-tools, which reads a block of the first kind so too), a
 * "begin" block as xxencode where its first data line is one (uudeview),
 * BinHex from its comment line and yEnc from its "=ybegin" line, each to
 * the next such line. */
static u32 next_uu_block(MailState* s, u32 length) {
  static char line[LINE_MAX];
  const char* name;
  Reader r;
  u32 eol, after, kind;
  reader_init(&r, s->next, length);
  while (next_text_block(s, &r, line, &name, &after, &kind)) {
    const u32 start = r.pos;
    const int lower_case = same_bytes((const u8*)line, "begin", 5, 0);
    name_other_reading(name, s->index + 1);
    /* The block's end: after its "end" line; BinHex reads on to its ":". */
    r.pos = after;
    for (;;) {
      if (kind == BLOCK_BINHEX || kind == BLOCK_YENC) break;
      u32 kept = 0;
      const int whole = append_line(&r, line, sizeof line, &kept, &eol);
      if (whole < 0 || end_line(line, kept, (u32)whole, 1)) break;
      if (kind == BLOCK_UU_MIME_TOOLS && kept >= 3 && same_bytes((const u8*)line, "end", 3, 0)) break;
    }
    s->next = r.pos;
    /* A BinHex or yEnc block ends where the next of its kind begins: a
     * reader starts another file there, and each byte is decoded in one
     * block of a kind. */
    u32 end = s->next;
    if (kind == BLOCK_BINHEX || kind == BLOCK_YENC) {
      Reader rest;
      reader_init(&rest, after, length);
      end = kind == BLOCK_BINHEX
                ? next_line_kept(&rest, BINHEX_COMMENT, sizeof BINHEX_COMMENT - 1, 1, &s->binhex_search)
                : next_line_kept(&rest, READING_INLINE_YENC, sizeof READING_INLINE_YENC - 1, 0, &s->yenc_search);
      if (end > length) end = length;
    }
    /* A block the same as the one before it, of its kind, is read once
     * and counted once (a text that repeats one block). */
    if (same_as_last_block(s, start, end - start, INLINE_BLOCK_TAG | kind)) {
      reader_init(&r, s->next, length);
      continue;
    }
    /* Past the bound the blocks left are not read: each costs the engine
     * an object or more, and a text of tens of thousands of them is no
     * mail. */
    if (++s->text_blocks > READING_BOUND_READINGS) {
      s->bounded = 1;
      return ARC_END;
    }
    if (!_CheckExt()) {
      reader_init(&r, s->next, length);
      continue;
    }
    ++s->index;
    u32 extra = 0;
    const u32 encoding = kind == BLOCK_BINHEX ? ENC_BINHEX : kind == BLOCK_YENC ? ENC_YENC : ENC_UU;
    const u32 reading = kind == BLOCK_UU ? EXTRA_UU_ANY_CASE : kind == BLOCK_UU_MIME_TOOLS ? EXTRA_UU_MIME_TOOLS : 0;
    if (!decode_body(start, end, encoding, reading, &extra)) return output_refused(s);
    RFlags |= RF_EXTRA_READING;
    s->uu_again = (kind == BLOCK_UU && lower_case ? AGAIN_MIME_TOOLS : 0) |
                  (kind == BLOCK_UU && xx_block(after, s->next) ? AGAIN_XX : 0);
    s->uu_again_from = start;
    s->uu_again_end = end;
    note_again(s, encoding, extra, start, end);
    return ARC_ENTRY;
  }
  return ARC_END;
}

/* ---- parts behind a header written out in a text ---- */

/* ripmime reads a header written out in any body as it stands (a text that
 * quotes a message, a message whose own header lost its Content-Type): a
 * line that begins with one of READING_WRITTEN_FIELD_NAMES, then the first
 * empty line behind it, start a part of the bytes behind that empty line,
 * to the next line that begins with "--" or with another such field,
 * decoded with the encoding the lines between name. Each such block is
 * handed over as an entry of the text itself (WRITTEN_NAME), as the daemon
 * checks the blocks of a body it sees: a block never holds the next one,
 * so a text of many (a digest of forwarded messages) costs entries, no
 * nesting. They count up to READING_BOUND_READINGS (written_blocks); one
 * the same as the block before it, and read alike, counts once. */
#define WRITTEN_NAME "(part behind a header written out in the text, as other readers read it)"
static const char* const Written_Names[] = READING_WRITTEN_FIELD_NAMES;
#define WRITTEN_NAMES (sizeof Written_Names / sizeof Written_Names[0])
/* What the lines of Written_Names begin with, as line prefixes: "content-"
 * stands for the content fields among them. The others are words that
 * begin many lines of a text ("from the ..."), each of which would stop
 * the search; ripmime takes them for fields only with the colon right
 * behind the name ("From :" begins no header of its), and so does
 * written_line_kind. */
#define WRITTEN_PREFIXES \
  {"content-", 8, 1}, {"subject:", 8, 1}, {"from:", 5, 1}, { "date:", 5, 1 }
#define ENCODING_FIELD "content-transfer-encoding"

/* Kinds of lines the blocks are told by, a bit each. */
enum { LINE_OTHER = 0, LINE_EMPTY = 1, LINE_DASHES = 2, LINE_FIELD = 4, LINE_ENCODING = 8 };

/* The line at the reading position (a line start) as a field of a header
 * written out in a text: one of Written_Names in any letter case (blanks
 * before the colon only behind a content field's name), then ":"; the
 * encoding field is LINE_ENCODING. Read without moving the position. */
static u32 written_line_kind(Reader* r) {
  char name[32];
  Reader one = *r;
  u32 n = 0;
  int c;
  while ((c = get(&one)) > ' ' && c < 127 && c != ':' && n < sizeof name) name[n++] = lower((char)c);
  const int blanks = c == ' ' || c == '\t';
  while (c == ' ' || c == '\t') c = get(&one);
  reader_after_copy(r, &one);
  if (c != ':' || (blanks && (n < 8 || memcmp(name, "content-", 8) != 0))) return LINE_OTHER;
  for (u32 i = 0; i < WRITTEN_NAMES; ++i) {
    if (n != str_length(Written_Names[i], 32) || memcmp(name, Written_Names[i], n) != 0) continue;
    return n == sizeof ENCODING_FIELD - 1 && memcmp(name, ENCODING_FIELD, n) == 0 ? LINE_ENCODING : LINE_FIELD;
  }
  return LINE_OTHER;
}

/* The kind of the line at the reading position (a line start). */
static u32 line_kind(Reader* r) {
  const int c = peek(r);
  if (c == '\r' || c == '\n') return LINE_EMPTY;
  if (c == '-') return starts_here(r, "--", 2) ? LINE_DASHES : LINE_OTHER;
  for (u32 i = 0; i < WRITTEN_NAMES; ++i) {
    if (lower((char)c) == Written_Names[i][0]) return written_line_kind(r);
  }
  return LINE_OTHER;
}

/* The encoding that the written-out encoding field at the reading position
 * names: one readers decode, else base64 where "base64" stands anywhere in
 * it (as ripmime, which makes this reading, decodes it), else none. Read
 * without moving the position. A line longer than the module reads is not
 * read whole: *bounded is set, as the name may stand past the cut. */
static u32 written_encoding(Reader* r, u32* bounded) {
  static char line[LINE_MAX];
  u32 after;
  int loose;
  const int kept = line_here(r, line, LINE_MAX, &after);
  if (kept < 0) return ENC_IDENTITY;
  if ((u32)kept >= LINE_MAX - 1) *bounded = 1; /* it filled the buffer: it may go on */
  const u32 n = str_length(line, LINE_MAX), colon = find_byte((const u8*)line, n, ':');
  if (colon == n) return ENC_IDENTITY;
  const u32 named = encoding_of(line + colon + 1, 0, &loose);
  return named == ENC_IDENTITY && holds_name(line + colon + 1, n - colon - 1, "base64") ? ENC_BASE64 : named;
}

/* The byte in front of the reading position (past the file's start). */
static int byte_before(const Reader* r) {
  u8 c;
  if (r->pos > r->buffer_start && r->pos - r->buffer_start <= r->buffer_length) {
    return Page_C[r->pos - 1 - r->buffer_start];
  }
  return read_at(r->pos - 1, &c, 1) ? c : -1;
}

/* Lines read one by one before a search for line starts takes over: a
 * search is a call into the engine, which costs about what reading a few
 * short lines here does, and the lines that end a block, or its header,
 * mostly follow within a few. */
#define LINES_ONE_BY_ONE 16u

/* The next line at or after the reading position (a line start) whose
 * kind is one of `kinds`, the reading position at its start: a few lines
 * one by one, then a search for the prefixes such lines begin with,
 * prefixes[0, count). Its kind, or LINE_OTHER when there is none. */
static u32 next_line_of(Reader* r, u32 kinds, const LinePrefix* prefixes, u32 count) {
  u32 kind, which;
  for (u32 i = 0; i < LINES_ONE_BY_ONE && r->pos < r->end; ++i, skip_line(r)) {
    if ((kind = line_kind(r)) & kinds) return kind;
  }
  for (int at_line_start = 1; seek_line_with_one_of(r, prefixes, count, at_line_start, &which);) {
    /* The search takes an LF behind a CR for a line start in binary data:
     * that is the end of the line before. */
    at_line_start = peek(r) == '\n' && byte_before(r) == '\r';
    if (!at_line_start && ((kind = line_kind(r)) & kinds)) return kind;
    ++r->pos;
  }
  return LINE_OTHER;
}

/* The next block behind a header written out in the text, from s->next
 * on, handed over: 1; -1 when the output was refused; 0 when none is left
 * (then the text's other blocks follow, MODE_UU, where it holds any). */
static int next_written_block(MailState* s, u32 length) {
  static const LinePrefix fields[] = {{"--", 2, 0}, WRITTEN_PREFIXES};
  static const LinePrefix header_lines[] = {{ENCODING_FIELD, sizeof ENCODING_FIELD - 1, 1}, {"\r", 1, 0}, {"\n", 1, 0}};
  const u32 count = sizeof fields / sizeof fields[0];
  Reader r;
  for (;;) {
    reader_init(&r, s->next, length);
    if (!next_line_of(&r, LINE_FIELD | LINE_ENCODING, fields + 1, count - 1)) break;
    /* Its empty line, and the encoding the last encoding field up to it
     * names; lines between that are no fields do not end the header. */
    u32 encoding = ENC_IDENTITY, kind = line_kind(&r);
    for (;;) {
      if (kind == LINE_ENCODING) encoding = written_encoding(&r, &s->bounded);
      skip_line(&r);
      if ((kind = next_line_of(&r, LINE_EMPTY | LINE_ENCODING, header_lines, 3)) != LINE_ENCODING) break;
    }
    if (kind == LINE_OTHER) break;
    skip_line(&r);
    const u32 from = r.pos;
    s->next = next_line_of(&r, LINE_DASHES | LINE_FIELD | LINE_ENCODING, fields, count) ? r.pos : length;
    const u32 size = s->next - from;
    if (size == 0 || same_as_last_block(s, from, size, encoding)) continue;
    if (++s->written_blocks > READING_BOUND_READINGS) {
      /* Past the bound the blocks left are not read. */
      s->bounded = 1;
      break;
    }
    set_entry_name(WRITTEN_NAME, sizeof WRITTEN_NAME - 1);
    if (!_CheckExt()) continue;
    u32 notes = 0;
    if (!decode_body(from, s->next, encoding, 0, &notes)) return -1;
    RFlags |= RF_EXTRA_READING;
    s->bounded |= (notes & EXTRA_UNREAD) != 0;
    return 1;
  }
  s->mode = s->blocks_after ? MODE_UU : MODE_DONE;
  s->next = 0;
  return 0;
}

static u32 step(MailState* s, u32 length) {
  for (;;) {
    if (s->uu_again) {
      const int handed = hand_over_again(s);
      if (handed < 0) return output_refused(s);
      if (handed > 0) return ARC_ENTRY;
    } else if (s->header_end_at) {
      const u32 from = s->header_end_at;
      s->header_end_at = 0;
      const int handed = hand_over_header_end(from, length, s->header_end_encoding, s);
      if (handed < 0) return output_refused(s);
      if (handed > 0) return ARC_ENTRY;
    } else if (s->extra) {
      const int handed = hand_over_extra(s);
      if (handed < 0) return output_refused(s);
      if (handed > 0) return ARC_ENTRY;
    } else if (s->lenient_end && s->mode != MODE_SINGLE) {
      const int handed = hand_over_lenient(s);
      if (handed < 0) return output_refused(s);
      if (handed > 0) return ARC_ENTRY;
    } else if (s->mode == MODE_MULTI) {
      u32 part_end, next, delimiter_at, lenient_at;
      int closing = 0;
      const u32 from = s->next;
      if (from >= length) return ARC_END;
      if (!find_delimiter(s, from, length, 1, &part_end, &next, &closing, &delimiter_at, &lenient_at)) {
        part_end = length; /* no closing delimiter: the part runs to the end */
        next = length;
        delimiter_at = NO_DELIMITER;
      }
      s->next = closing ? length : next;
      if (lenient_at < part_end) note_lenient(s, from, from, part_end);
      const int handed = hand_over(s, from, part_end, 0, delimiter_at, length);
      if (handed < 0) return output_refused(s);
      if (handed == 1) return ARC_ENTRY;
    } else if (s->mode == MODE_SINGLE) {
      PartHeader h;
      read_header(0, length, &h);
      s->mode = MODE_UU;
      s->next = h.body;
      /* A body without headers is the file itself, scanned as it is. */
      if (h.body == 0 || h.body >= length) continue;
      const int handed = hand_over(s, 0, length, 1, NO_DELIMITER, length);
      if (handed < 0) return output_refused(s);
      if (h.encoding != ENC_IDENTITY) s->mode = MODE_DONE;
      if (handed == 1) return ARC_ENTRY;
    } else if (s->mode == MODE_WRITTEN) {
      const int handed = next_written_block(s, length);
      if (handed < 0) return output_refused(s);
      if (handed > 0) return ARC_ENTRY;
    } else if (s->mode == MODE_UU) {
      return next_uu_block(s, length);
    } else if (s->mode == MODE_BEHIND) {
      /* Then the text around it, as any text: the blocks behind headers
       * written out in it (in front of the message too), then the blocks
       * readers decode in it. */
      const u32 from = s->next;
      s->mode = MODE_WRITTEN;
      s->blocks_after = 1;
      s->next = 0;
      set_entry_name(BEHIND_NAME, sizeof BEHIND_NAME - 1);
      if (!_CheckExt()) continue;
      u32 extra = 0;
      if (!decode_body(from, length, ENC_IDENTITY, 0, &extra)) return output_refused(s);
      RFlags |= RF_EXTRA_READING;
      return ARC_ENTRY;

    } else {
      return ARC_END;
    }
  }
}

/* ---- a message behind the start of a file ---- */

/* Mail readers handed a file that does not begin as a message (an .exe, a
 * .txt, a saved .eml) read on past lines that are no fields (a program's
 * stub, "%PDF", "<html>", junk) or blank lines to the first header they
 * find, and take the file apart from there. Where such a header stands in
 * the first BEHIND_SEARCH bytes (past them: one whose first field is a
 * content field, anywhere in the file), is fields to its empty line, and names
 * what readers take apart or decode (a multipart or forwarded message, a
 * transfer encoding), the file from its first field on is handed over as a
 * message of its own, BEHIND_NAME: that reading adds what it finds, and
 * what it cannot read for sure is no verdict (MailState.lenient, and it is
 * an extra reading to the engine, RF_EXTRA_READING). Texts
 * that quote a part (its header, its first encoded lines) are read so too. */
/* The search for line ends in the head: no CR in Page_C[Cr_from, Cr_at)
 * and Page_C[Cr_at] is one (or Cr_at is the head's end); LF alike. A line
 * end is searched for again only past the one found, a word at a time
 * (find_byte): byte by byte, the emulator spent more on this search than
 * on the rest of a text's check. Reset by message_behind_start. */
static u32 Cr_from, Cr_at, Lf_from, Lf_at;
/* And the search for colons, alike: no ':' in Page_C[Colon_from,
 * Colon_at). A field's colon stands on its first line, and most lines of a
 * text have none: one search over the head tells so for all of them, where
 * walking each line's would-be name byte by byte went over the whole of
 * every line without blanks (encoded or machine-made text) and made the
 * emulator spend more on a plain text than on all the rest of its check. */
static u32 Colon_from, Colon_at;

/* Where the line at Page_C[at] (at < n) ends: its line end's first byte,
 * or n. */
static u32 line_end_at(u32 at, u32 n) {
  if (at < Cr_from || at > Cr_at) {
    Cr_from = at;
    Cr_at = at + find_byte(Page_C + at, n - at, '\r');
  }
  if (at < Lf_from || at > Lf_at) {
    Lf_from = at;
    Lf_at = at + find_byte(Page_C + at, n - at, '\n');
  }
  return Cr_at < Lf_at ? Cr_at : Lf_at;
}

/* Whether Page_C[at, end) (at < n, end <= n) holds a colon. */
static int colon_before(u32 at, u32 end, u32 n) {
  if (at < Colon_from || at > Colon_at) {
    Colon_from = at;
    Colon_at = at + find_byte(Page_C + at, n - at, ':');
  }
  return Colon_at < end;
}

/* Past the line end at Page_C[at]. */
static u32 past_line_end(u32 at, u32 n) {
  if (at < n && Page_C[at] == '\r')
    ++at;
  else if (at < n && Page_C[at] == '\n')
    return at + 1;
  if (at < n && Page_C[at] == '\n') ++at;
  return at;
}

/* Whether Page_C[from, to) is `name`, a field name, in any letter case. */
static int field_named(u32 from, u32 to, const char* name) {
  return to - from == str_length(name, 32) && same_bytes(Page_C + from, name, to - from, 1);
}

/* The header block at the line start Page_C[at]: 1 when its lines up to an
 * empty line are fields and continuations and one of them names what
 * readers take apart or decode; else 0, and *stop where the lines that fail
 * so end (every line start before it fails too). */
static int header_block_at(u32 at, u32 n, u32* stop) {
  int names = 0, in_type = 0;
  for (u32 line = at;; line = past_line_end(line_end_at(line, n), n)) {
    *stop = line;
    if (line >= n) return 0;
    const u8 c = Page_C[line];
    if (c == '\r' || c == '\n') return names;
    u32 i = line;
    if (c == ' ' || c == '\t') {
      if (line == at) return 0;
    } else {
      if (!colon_before(line, line_end_at(line, n), n)) return 0;
      while (i < n && Page_C[i] > ' ' && Page_C[i] < 127 && Page_C[i] != ':') ++i;
      const u32 name_end = i;
      while (i < n && (Page_C[i] == ' ' || Page_C[i] == '\t')) ++i;
      if (name_end == line || i >= n || Page_C[i] != ':') return 0;
      if (field_named(line, name_end, "content-transfer-encoding")) names = 1;
      in_type = field_named(line, name_end, "content-type");
    }
    /* A type folded onto its next lines names it there. */
    if (in_type) {
      const u32 end = line_end_at(i, n);
      for (u32 k = i; k + 8 <= end; ++k) {
        names |=
            same_bytes(Page_C + k, "message/", 8, 1) || (k + 10 <= end && same_bytes(Page_C + k, "multipart/", 10, 1));
      }
    }
  }
}

/* Where a message a reader takes the file for begins behind its start
 * (see BEHIND_SEARCH), or 0. */
static u32 message_behind_start(u32 length) {
  const u32 n = length < BEHIND_SEARCH ? length : BEHIND_SEARCH;
  if (n == 0 || !read_at(0, Page_C, n)) return 0;
  Cr_from = Lf_from = Colon_from = 1;
  Cr_at = Lf_at = Colon_at = 0;
  /* Colons are searched from `from`, a line start when `from_line` says
   * so; else just past a colon whose line failed: a later colon on that
   * line fails too (its walk back ends at a byte of no name, or at `from`,
   * no line start), so the line's end need not be looked for. */
  u32 from = past_line_end(line_end_at(0, n), n);
  int from_line = 1;
  while (from < n) {
    /* A header's first line holds a colon: every line start before the
     * line of the next colon fails (a line without one, an empty line, a
     * continuation), and is passed over without a look at its lines. */
    if (!colon_before(from, n, n)) return 0;
    /* Its line is a header's first line only where a name and blanks stand
     * in front of the colon from the line's start: walked back from the
     * colon, the bytes of binary data end that at once. */
    u32 k = Colon_at;
    while (k > from && (Page_C[k - 1] == ' ' || Page_C[k - 1] == '\t')) --k;
    const u32 name_end = k;
    while (k > from && Page_C[k - 1] > ' ' && Page_C[k - 1] < 127) --k;
    const int line_start = k > from ? Page_C[k - 1] == '\r' || Page_C[k - 1] == '\n' : from_line;
    if (k == name_end || !line_start) {
      from = Colon_at + 1;
      from_line = 0;
      continue;
    }
    u32 stop;
    if (header_block_at(k, n, &stop)) return k;
    from = stop > k ? stop : past_line_end(line_end_at(k, n), n);
    from_line = 1;
  }
  return 0;
}

/* The bytes read first for a header behind the head: most such lines
 * begin no header, or a short one; a header that runs past them is read
 * again with all of Page_C. */
#define BEHIND_FIRST_READ 2048u

/* Past the head (BEHIND_SEARCH), a header is looked for at a line that
 * begins with a content field's name, as its first field: the fields in
 * front of it name nothing readers take apart or decode. The header found
 * at such a line start, `at`, is read in Page_C as in the head: 1 when it
 * is one; else 0, and *cut notes a header of fields that ran past Page_C:
 * it was not read. *past: where the search for one goes on; every line
 * start in front of the line that failed fails too (its lines are this
 * one's), and of a header cut so half of Page_C is passed over, so that a
 * text of thousands of such lines is read a bounded number of times, not
 * once a line. Page_C no longer holds what a reader read there. */
static int message_behind_at(u32 at, u32 length, int* cut, u32* past) {
  const u32 left = length - at;
  u32 n = left < BEHIND_FIRST_READ ? left : BEHIND_FIRST_READ, stop = 0;
  int undecided = 0;
  *past = at + 1;
  for (;;) {
    if (!read_at(at, Page_C, n)) return 0;
    Cr_from = Lf_from = Colon_from = 1;
    Cr_at = Lf_at = Colon_at = 0;
    if (header_block_at(0, n, &stop)) return 1;
    undecided = n < left && (stop >= n || line_end_at(stop, n) >= n);
    if (!undecided || n == sizeof Page_C) break;
    n = left < sizeof Page_C ? left : (u32)sizeof Page_C;
  }
  *cut |= undecided;
  if (stop > 0) *past = at + (stop < n ? stop : (n + 1) / 2);
  return 0;
}

/* The lines of a file that is no message, in one walk: where a message
 * begins behind the head (message_behind_at; the first wins), or 0; in
 * *blocks whether a line begins a block readers decode in a text: a
 * "begin" line (any letter case), a "=ybegin" line or BinHex's comment
 * line, anywhere (MIME-tools and ripmime hunt for blocks to a text's end,
 * so the search has no window); and in *written where the first field of a
 * header written out in it stands (next_written_block), or NO_BLOCK. */
static u32 walk_lines(u32 length, int* cut, int* blocks, u32* written) {
  static char line[LINE_MAX];
  enum { BLOCK_BINHEX_LINE, BLOCK_YENC_LINE, BLOCK_BEGIN_LINE, CONTENT_LINE };
  /* Content lines ("content-", the first of the written-out fields'
   * prefixes) begin a header behind the head too. */
  static const LinePrefix prefixes[] = {
      {BINHEX_COMMENT, sizeof BINHEX_COMMENT - 1, 1},
      {READING_INLINE_YENC, sizeof READING_INLINE_YENC - 1, 0},
      {"begin", 5, 1},
      WRITTEN_PREFIXES,
  };
  const u32 all = sizeof prefixes / sizeof prefixes[0];
  const int behind_too = length > BEHIND_SEARCH;
  u32 behind_from = 0; /* where headers are looked for again (message_behind_at) */
  /* Content lines are looked for as a header behind the head only in a
   * file longer than the head (the head's headers message_behind_start
   * found); once a block is found, only the lines of [first, count) are
   * looked for, and once a written-out field is found, only content lines
   * for that. */
  u32 first = 0, which;
  int at_line_start = 1;
  Reader r;
  reader_init(&r, 0, length);
  *blocks = 0;
  *written = NO_BLOCK;
  for (;;) {
    const u32 count = *written == NO_BLOCK ? all : behind_too ? CONTENT_LINE + 1 : CONTENT_LINE;
    if (first >= count || !seek_line_with_one_of(&r, prefixes + first, count - first, at_line_start, &which)) break;
    const u32 at = r.pos;
    which += first;
    at_line_start = 0;
    if (which >= CONTENT_LINE) {
      if (*written == NO_BLOCK && written_line_kind(&r) != LINE_OTHER) *written = at;
      if (which == CONTENT_LINE && behind_too && at > 0 && at >= behind_from) {
        if (message_behind_at(at, length, cut, &behind_from)) return at;
        reader_init(&r, at, length); /* Page_C holds the header now */
      }
      ++r.pos;
      continue;
    }
    const char* name;
    u32 after;
    if (which != BLOCK_BEGIN_LINE || (line_here(&r, line, LINE_MAX, &after) >= 0 && begin_line(line, &name, 1))) {
      *blocks = 1;
      first = CONTENT_LINE;
    }
    ++r.pos;
  }
  return 0;
}

/* Whether the file is another reader's reading made by this module or the
 * daemon (OTHER_READING_MARK: the daemon names so its copies of a part
 * declared a text), or inside one, as its name tells; or a text by its own
 * name (".txt"), or an mbox (a "From " line first). Mail readers show such
 * a file as text; a saved message in it is read as a message only by a
 * mail program that opens it: another reader's reading. */
static int other_reading(u32 length) {
  const u32 k = sizeof OTHER_READING_MARK - 1;
  u32 n = 0;
  for (u32 i = 0; i < sizeof Full_Name && Full_Name[i]; ++i) {
    if (i + k < sizeof Full_Name && memcmp(Full_Name + i, OTHER_READING_MARK, k) == 0) return 1;
    n = i + 1;
  }
  if (n >= 4 && same_bytes((const u8*)Full_Name + n - 4, ".txt", 4, 1)) return 1;
  u8 head[5];
  return length >= 5 && read_at(0, head, 5) && memcmp(head, "From ", 5) == 0;
}

/* Bytes glued in front of a message's first field name, as readers strip
 * them (FIELD_GLUED): a byte order mark, NBSP, 0xFF, NUL, ^A. */
#define GLUED_MAX READING_GLUED_MAX

/* Where the file's first line holds a content field behind such bytes (no
 * name byte, blank or line end among them), or 0: readers that strip them
 * read the file from there as a message, as one behind the file's start
 * (a part's header holds such a field inside its lines, find_inside). */
static u32 glued_first_field(u32 length) {
  static char value[LINE_MAX];
  u8 head[GLUED_MAX];
  const u32 n = length < GLUED_MAX ? length : GLUED_MAX;
  if (!read_at(0, head, n)) return 0;
  for (u32 glued = 1; glued <= n; ++glued) {
    const u8 c = head[glued - 1];
    if ((c > ' ' && c < 127) || c == ' ' || c == '\t' || c == '\r' || c == '\n') return 0;
    Reader r;
    u32 which;
    reader_init(&r, glued, length);
    if (found_field_here(&r, &which, value, sizeof value)) return glued;
  }
  return 0;
}

/* A message or MIME part (header fields from the first line, folded lines
 * before them passed over); a file with a message behind its start (bytes
 * glued to its first field included); or a
 * text with a uuencoded or BinHex block, or a header written out in it,
 * anywhere. */
static u32 check_format(MailState* s, u32 length) {
  memset(s, 0, sizeof *s);
  s->magic = MAIL_MAGIC;
  s->lenient = other_reading(length);
  if (looks_like_message(0, length, 1)) {
    PartHeader h;
    read_header(0, length, &h);
    s->mode = MODE_SINGLE;
    s->message = 1;
    s->incomplete = (u32)h.malformed;
    s->bounded = (u32)h.cut;
    if (starts_nocase(h.type, "multipart/") && h.boundary_length > 0) {
      /* Its header is no part's (hand_over reads the others): where Python's
       * email package ends it early, that reading goes first. Ended at its
       * first line, it is the file itself, checked as it is. */
      if (h.header_end_at != NO_CUT && h.header_end_at > 0) {
        s->header_end_at = h.header_end_at;
        s->header_end_encoding = h.header_end_encoding;
      }
      /* Read with content fields found inside its header, the message is
       * another structure beside its own parts. */
      s->incomplete |= h.found_type_at != NO_CUT || h.found_encoding_at != NO_CUT;
      int closing;
      u32 part_end, delimiter_at, lenient_at;
      s->boundary_length = h.boundary_length;
      memcpy(s->boundary, h.boundary, h.boundary_length);
      const int found = find_delimiter(s, h.body, length, 0, &part_end, &s->next, &closing, &delimiter_at, &lenient_at);
      if (!found) part_end = length;
      if (lenient_at < part_end) note_lenient(s, NO_DELIMITER, h.body, part_end);
      if (found && !closing) {
        s->mode = MODE_MULTI;
        /* The header is no part's: hand_over does not read it. Readers that
         * read it on (past delimiter lines, into the first part's header)
         * read the message with the content fields they meet, to its end. */
        ReadOn on;
        if (h.cut_at != NO_CUT) {
          read_on_header(h.cut_at, length, h.boundary, h.boundary_length, h.content, &on);
          s->bounded |= (u32)on.bounded;
        }
        if (h.cut_at != NO_CUT && on.body != NO_CUT && on.fields &&
            note_read_on(s, 0, h.cut_at, h.encoding != ENC_IDENTITY, on.last_part == NO_CUT ? length : NO_DELIMITER,
                         &on, length)) {
          s->read_on_end = length;
          s->extra = EXTRA_READ_ON;
        }
      }
    }
    return ARC_IS_FORMAT;
  }
  int cut = 0, blocks = 0;
  u32 written = NO_BLOCK;
  u32 behind = glued_first_field(length);
  if (behind == 0) behind = message_behind_start(length);
  if (behind == 0) behind = walk_lines(length, &cut, &blocks, &written);
  /* A header too long to be read may be the message's: the file is not
   * completely checked, whatever else it holds (a message behind it too). */
  s->bounded = (u32)cut;
  if (behind != 0) {
    s->mode = MODE_BEHIND;
    s->next = behind;
    return ARC_IS_FORMAT;
  }
  if (written != NO_BLOCK) {
    s->mode = MODE_WRITTEN;
    s->next = written;
    s->blocks_after = (u32)blocks;
    return ARC_IS_FORMAT;
  }
  if (!blocks && !cut) return ARC_NOT_FORMAT;
  s->mode = MODE_UU;
  s->next = 0;
  return ARC_IS_FORMAT;
  return ARC_NOT_FORMAT;
}

/* ---- a ZIP archive in the message's own bytes ---- */

/* The ZIP archiver leaves a file that begins as a message to this module,
 * whatever it holds at its end, so that no part in front of the archive
 * goes unchecked. unzip opens the archive wherever it starts: in a part
 * under an encoding that hides it, in a header field, in the text before the
 * first part or after the last. Such an archive is handed over once more,
 * from its first local header to the end of the file, as the archiver finds
 * it in a file of its own. */
#define ZIP_END_SEARCH (65535u + 22u) /* the end record and the longest comment */

/* The first four-byte `signature` in [from, end), or end. */
static u32 find_signature(u32 from, u32 end, const char* signature) {
  Reader r;
  const u8* at;
  u32 n;
  reader_init(&r, from, end);
  while ((n = span(&r, &at)) > 0) {
    const u32 whole = find_signature_in(at, n, le32((const u8*)signature));
    if (whole < n) return r.pos + whole;
    /* Then one that the block's end cuts, in its last three bytes. */
    u32 i = n > 3 ? n - 3 : 0;
    i += find_byte(at + i, n - i, (u8)signature[0]);
    if (i < n) {
      r.pos += i;
      if (starts_here(&r, signature, 4)) return r.pos;
      r.buffer_length = 0;
      ++r.pos;
      continue;
    }
    r.pos += n;
  }
  return end;
}

/* 1 when an entry was written, 0 when there is no archive (or the entry
 * filter skipped it), -1 when the output was refused. */
static int hand_over_archive(u32 length) {
  static const char name[] = "(archive in the message)";
  if (find_signature(length > ZIP_END_SEARCH ? length - ZIP_END_SEARCH : 0, length, "PK\5\6") == length) return 0;
  const u32 from = find_signature(0, length, "PK\3\4");
  if (from == length) return 0;
  set_entry_name(name, sizeof name - 1);
  if (!_CheckExt()) return 0;
  u32 extra = 0;
  /* unzip opens it wherever it starts: an extra reading of the message. */
  RFlags |= RF_EXTRA_READING;
  return decode_body(from, length, ENC_IDENTITY, 0, &extra) ? 1 : -1;
}

/* The state is saved up to its boundary's length. */
static int save_mail_state(const MailState* s) { return save_block(s, MAIL_STATE_FIXED + s->boundary_length); }

static int load_mail_state(MailState* s) {
  const u32 size = load_sized_block(s, MAIL_STATE_FIXED, sizeof *s, MAIL_MAGIC);
  return size != 0 && s->boundary_length <= BOUNDARY_MAX && size == MAIL_STATE_FIXED + s->boundary_length;
}

u32 decode(void) {
  MailState state;
  const u32 length = _P_Seek(0, 2);
  if (P_N == 0) {
    if (check_format(&state, length) != ARC_IS_FORMAT) return ARC_NOT_FORMAT;
    return format_found(&state, MAIL_STATE_FIXED + state.boundary_length);
  }
  if (!load_mail_state(&state)) return archive_not_checked();
  u32 answer = step(&state, length);
  if (answer == ARC_END && state.message && !state.archive_handed) {
    state.archive_handed = 1;
    const int handed = hand_over_archive(length);
    if (handed > 0) answer = ARC_ENTRY;
    if (handed < 0) answer = output_refused(&state);
  }
  /* A state the engine cannot keep (its budget for the scan is spent)
   * leaves the message not checked to its end: a limit of the engine, no
   * damage, in every reading (another reader's too: the parts not reached
   * may be the ones that reader shows). Only damage, what readers may read
   * otherwise (incomplete), is dropped in another reader's reading. */
  if (answer == ARC_ENTRY && !save_mail_state(&state)) return archive_not_checked();
  if (answer == ARC_END && (state.bounded || (state.incomplete && !state.lenient))) return archive_not_checked();
  /* Every entry of another reader's reading is one too: its damage is no
   * verdict. */
  if (answer == ARC_ENTRY && state.lenient) RFlags |= RF_EXTRA_READING;
  return answer;
}
