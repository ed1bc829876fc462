/* The readings of other mail readers, one table that the gateway's daemon
 * (gateway/mime, gateway/analysis) and the mail module (mail.c) both
 * follow. A reading is a choice on a few axes; each row below names the
 * real readers that read so. The part's own reading (its declared
 * structure, read as the standards and Python's email package read it)
 * decides; every other reading adds objects to check and is dropped when
 * it does not parse, never a verdict of its own. A bound that stops a
 * reading never reads as clean: past it the part is not completely
 * checked (READING_BOUNDS). Plain C: the mail module is freestanding. */
#ifndef READINGS_H
#define READINGS_H

/* ---- where a part header's fields are found ----
 * FIELD_AT_LINE_START  a name and colon at a line's start (every reader;
 *                      blanks before the colon: RFC 5322 readers).
 * FIELD_READ_ON        past a line that is no field, to the empty line
 *                      (mshow, reformime; past delimiter lines: ripmime).
 * FIELD_HEADER_END     a field with blanks before its colon ("Subject : x")
 *                      is a field and the header goes on (RFC 5322
 *                      readers, GMime, mshow: the part's own reading);
 *                      Python's email package ends the header there and
 *                      reads the lines from it on as the body, with the
 *                      fields in front of it: another reading. Where those
 *                      fields name the same multipart, its parts are the
 *                      same bytes and the reading is not made again.
 * FIELD_GLUED          behind bytes glued in front of the name: a byte order
 *                      mark (MIME-tools, ripmime), ^A (Jakarta Mail), NUL
 *                      (reformime, Ruby's mail gem), NBSP, 0xFF, a letter.
 *                      On a file's (or a body's) first line, up to
 *                      READING_GLUED_MAX bytes that are no name byte, blank
 *                      or line end in front of a content field's name: the
 *                      file is read from that name on as a message behind
 *                      its start.
 * FIELD_ANYWHERE       a content field's name and colon anywhere in the
 *                      header block: inside another field's value, a
 *                      parameter, a file name, a line cut short (ripmime).
 * Found inside a quoted value, the field ends at the quote that closes it.
 * The names looked for so are these; a field found so that reads the part
 * otherwise (a multipart or a forwarded message, an encoding readers
 * decode) is another reading of the part. */
#define READING_FOUND_FIELD_NAMES \
  { "content-type", "content-transfer-encoding" }
#define READING_GLUED_MAX 4u

/* FIELD_WRITTEN_OUT    a header written out in a body read as it stands:
 *                      a line that begins with one of these names (any
 *                      letter case, blanks before the colon), then the
 *                      first empty line behind it, start a part of the
 *                      bytes behind that line, as they stand or decoded
 *                      with the encoding the lines between name (ripmime;
 *                      the encoding alone: MIME-tools), up to the next
 *                      line that begins with "--" or such a field. The
 *                      daemon reads each body so; the mail module each
 *                      file that is no message (a part it handed over),
 *                      each block an entry of that file, counted with
 *                      READING_BOUND_READINGS. ripmime takes "subject",
 *                      "from" and "date" only with the colon right behind
 *                      them: the mail module looks for no other form. */
#define READING_WRITTEN_FIELD_NAMES \
  { "content-type", "content-transfer-encoding", "content-disposition", "content-location", "subject", "from", "date" }

/* ---- which transfer encodings are decoded, and where ---- */
enum { READING_BASE64 = 1, READING_QP = 2, READING_UU = 3, READING_BINHEX = 4, READING_YENC = 5, READING_XX = 6 };

/* A name of a transfer encoding in the field (any letter case, blanks
 * around it, folded: every reader that decodes it), the codec it selects,
 * whether the part's own reading decodes it, and who decodes it. A token
 * "base64" anywhere in the value is base64 to ripmime. Lenient readers
 * (reformime, PHP's mailparse, MHonArc) read the name as the value with
 * every blank (READING_NAME_BLANK), line end and comment (parentheses,
 * nested, "\" quoting the byte behind it) dropped, in any letter case:
 * "base 64", "b a s e 6 4", "quoted - printable (qp)". That name, looked up
 * in this table, is another reading where it names another codec than the
 * part's own reading; so are the one-letter names GNU Mailutils decodes. */
typedef struct {
  const char* name;
  int codec;
  int own;
  const char* readers;
} ReadingEncoding;

#define READING_ENCODINGS                                                                                 \
  {"base64", READING_BASE64, 1, "every reader"}, {"quoted-printable", READING_QP, 1, "every reader"},     \
      {"x-uuencode", READING_UU, 1, "Python's email package, MIME-tools, uudeview"},                      \
      {"uuencode", READING_UU, 1, "Python's email package, MIME-tools, uudeview"},                        \
      {"x-uue", READING_UU, 1, "Python's email package, MIME-tools"},                                     \
      {"uue", READING_UU, 1, "Python's email package"}, {"x-uu", READING_UU, 0, "MIME-tools"},            \
      {"binhex", READING_BINHEX, 0, "MIME-tools"}, {"binhex40", READING_BINHEX, 0, "MIME-tools"},         \
      {"mac-binhex40", READING_BINHEX, 0, "MIME-tools"}, {"mac-binhex", READING_BINHEX, 0, "MIME-tools"}, \
      {"x-yenc", READING_YENC, 0, "uudeview"}, {"yenc", READING_YENC, 0, "uudeview"},                     \
      {"x-xxencode", READING_XX, 0, "uudeview"}, {"xxencode", READING_XX, 0, "uudeview"},                 \
      {"b", READING_BASE64, 0, "GNU Mailutils"}, {                                                        \
    "q", READING_QP, 0, "GNU Mailutils"                                                                   \
  }

/* The bytes a lenient reader drops from an encoding name: space, the
 * controls HT to CR and 0x1C to 0x1F (what C's isspace and Python's split
 * take for blanks). */
#define READING_NAME_BLANK(c) ((c) == ' ' || ((c) >= '\t' && (c) <= '\r') || ((c) >= 0x1c && (c) <= 0x1f))

/* The name lenient readers read in value[0, n): into out (cap bytes, NUL
 * ended), lower case; returns its length, or cap where it does not fit
 * (then it is no name of the table). One pass: linear in the value. */
static inline unsigned reading_encoding_name(const char* value, unsigned n, char* out, unsigned cap) {
  unsigned k = 0, depth = 0;
  for (unsigned i = 0; i < n; ++i) {
    const char c = value[i];
    if (depth > 0) {
      if (c == '\\') {
        ++i;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
      }
      continue;
    }
    if (c == '(') {
      depth = 1;
      continue;
    }
    if (READING_NAME_BLANK(c)) continue;
    if (k + 1 >= cap) {
      if (cap) out[0] = 0;
      return cap;
    }
    out[k++] = c >= 'A' && c <= 'Z' ? (char)(c + 32) : c;
  }
  if (cap) out[k] = 0;
  return k;
}

/* Blocks found inline in a text at any offset, from a line that begins so:
 * uuencode from "begin" (any letter case: ripmime; "beginning": MIME-tools;
 * lenient lines: uudeview), yEnc from "=ybegin " (uudeview), BinHex from
 * its comment line (MIME-tools, any letter case). The whole text is
 * searched: the search is one for a line's first byte, a memchr. A BinHex
 * or yEnc block ends where the next of its kind begins (a reader starts
 * another file there): each byte is decoded in one block of a kind.
 * A "begin" block is xxencode too where its first data line tells it, as
 * uudeview tells xx from uu by a line's characters: its count character
 * and the characters the count needs, 1 + (count * 4 + 2) / 3 in all, are
 * of READING_XX_ALPHABET (a uuencoded line has them from " " to "`").
 * uudeview passes over the lines in front of the first data line (text,
 * blanks, a backquote), and so over the lines in front of the first line
 * of xxencode under "x-xxencode": a reading beside the one from the first
 * line behind "begin". A block that decodes as neither is dropped, as any
 * reading that does not parse.
 * A yEnc block is read three ways, which part only at odd lines and line
 * ends; where they could give other bytes each is checked:
 *   uudeview        a line at a time (CR LF, LF or a CR alone ends one); a
 *                   NUL ends a line's data; an "=" that ends a line escapes
 *                   its line end (a LF: 0xa0), one in front of a NUL
 *                   nothing; only "=yend " ends the block; a "=ypart " line
 *                   right behind a "=ybegin" line that holds "part=" (in its
 *                   first READING_YENC_BEGIN_KEPT bytes) is passed over; any
 *                   other line is data, "=yextra" or "=yend" without a blank
 *                   too.
 *   line ends first decoders that take the line ends out first: an "=" in
 *                   front of a line end escapes nothing, a NUL is data, a
 *                   "=y" line at a line start is a control line ("=yend"
 *                   ends the block, any other is passed over).
 *   one stream      an "=" escapes whatever follows it, a CR or LF too, a
 *                   NUL is data, a "=ye" line ends the block and any other
 *                   "=y" line is passed over. */
#define READING_INLINE_UU "begin"
#define READING_XX_ALPHABET "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
#define READING_INLINE_YENC "=ybegin "
#define READING_YENC_BEGIN_KEPT 1000u
#define READING_INLINE_BINHEX "(this file must be converted"

/* ---- whose reading a message found in a file is ----
 * A message saved in a text (a part declared a text type or none, a file
 * named ".txt", an mbox that begins with a "From " line) is read as a
 * message only by a mail program that opens it (Ruby's mail gem, PHP's
 * mailparse, GMime); so is a message behind the start of a file (see
 * READING_BOUND_BEHIND_SEARCH). Such readings are other readers': what
 * they find counts, what they cannot read for sure does not. Their names
 * carry this mark, the daemon's copies of a text part's too. */
#define READING_OTHER_MARK "as other readers read it)"

/* ---- a text part converted from its charset ----
 * A text part (any text type) declared in a charset whose ASCII text is other
 * bytes (UTF-16 and UTF-32 in either order, UTF-7, the EBCDIC code pages)
 * is read again converted to UTF-8, as Ruby's mail gem and Perl's
 * Email::MIME give it (the daemon's charset_utf8, the module's charset.c).
 * UTF-16 or UTF-32 of no declared order is read in the order its byte order
 * mark gives; where none does, in both: little-endian (Python's email
 * package) and big-endian (Ruby's mail gem), never an order the text's own
 * bytes would pick.
 *
 * ---- an archive entry flagged as encrypted ----
 * An entry flagged as encrypted (AES included, its extra record naming the
 * real method) whose bytes decode whole with that method, or are stored,
 * is plain data, as Node's unzipper reads it (the ZIP module). */

/* ---- bounds: each far above real mail; past one the part is not
 * completely checked ----
 * READING_BOUND_READINGS        other readers' readings of one message
 *                               (parts, blocks, stretches), the daemon's; a
 *                               reading of a part the same as one made
 *                               already (its bytes read the same way)
 *                               counts once. The mail module hands over
 *                               this many blocks behind written-out
 *                               headers of a file, as many blocks found
 *                               inline in it, and READING_BOUND_PIECES
 *                               lenient pieces of one; a block or piece
 *                               the same as the one before it counts once.
 * READING_BOUND_READ_ON_BYTES   the fields a header is read on with: as
 *                               much as a header may hold.
 * READING_BOUND_BEHIND_SEARCH   how far into a file any header behind its
 *                               start is looked for; past it the daemon and
 *                               the mail module look for one whose first
 *                               field is a content field, to the file's end
 *                               (a search for a line's first byte, a
 *                               memchr); the daemon reads such a header
 *                               with up to READING_BOUND_READ_ON_BYTES, the
 *                               mail module with up to a read block (32
 *                               KiB); past that, not completely checked. */
#define READING_BOUND_READINGS 10000u
#define READING_BOUND_PIECES 1024u
#define READING_BOUND_READ_ON_BYTES (1u << 20)
#define READING_BOUND_BEHIND_SEARCH 32768u

#endif
