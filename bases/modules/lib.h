/* Shared code of the bundled modules, linked once (in the first module of
 * table 0) and imported by the others: memory helpers the compiler may call,
 * CRC-32, writing the current entry, and inflate. */
#ifndef BASES_LIB_H
#define BASES_LIB_H

#include "engine.h"

void* memcpy(void* dst, const void* src, u32 n);
void* memset(void* dst, int value, u32 n);
void* memmove(void* dst, const void* src, u32 n);
int memcmp(const void* a, const void* b, u32 n);
u32 str_length(const char* text, u32 max);
/* The offset of the first `byte` in data[0, length), or `length`. */
u32 find_byte(const u8* data, u32 length, u8 byte);
/* Alike for a byte given in lower case: a letter is found in either case. */
u32 find_letter(const u8* data, u32 length, u8 letter);
/* The offset of the first four-byte signature `sig` (as le32 reads it)
 * that stands wholly in data[0, length), or `length`. Its third byte is
 * looked for: a control byte in every signature of the archive formats
 * searched for, which text, base64 and quoted-printable never hold, where
 * the letters in front of it stand in most lines of base64. */
u32 find_signature_in(const u8* data, u32 length, u32 sig);

u32 crc32_update(u32 crc, const u8* data, u32 length);

/* The current file as the output of one entry: emptied by entry_begin,
 * its CRC-32 and size counted. A format that carries no CRC-32 begins its
 * entries with entry_begin_without_crc: the CRC stays 0 and costs nothing.
 * A reader that writes no more of an entry than its header's size has it
 * cut there: `limit` (no limit after entry_begin), and writes refused from
 * then on with `capped` set, which is no failure. */
typedef struct {
  u32 crc;
  u32 size;
  int failed; /* a write was refused (write limit) or failed */
  int counts_crc;
  u32 limit;  /* the entry ends at this size */
  int capped; /* ... and has reached it: what followed was not written */
} EntryOut;
void entry_begin(EntryOut* out);
void entry_begin_without_crc(EntryOut* out);
int entry_write(EntryOut* out, const u8* data, u32 length);

/* Reads `count` bytes of the second file at `offset`; 0 when they are not
 * all there. */
static inline int read_at(u32 offset, void* buffer, u32 count) {
  return _P_Seek((i32)offset, 0) == offset && _P_Read(buffer, count) == count;
}

/* Whether the second file at `start` begins as a mail message or a MIME
 * part, as mail readers take one: lines that begin with a blank (folded
 * lines that continue no field) are passed over, however many; then "From "
 * or a header field, a name of printable characters but ":" of any length
 * and ":" (blanks before it allowed, the obsolete form RFC 5322 wants
 * receivers to accept). The mail-format module takes such a file apart, and the other
 * archivers leave it to it. Mail readers also take a first field without a
 * name (a line that begins with ":") and read the fields after it: with
 * `nameless` such a file is a message too. The mail-format module asks so;
 * the ZIP archiver does not, so that an archive behind a ":" stays its own
 * and a message reader's view of the file is checked only where no
 * archive is found. Reads through Page_C. */
int looks_like_message(u32 start, u32 length, int nameless);

/* Where the image of an executable at the start of the second file ends,
 * as the engine computes it to look for an archive behind it; 0 when the
 * file is none or the engine does not look there. */
u32 image_end(u32 length);

/* Where a program (ELF, or a PE behind its MZ header) at the start of the
 * second file ends, as archive readers that know programs take it: its
 * headers, sections, segments and symbol table; 0 when the file is none, or
 * when its headers point outside the file (it is no intact program then). */
u32 program_end(u32 length);

/* A TAR header's numeric field: octal digits between blanks, cut at a NUL
 * (empty is 0), or GNU's base-256 form. 0 when it is not a number that 32
 * bits hold. */
int tar_number(const u8* field, u32 size, u32* value);
/* Whether a 512-byte block is a TAR header: its checksum holds. */
int tar_checksum_ok(const u8* header);

/* Reads of the second file within [position, end). */
typedef struct {
  u32 position;
  u32 end;
} Source;
/* Reads up to `count` bytes (at most 32768); returns the count read. */
u32 source_read(Source* source, u8* buffer, u32 count);
/* Copies `length` stored bytes to the entry; 0 when the source ran short. */
int copy_stored(Source* source, u32 length, EntryOut* out);

/* The first byte that is not zero in [from, end), or end, in *found. Reads
 * through Page_C. 0 when the file could not be read: what stands there is
 * unknown, and must not pass for zeros. */
int first_nonzero(u32 from, u32 end, u32* found);

/* A read of the file failed: what stands there was not seen, which is no
 * damage of the file but leaves it not checked, in any reading. A bit of
 * an archiver's damage note. */
#define DAMAGE_UNREAD 2u

/* The bytes after an archive's end, from the first that is not zero: data
 * appended to it, another archive perhaps, which tools that find an archive
 * by its end (unzip) open. Handed over as one more entry, named
 * "(after the archive)", from an extra reading (RF_EXTRA_READING: the ZIP
 * archiver judges a ZIP there). 1 when an entry was written, 0 when there is none
 * (only zeros, or the entry filter skipped it), -1 when the output was
 * refused. A read of the file that fails adds DAMAGE_UNREAD to *damaged:
 * those bytes were not all seen (an entry cut so is still handed over). */
int entry_after_archive(u32 end, u32 length, u32* damaged);

/* Results of inflate. */
#define INFLATE_OK 0
#define INFLATE_DAMAGED 1 /* a bad code, distance or block, or the input ended */
#define INFLATE_WRITE 2   /* the output was refused */
/* Inflates a raw deflate stream from the source into the entry; on return
 * the source's position is just after the stream's last byte. */
int inflate(Source* source, EntryOut* out);

/* A 32-bit value at any address (i386 reads it unaligned). */
typedef u32 __attribute__((may_alias, aligned(1))) unaligned_u32;

/* Little-endian fields. */
static inline u32 le16(const u8* p) { return (u32)p[0] | (u32)p[1] << 8; }
static inline u32 le32(const u8* p) { return le16(p) | le16(p + 2) << 16; }

/* Copies a name into _Zip_Name (cut to fit). */
void set_entry_name(const char* name, u32 length);

#endif
