/* The EBCDIC code pages of Latin script whose text readers convert to
 * UTF-8: one table that the daemon (gateway/mime/charset_utf8) and the mail
 * module (charset.c) both read. Plain C: the mail module is freestanding. */
#ifndef EBCDIC_PAGES_H
#define EBCDIC_PAGES_H

/* Builds, for an EBCDIC code page number, a table of 256 Unicode code points indexed by byte.
   IBM037 is held whole, and the other pages here are held as lists of differences from a base
   page, so a table is made by copying IBM037 and then writing the differences over it, the base
   page's before the page's own. The lookup by number serves both the question whether a page is
   known and the patching. All the data is constant and the caller owns the table. A page number
   without an entry yields plain IBM037, so callers ask whether the page is known first. */
#define EBCDIC_IBM037 37u
/* Does not fit in a byte, which is why patches and finished tables hold 16-bit values while the
   IBM037 string can hold single bytes. */
#define EBCDIC_EURO 0x20acu

/* IBM037 (EBCDIC, US and Canada), by byte: the code point. */
static const unsigned char ebcdic_ibm037[] =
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

/* Each other page: its number, its base page (IBM037, or for a page with
 * the euro, 114x, the page it adds the euro sign to in place of the
 * currency sign), and the bytes it reads otherwise than its base, each
 * byte followed by its code point. IBM1143, IBM1146 and IBM1149 also read
 * two bytes otherwise than their base, as glibc's tables have them. */
static const unsigned short ebcdic_euro_9f[] = {0x9f, EBCDIC_EURO};
/* Moves seven characters around among seven bytes: 0x4a is the cent sign in IBM037 and "[" here,
   and the cent sign goes to 0xb0, where IBM037 has "^". */
static const unsigned short ebcdic_500[] = {0x4a,   0x005b, 0x4f,   0x0021, 0x5a,   0x005d, 0x5f,
                                            0x005e, 0xb0,   0x00a2, 0xba,   0x00ac, 0xbb,   0x007c};
static const unsigned short ebcdic_1047[] = {0x5f, 0x005e, 0xad, 0x005b, 0xb0, 0x00ac,
                                             0xba, 0x00dd, 0xbb, 0x00a8, 0xbd, 0x005d};
/* Even ASCII characters move: "@" is 0x7c in IBM037 but 0xb5 here, and 0x7c reads as the section
   sign. */
static const unsigned short ebcdic_273[] = {
    0x43, 0x007b, 0x4a, 0x00c4, 0x4f, 0x0021, 0x59, 0x007e, 0x5a, 0x00dc, 0x5f, 0x005e, 0x63, 0x005b,
    0x6a, 0x00f6, 0x7c, 0x00a7, 0xa1, 0x00df, 0xb0, 0x00a2, 0xb5, 0x0040, 0xba, 0x00ac, 0xbb, 0x007c,
    0xc0, 0x00e4, 0xcc, 0x00a6, 0xd0, 0x00fc, 0xdc, 0x007d, 0xe0, 0x00d6, 0xec, 0x005c, 0xfc, 0x005d};
static const unsigned short ebcdic_277[] = {
    0x47, 0x007d, 0x4a, 0x0023, 0x4f, 0x0021, 0x5a, 0x00a4, 0x5b, 0x00c5, 0x5f, 0x005e, 0x67, 0x0024, 0x6a, 0x00f8,
    0x70, 0x00a6, 0x7b, 0x00c6, 0x7c, 0x00d8, 0x80, 0x0040, 0x9c, 0x007b, 0x9e, 0x005b, 0x9f, 0x005d, 0xa1, 0x00fc,
    0xb0, 0x00a2, 0xba, 0x00ac, 0xbb, 0x007c, 0xc0, 0x00e6, 0xd0, 0x00e5, 0xdc, 0x007e};
/* For a base page whose currency sign is at 0x5a. IBM277 reads 0x9f as "]", so the euro patch for
   0x9f would destroy a bracket there. */
static const unsigned short ebcdic_euro_5a[] = {0x5a, EBCDIC_EURO};
static const unsigned short ebcdic_278[] = {0x43, 0x007b, 0x47, 0x007d, 0x4a, 0x00a7, 0x4f, 0x0021, 0x51, 0x0060,
                                            0x5a, 0x00a4, 0x5b, 0x00c5, 0x5f, 0x005e, 0x63, 0x0023, 0x67, 0x0024,
                                            0x6a, 0x00f6, 0x79, 0x00e9, 0x7b, 0x00c4, 0x7c, 0x00d6, 0x9f, 0x005d,
                                            0xa1, 0x00fc, 0xb0, 0x00a2, 0xb5, 0x005b, 0xba, 0x00ac, 0xbb, 0x007c,
                                            0xc0, 0x00e4, 0xcc, 0x00a6, 0xd0, 0x00e5, 0xdc, 0x007e, 0xec, 0x0040};
/* Besides the euro at 0x5a, this swaps two characters of IBM278, which leaves 0x71 and 0xe0 as
   IBM037 has them: the backslash goes to 0x71 and U+00C9 to 0xe0. */
static const unsigned short ebcdic_1143[] = {0x5a, EBCDIC_EURO, 0x71, 0x005c, 0xe0, 0x00c9};
static const unsigned short ebcdic_280[] = {0x44, 0x007b, 0x48, 0x005c, 0x4a, 0x00b0, 0x4f, 0x0021, 0x51, 0x005d,
                                            0x54, 0x007d, 0x58, 0x007e, 0x5a, 0x00e9, 0x5f, 0x005e, 0x6a, 0x00f2,
                                            0x79, 0x00f9, 0x7b, 0x00a3, 0x7c, 0x00a7, 0x90, 0x005b, 0xa1, 0x00ec,
                                            0xb0, 0x00a2, 0xb1, 0x0023, 0xb5, 0x0040, 0xba, 0x00ac, 0xbb, 0x007c,
                                            0xc0, 0x00e0, 0xcd, 0x00a6, 0xd0, 0x00e8, 0xdd, 0x0060, 0xe0, 0x00e7};
/* A byte not listed keeps its IBM037 reading: 0x4f stays "|" and 0x5f the not sign, unlike in most
   of the other lists. */
static const unsigned short ebcdic_284[] = {0x49, 0x00a6, 0x4a, 0x005b, 0x5a, 0x005d, 0x69, 0x0023,
                                            0x6a, 0x00f1, 0x7b, 0x00d1, 0xa1, 0x00a8, 0xb0, 0x00a2,
                                            0xba, 0x005e, 0xbb, 0x0021, 0xbd, 0x007e};
static const unsigned short ebcdic_285[] = {0x4a,   0x0024, 0x5b,   0x00a3, 0xa1,   0x203e, 0xb0,
                                            0x00a2, 0xb1,   0x005b, 0xba,   0x005e, 0xbc,   0x007e};
/* 0xa1 is patched twice for this page: IBM285 makes it U+203E, then this list makes it U+00AF. */
static const unsigned short ebcdic_1146[] = {0x9f, EBCDIC_EURO, 0xa1, 0x00af};
static const unsigned short ebcdic_297[] = {0x44, 0x0040, 0x48, 0x005c, 0x4a, 0x00b0, 0x4f, 0x0021, 0x51, 0x007b,
                                            0x54, 0x007d, 0x5a, 0x00a7, 0x5f, 0x005e, 0x6a, 0x00f9, 0x79, 0x00b5,
                                            0x7b, 0x00a3, 0x7c, 0x00e0, 0x90, 0x005b, 0xa0, 0x0060, 0xa1, 0x00a8,
                                            0xb0, 0x00a2, 0xb1, 0x0023, 0xb5, 0x005d, 0xba, 0x00ac, 0xbb, 0x007c,
                                            0xbd, 0x007e, 0xc0, 0x00e9, 0xd0, 0x00e8, 0xdd, 0x00a6, 0xe0, 0x00e7};
static const unsigned short ebcdic_871[] = {
    0x4a, 0x00fe, 0x4f, 0x0021, 0x5a, 0x00c6, 0x5f, 0x00d6, 0x79, 0x00f0, 0x7c, 0x00d0, 0x8c, 0x0060, 0x8e, 0x007b,
    0x9c, 0x007d, 0x9e, 0x005d, 0xa1, 0x00f6, 0xac, 0x0040, 0xae, 0x005b, 0xb0, 0x00a2, 0xba, 0x00ac, 0xbb, 0x007c,
    0xbe, 0x005c, 0xc0, 0x00de, 0xcc, 0x007e, 0xd0, 0x00e6, 0xe0, 0x00b4, 0xec, 0x005e};
/* Swaps the capital and small thorn of IBM871: 0x4a becomes U+00DE and 0xc0 becomes U+00FE. */
static const unsigned short ebcdic_1149[] = {0x4a, 0x00de, 0x9f, EBCDIC_EURO, 0xc0, 0x00fe};
/* Several code points here lie above 0xff, such as U+011E at 0x5a. The double quote moves too,
   from 0x7f to 0xfc. */
static const unsigned short ebcdic_1026[] = {
    0x48, 0x007b, 0x4a, 0x00c7, 0x4f, 0x0021, 0x5a, 0x011e, 0x5b, 0x0130, 0x5f, 0x005e, 0x68, 0x005b, 0x6a, 0x015f,
    0x79, 0x0131, 0x7b, 0x00d6, 0x7c, 0x015e, 0x7f, 0x00dc, 0x8c, 0x007d, 0x8d, 0x0060, 0x8e, 0x00a6, 0x9d, 0x02db,
    0xa1, 0x00f6, 0xac, 0x005d, 0xad, 0x0024, 0xae, 0x0040, 0xb0, 0x00a2, 0xba, 0x00ac, 0xbb, 0x007c, 0xbc, 0x2014,
    0xc0, 0x00e7, 0xcc, 0x007e, 0xd0, 0x011f, 0xdc, 0x005c, 0xe0, 0x00fc, 0xec, 0x0023, 0xfc, 0x0022};

/* One page as differences from another. The count is of pairs, so patches points to twice as many
   values, and the base is IBM037 or the number of another entry. */
typedef struct {
  unsigned short number, base, count;
  const unsigned short* patches;
} EbcdicPageEntry;
/* The count comes from sizeof, so patches must be the name of an array, not a pointer. ebcdic_500
   has 14 values, which gives 7 pairs. */
#define EBCDIC_PAGE(number, base, patches) \
  { number, base, sizeof patches / sizeof patches[0] / 2, patches }
/* The order of entries does not matter, as they are searched by number. A base other than IBM037
   needs an entry of its own, or its differences would be silently left out, and bases must not
   form a circle, or ebcdic_patch would not return. IBM037 has no entry, so ebcdic_known tests for
   it separately. */
static const EbcdicPageEntry ebcdic_pages[] = {
    EBCDIC_PAGE(1140, EBCDIC_IBM037, ebcdic_euro_9f), EBCDIC_PAGE(500, EBCDIC_IBM037, ebcdic_500),
    EBCDIC_PAGE(1148, 500, ebcdic_euro_9f),           EBCDIC_PAGE(1047, EBCDIC_IBM037, ebcdic_1047),
    EBCDIC_PAGE(273, EBCDIC_IBM037, ebcdic_273),      EBCDIC_PAGE(1141, 273, ebcdic_euro_9f),
    EBCDIC_PAGE(277, EBCDIC_IBM037, ebcdic_277),      EBCDIC_PAGE(1142, 277, ebcdic_euro_5a),
    EBCDIC_PAGE(278, EBCDIC_IBM037, ebcdic_278),      EBCDIC_PAGE(1143, 278, ebcdic_1143),
    EBCDIC_PAGE(280, EBCDIC_IBM037, ebcdic_280),      EBCDIC_PAGE(1144, 280, ebcdic_euro_9f),
    EBCDIC_PAGE(284, EBCDIC_IBM037, ebcdic_284),      EBCDIC_PAGE(1145, 284, ebcdic_euro_9f),
    EBCDIC_PAGE(285, EBCDIC_IBM037, ebcdic_285),      EBCDIC_PAGE(1146, 285, ebcdic_1146),
    EBCDIC_PAGE(297, EBCDIC_IBM037, ebcdic_297),      EBCDIC_PAGE(1147, 297, ebcdic_euro_9f),
    EBCDIC_PAGE(871, EBCDIC_IBM037, ebcdic_871),      EBCDIC_PAGE(1149, 871, ebcdic_1149),
    EBCDIC_PAGE(1026, EBCDIC_IBM037, ebcdic_1026),
};
#define EBCDIC_PAGES (sizeof ebcdic_pages / sizeof ebcdic_pages[0])

/* The page's entry, or 0 for none. */
static inline const EbcdicPageEntry* ebcdic_find(unsigned page) {
  for (unsigned i = 0; i < EBCDIC_PAGES; ++i) {
    if (ebcdic_pages[i].number == page) return &ebcdic_pages[i];
  }
  return 0;
}

/* Whether the page has a table here. */
static inline int ebcdic_known(unsigned page) { return page == EBCDIC_IBM037 || ebcdic_find(page) != 0; }

/* Writes into an IBM037 table what the page reads otherwise, its base
 * page's bytes first. */
static inline void ebcdic_patch(unsigned short* table, unsigned page) {
  const EbcdicPageEntry* found = ebcdic_find(page);
  /* Reached for IBM037 itself, which needs no change, and for a number without an entry; the table
     stays as it was. */
  if (found == 0) return;
  /* The base must come first because both may write the same byte: for 1142, IBM277 sets 0x5a to
     U+00A4 and the page's own list then sets it to the euro. In the other order the currency sign
     would remain. */
  if (found->base != EBCDIC_IBM037) ebcdic_patch(table, found->base);
  /* Pair k is at 2k and 2k + 1: for page 500, k = 0 sets table[0x4a] to 0x5b. */
  for (unsigned k = 0; k < found->count; ++k) table[found->patches[2 * k]] = found->patches[2 * k + 1];
}

/* The page's table: each byte's code point (256 of them). */
static inline void ebcdic_table(unsigned short* table, unsigned page) {
  /* Stops at 256 because the string literal adds a NUL as a 257th element. Each byte is widened to
     16 bits, and all entries are written, so the caller's table needs no clearing. */
  for (unsigned b = 0; b < 256; ++b) table[b] = ebcdic_ibm037[b];
  ebcdic_patch(table, page);
}

#endif
