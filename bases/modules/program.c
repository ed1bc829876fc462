/* Where a program at the start of a file ends, as an archive reader that
 * knows programs takes it. 7-Zip opens an intact ELF or PE program as a
 * program and looks for a ZIP by its local headers only behind it, so what
 * stands inside the program is none of its archive: the bytes its headers,
 * section and segment tables, sections, segments and (PE) COFF symbol and
 * string tables cover. A program is intact only as far as 7-Zip checks it
 * and further: versions and header sizes as the formats give them, a PE's
 * optional header and sections, every table and section inside the file,
 * no more tables than a program has. Any other file is no program here. */
#include "lib.h"

#define ELF_HEADER 64u
#define ELF_TABLES_MAX 1024u /* program headers read; more make the file no program */
#define ELF_CURRENT 1u       /* the only version of the format */
#define PE_AT_LFANEW 0x3cu
#define PE_COFF 24u /* "PE\0\0" and the COFF header */
#define PE_SECTION 40u
#define PE_SECTIONS_MAX 96u /* what loaders take */
#define PE32 0x10bu
#define PE32_PLUS 0x20bu
#define PE_AT_HEADERS_SIZE 60u
#define PE_DIRECTORY 8u
#define COFF_SYMBOL 18u

/* The end of [offset, offset + size) in *end when it is further and lies
 * inside the file; 0 when it does not. */
static int reach(u32 offset, u32 size, u32 length, u32* end) {
  if (offset > length || size > length - offset) return 0;
  if (offset + size > *end) *end = offset + size;
  return 1;
}

/* Fields of either byte order. */
static u32 field16(const u8* p, int big) { return big ? (u32)p[0] << 8 | p[1] : le16(p); }
static u32 field32(const u8* p, int big) { return big ? field16(p, 1) << 16 | field16(p + 2, 1) : le32(p); }

/* A 64-bit field that 32 bits hold, else 0xffffffff (outside any file this
 * engine reads). */
static u32 field64(const u8* p, int big) {
  const u32 high = field32(p + (big ? 0 : 4), big);
  return high != 0 ? 0xffffffffu : field32(p + (big ? 4 : 0), big);
}

static u32 elf_end(const u8* h, u32 length) {
  const int wide = h[4] == 2, big = h[5] == 2;
  if ((h[4] != 1 && h[4] != 2) || (h[5] != 1 && h[5] != 2) || h[6] != ELF_CURRENT) return 0;
  const u32 header = wide ? 64 : 52, segment = wide ? 56 : 32, section = wide ? 64 : 40;
  const u32 phoff = wide ? field64(h + 32, big) : field32(h + 28, big);
  const u32 shoff = wide ? field64(h + 40, big) : field32(h + 32, big);
  const u32 at = wide ? 52 : 40; /* e_ehsize */
  const u32 ehsize = field16(h + at, big), phentsize = field16(h + at + 2, big), phnum = field16(h + at + 4, big);
  const u32 shentsize = field16(h + at + 6, big), shnum = field16(h + at + 8, big);
  u32 end = 0;
  if (field32(h + 20, big) != ELF_CURRENT || ehsize != header || !reach(0, header, length, &end) ||
      phnum > ELF_TABLES_MAX ||
      (phnum != 0 && (phentsize != segment || !reach(phoff, phnum * segment, length, &end))) ||
      (shnum != 0 && (shentsize != section || !reach(shoff, shnum * section, length, &end)))) {
    return 0;
  }
  /* The segments: what the program loads of its file. */
  for (u32 k = 0; k < phnum; ++k) {
    u8 ph[56];
    if (!read_at(phoff + k * segment, ph, segment)) return 0;
    const u32 offset = wide ? field64(ph + 8, big) : field32(ph + 4, big);
    const u32 file_size = wide ? field64(ph + 32, big) : field32(ph + 16, big);
    if (file_size != 0 && !reach(offset, file_size, length, &end)) return 0;
  }
  return end;
}

static u32 pe_end(const u8* h, u32 length) {
  const u32 pe = le32(h + PE_AT_LFANEW);
  u8 coff[PE_COFF];
  if (pe > length || length - pe < PE_COFF || !read_at(pe, coff, PE_COFF) || memcmp(coff, "PE\0\0", 4) != 0) return 0;
  const u32 sections = le16(coff + 6), symbols = le32(coff + 12), symbol_count = le32(coff + 16);
  const u32 optional = le16(coff + 20);
  const u32 table = pe + PE_COFF + optional;
  u8 head[PE_AT_HEADERS_SIZE + 4];
  u32 end = 0;
  if (sections == 0 || sections > PE_SECTIONS_MAX || optional < sizeof head ||
      !reach(pe + PE_COFF, optional, length, &end) || !read_at(pe + PE_COFF, head, sizeof head)) {
    return 0;
  }
  /* The optional header: its kind, and the data directories it counts
   * inside it. */
  const u32 kind = le16(head);
  const u32 directories_at = kind == PE32 ? 96 : 112;
  u8 count[4];
  if ((kind != PE32 && kind != PE32_PLUS) || optional < directories_at ||
      !read_at(pe + PE_COFF + directories_at - 4, count, 4) ||
      le32(count) > (optional - directories_at) / PE_DIRECTORY ||
      !reach(0, le32(head + PE_AT_HEADERS_SIZE), length, &end) || !reach(table, sections * PE_SECTION, length, &end) ||
      !read_at(table, Page_C, sections * PE_SECTION)) {
    return 0;
  }
  for (u32 k = 0; k < sections; ++k) {
    const u8* section = Page_C + k * PE_SECTION;
    const u32 raw_size = le32(section + 16), raw_at = le32(section + 20);
    if (raw_size != 0 && !reach(raw_at, raw_size, length, &end)) return 0;
  }
  if (symbols != 0) {
    /* The COFF symbol table, and the string table behind it, which begins
     * with its own size. */
    u8 strings[4];
    if (symbol_count > length / COFF_SYMBOL || !reach(symbols, symbol_count * COFF_SYMBOL, length, &end)) {
      return 0;
    }
    const u32 at = symbols + symbol_count * COFF_SYMBOL;
    if (length - at >= 4 && read_at(at, strings, 4) && !reach(at, le32(strings), length, &end)) return 0;
  }
  return end;
}

u32 program_end(u32 length) {
  u8 h[ELF_HEADER];
  if (length < ELF_HEADER || !read_at(0, h, ELF_HEADER)) return 0;
  if (memcmp(h, "\177ELF", 4) == 0) return elf_end(h, length);
  if (h[0] == 'M' && h[1] == 'Z') return pe_end(h, length);
  return 0;
}
