/* Text in a charset whose ASCII text is other bytes (UTF-16, UTF-32,
 * UTF-7, the EBCDIC code pages), converted to UTF-8 as mail readers
 * convert a text part before they show it or save it. */
#ifndef BASES_CHARSET_H
#define BASES_CHARSET_H

#include "lib.h"

/* The charset a declared name (any letter case; blanks, "-", "_", "." and
 * ":" in it ignored) stands for when readers convert it so; CHARSET_NONE
 * for any other, whose ASCII text reads the same in UTF-8. */
#define CHARSET_NONE 0u
u32 charset_named(const char* name, u32 n);

/* How far into a UTF-16 or UTF-32 text without its byte order a byte order
 * mark is looked for: its bytes are held back up to there. */
#define ORDER_GUESS 4u

/* A conversion under way. */
typedef struct {
  u32 charset;
  u32 order;                           /* a byte order, or still open (ORDER_OPEN, charset.c) */
  u8 unit[4];                          /* the bytes of a code unit read so far */
  u32 unit_length;                     /* ... their count */
  u32 high;                            /* a high surrogate waiting for its low half, or 0 */
  u32 started;                         /* a character was written: a byte order mark is one only in front */
  u32 shifted, bits, bit_count, fresh; /* UTF-7: inside a base64 run, its bits, none read yet */
  u32 held;                            /* the bytes held back to look for a mark */
  u32 unmarked;                        /* the order was open and no mark told it */
  u8 guess[ORDER_GUESS];
  u16 table[256]; /* EBCDIC: the code point of each byte */
} Utf8Conversion;

/* Room for what converting n bytes writes, the bytes held back included. */
#define UTF8_ROOM(n) (3u * (n) + 3u * ORDER_GUESS + 8u)

void conversion_begin(Utf8Conversion* c, u32 charset);
/* UTF-16 or UTF-32 of no declared order is read in the order its byte order
 * mark gives, else little-endian as Python's email package reads it; the
 * charset this gives reads it big-endian where no mark tells, as Ruby's
 * mail gem does (every other charset is given back as it is). Where a
 * conversion ends with `unmarked`, both readings are to be made. */
u32 charset_big_unmarked(u32 charset);
/* Converts in[0, n) into out, which has UTF8_ROOM(n) bytes: the count
 * written. What no reader reads as a character (half a surrogate pair, a
 * value past U+10FFFF, a byte UTF-7 does not know) is left out, as the
 * readers that convert with replacement by nothing do. */
u32 conversion_feed(Utf8Conversion* c, const u8* in, u32 n, u8* out);
/* The end of the text: what was held back, into out (UTF8_ROOM(0)). */
u32 conversion_end(Utf8Conversion* c, u8* out);

#endif
