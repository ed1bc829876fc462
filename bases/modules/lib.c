/* Shared code of the bundled modules: memory helpers, CRC-32, entry output,
 * bounded reads of the archive and the test for a mail message. */
#include "lib.h"

/* Four bytes a step: each emulated instruction costs, so a copy moves
 * words. Forward, so memmove may use it when the target lies below. */
void* memcpy(void* dst, const void* src, u32 n) {
  u8* d = dst;
  const u8* s = src;
  for (; n >= 4; n -= 4, d += 4, s += 4) *(unaligned_u32*)d = *(const unaligned_u32*)s;
  while (n--) *d++ = *s++;
  return dst;
}

void* memset(void* dst, int value, u32 n) {
  u8* d = dst;
  const u32 word = (u8)value * 0x01010101u;
  for (; n >= 4; n -= 4, d += 4) *(unaligned_u32*)d = word;
  while (n--) *d++ = (u8)value;
  return dst;
}

void* memmove(void* dst, const void* src, u32 n) {
  u8* d = dst;
  const u8* s = src;
  if (d < s) return memcpy(dst, src, n);
  while (n--) d[n] = s[n];
  return dst;
}

int memcmp(const void* a, const void* b, u32 n) {
  const u8 *x = a, *y = b;
  for (; n; --n, ++x, ++y) {
    if (*x != *y) return *x < *y ? -1 : 1;
  }
  return 0;
}

u32 str_length(const char* text, u32 max) {
  u32 n = 0;
  while (n < max && text[n]) ++n;
  return n;
}

/* Whether one of the four words at data holds the byte (pattern: it in
 * every byte) once `mask` has dropped bits from every byte, tested
 * exactly: the lowest flagged byte of (v - 0x01010101) & ~v & 0x80808080
 * is the first zero byte of v. Its index, or 16. */
static inline __attribute__((always_inline)) u32 byte_in_words(const u8* data, u32 mask, u32 pattern) {
  for (u32 k = 0; k < 16; k += 4) {
    const u32 v = (*(const unaligned_u32*)(data + k) & mask) ^ pattern;
    const u32 zero = (v - 0x01010101u) & ~v & 0x80808080u;
    if (zero) return k + ((u32)__builtin_ctz(zero) >> 3);
  }
  return 16;
}

/* Whether the four words at data may hold the byte once `mask` has
 * dropped bits from every byte: a masked byte that is the byte, less one,
 * sets its top bit; so may a masked byte above 0x80, or a borrow. */
static inline __attribute__((always_inline)) int step_alarm(const u8* data, u32 mask, u32 pattern) {
  const unaligned_u32* w = (const unaligned_u32*)data;
  const u32 a = (w[0] & mask) ^ pattern, b = (w[1] & mask) ^ pattern, c = (w[2] & mask) ^ pattern,
            d = (w[3] & mask) ^ pattern;
  return (((a - 0x01010101u) | (b - 0x01010101u) | (c - 0x01010101u) | (d - 0x01010101u)) & 0x80808080u) != 0;
}

/* The first byte b in data[0, length) with (b & mask) == byte (mask: its
 * byte in every byte), or length. Sixteen bytes a step, as words: a word
 * whose masked bytes, less one each, set no top bit holds neither the byte
 * nor any masked byte above 0x80 (text never does), so text costs a load
 * and three or four operations a word. A step that may hold the byte
 * tests its words exactly (byte_in_words, the words loaded again rather
 * than kept: i386 has too few registers for four more values, and a spill
 * costs the loop a store and a load). Where that finds nothing the step
 * held bytes above 0x80 (a program, compressed data): for a byte below
 * 0x80 the rest is searched with every byte's top bit dropped too, which
 * raises an alarm only where the masked byte is the byte or the byte |
 * 0x80. */
static inline __attribute__((always_inline)) u32 find_masked(const u8* data, u32 length, u32 mask, u8 byte) {
  const u32 pattern = byte * 0x01010101u;
  u32 i = 0;
  for (; length - i >= 16; i += 16) {
    if (!step_alarm(data + i, mask, pattern)) continue;
    const u32 k = byte_in_words(data + i, mask, pattern);
    if (k < 16) return i + k;
    if (byte < 0x80) {
      i += 16;
      break;
    }
  }
  const u32 low = mask & 0x7f7f7f7fu;
  for (; byte < 0x80 && length - i >= 16; i += 16) {
    if (!step_alarm(data + i, low, pattern)) continue;
    const u32 k = byte_in_words(data + i, mask, pattern);
    if (k < 16) return i + k;
  }
  for (; i < length; ++i) {
    if ((data[i] & (u8)mask) == byte) return i;
  }
  return length;
}

u32 find_byte(const u8* data, u32 length, u8 byte) { return find_masked(data, length, 0xffffffffu, byte); }

u32 find_letter(const u8* data, u32 length, u8 letter) {
  if (letter < 'a' || letter > 'z') return find_byte(data, length, letter);
  /* With the case bit (0x20) dropped from every byte, only the letter in
   * either case is the upper-case letter. */
  return find_masked(data, length, 0xdfdfdfdfu, (u8)(letter - 32));
}

u32 find_signature_in(const u8* data, u32 length, u32 sig) {
  const u8 third = (u8)(sig >> 16);
  if (length < 4) return length;
  for (u32 i = 2 + find_byte(data + 2, length - 2, third); i + 1 < length;
       i += 1 + find_byte(data + i + 1, length - i - 1, third)) {
    if (le32(data + i - 2) == sig) return i - 2;
  }
  return length;
}

static const u32 crc_table[256] = {
    0x00000000u, 0x77073096u, 0xee0e612cu, 0x990951bau, 0x076dc419u, 0x706af48fu, 0xe963a535u, 0x9e6495a3u, 0x0edb8832u,
    0x79dcb8a4u, 0xe0d5e91eu, 0x97d2d988u, 0x09b64c2bu, 0x7eb17cbdu, 0xe7b82d07u, 0x90bf1d91u, 0x1db71064u, 0x6ab020f2u,
    0xf3b97148u, 0x84be41deu, 0x1adad47du, 0x6ddde4ebu, 0xf4d4b551u, 0x83d385c7u, 0x136c9856u, 0x646ba8c0u, 0xfd62f97au,
    0x8a65c9ecu, 0x14015c4fu, 0x63066cd9u, 0xfa0f3d63u, 0x8d080df5u, 0x3b6e20c8u, 0x4c69105eu, 0xd56041e4u, 0xa2677172u,
    0x3c03e4d1u, 0x4b04d447u, 0xd20d85fdu, 0xa50ab56bu, 0x35b5a8fau, 0x42b2986cu, 0xdbbbc9d6u, 0xacbcf940u, 0x32d86ce3u,
    0x45df5c75u, 0xdcd60dcfu, 0xabd13d59u, 0x26d930acu, 0x51de003au, 0xc8d75180u, 0xbfd06116u, 0x21b4f4b5u, 0x56b3c423u,
    0xcfba9599u, 0xb8bda50fu, 0x2802b89eu, 0x5f058808u, 0xc60cd9b2u, 0xb10be924u, 0x2f6f7c87u, 0x58684c11u, 0xc1611dabu,
    0xb6662d3du, 0x76dc4190u, 0x01db7106u, 0x98d220bcu, 0xefd5102au, 0x71b18589u, 0x06b6b51fu, 0x9fbfe4a5u, 0xe8b8d433u,
    0x7807c9a2u, 0x0f00f934u, 0x9609a88eu, 0xe10e9818u, 0x7f6a0dbbu, 0x086d3d2du, 0x91646c97u, 0xe6635c01u, 0x6b6b51f4u,
    0x1c6c6162u, 0x856530d8u, 0xf262004eu, 0x6c0695edu, 0x1b01a57bu, 0x8208f4c1u, 0xf50fc457u, 0x65b0d9c6u, 0x12b7e950u,
    0x8bbeb8eau, 0xfcb9887cu, 0x62dd1ddfu, 0x15da2d49u, 0x8cd37cf3u, 0xfbd44c65u, 0x4db26158u, 0x3ab551ceu, 0xa3bc0074u,
    0xd4bb30e2u, 0x4adfa541u, 0x3dd895d7u, 0xa4d1c46du, 0xd3d6f4fbu, 0x4369e96au, 0x346ed9fcu, 0xad678846u, 0xda60b8d0u,
    0x44042d73u, 0x33031de5u, 0xaa0a4c5fu, 0xdd0d7cc9u, 0x5005713cu, 0x270241aau, 0xbe0b1010u, 0xc90c2086u, 0x5768b525u,
    0x206f85b3u, 0xb966d409u, 0xce61e49fu, 0x5edef90eu, 0x29d9c998u, 0xb0d09822u, 0xc7d7a8b4u, 0x59b33d17u, 0x2eb40d81u,
    0xb7bd5c3bu, 0xc0ba6cadu, 0xedb88320u, 0x9abfb3b6u, 0x03b6e20cu, 0x74b1d29au, 0xead54739u, 0x9dd277afu, 0x04db2615u,
    0x73dc1683u, 0xe3630b12u, 0x94643b84u, 0x0d6d6a3eu, 0x7a6a5aa8u, 0xe40ecf0bu, 0x9309ff9du, 0x0a00ae27u, 0x7d079eb1u,
    0xf00f9344u, 0x8708a3d2u, 0x1e01f268u, 0x6906c2feu, 0xf762575du, 0x806567cbu, 0x196c3671u, 0x6e6b06e7u, 0xfed41b76u,
    0x89d32be0u, 0x10da7a5au, 0x67dd4accu, 0xf9b9df6fu, 0x8ebeeff9u, 0x17b7be43u, 0x60b08ed5u, 0xd6d6a3e8u, 0xa1d1937eu,
    0x38d8c2c4u, 0x4fdff252u, 0xd1bb67f1u, 0xa6bc5767u, 0x3fb506ddu, 0x48b2364bu, 0xd80d2bdau, 0xaf0a1b4cu, 0x36034af6u,
    0x41047a60u, 0xdf60efc3u, 0xa867df55u, 0x316e8eefu, 0x4669be79u, 0xcb61b38cu, 0xbc66831au, 0x256fd2a0u, 0x5268e236u,
    0xcc0c7795u, 0xbb0b4703u, 0x220216b9u, 0x5505262fu, 0xc5ba3bbeu, 0xb2bd0b28u, 0x2bb45a92u, 0x5cb36a04u, 0xc2d7ffa7u,
    0xb5d0cf31u, 0x2cd99e8bu, 0x5bdeae1du, 0x9b64c2b0u, 0xec63f226u, 0x756aa39cu, 0x026d930au, 0x9c0906a9u, 0xeb0e363fu,
    0x72076785u, 0x05005713u, 0x95bf4a82u, 0xe2b87a14u, 0x7bb12baeu, 0x0cb61b38u, 0x92d28e9bu, 0xe5d5be0du, 0x7cdcefb7u,
    0x0bdbdf21u, 0x86d3d2d4u, 0xf1d4e242u, 0x68ddb3f8u, 0x1fda836eu, 0x81be16cdu, 0xf6b9265bu, 0x6fb077e1u, 0x18b74777u,
    0x88085ae6u, 0xff0f6a70u, 0x66063bcau, 0x11010b5cu, 0x8f659effu, 0xf862ae69u, 0x616bffd3u, 0x166ccf45u, 0xa00ae278u,
    0xd70dd2eeu, 0x4e048354u, 0x3903b3c2u, 0xa7672661u, 0xd06016f7u, 0x4969474du, 0x3e6e77dbu, 0xaed16a4au, 0xd9d65adcu,
    0x40df0b66u, 0x37d83bf0u, 0xa9bcae53u, 0xdebb9ec5u, 0x47b2cf7fu, 0x30b5ffe9u, 0xbdbdf21cu, 0xcabac28au, 0x53b39330u,
    0x24b4a3a6u, 0xbad03605u, 0xcdd70693u, 0x54de5729u, 0x23d967bfu, 0xb3667a2eu, 0xc4614ab8u, 0x5d681b02u, 0x2a6f2b94u,
    0xb40bbe37u, 0xc30c8ea1u, 0x5a05df1bu, 0x2d02ef8du,
};

/* Slicing by eight: slices[k][b] is the CRC of byte b followed by k + 1
 * zero bytes. Eight bytes take eight lookups and one loop pass, about half
 * the emulated instructions of the byte-wise loop. Built at the first use. */
static u32 slices[7][256] = {{0}};
static int slices_built = 0;

static void build_slices(void) {
  for (u32 b = 0; b < 256; ++b) {
    u32 value = crc_table[b];
    for (u32 k = 0; k < 7; ++k) {
      value = (value >> 8) ^ crc_table[value & 0xff];
      slices[k][b] = value;
    }
  }
  slices_built = 1;
}

u32 crc32_update(u32 crc, const u8* data, u32 length) {
  crc = ~crc;
  if (!slices_built) build_slices();
  while (length >= 8) {
    const u32 low = crc ^ *(const unaligned_u32*)data;
    const u32 high = *(const unaligned_u32*)(data + 4);
    crc = slices[6][low & 0xff] ^ slices[5][(low >> 8) & 0xff] ^ slices[4][(low >> 16) & 0xff] ^ slices[3][low >> 24] ^
          slices[2][high & 0xff] ^ slices[1][(high >> 8) & 0xff] ^ slices[0][(high >> 16) & 0xff] ^
          crc_table[high >> 24];
    data += 8;
    length -= 8;
  }
  while (length--) crc = crc_table[(crc ^ *data++) & 0xff] ^ (crc >> 8);
  return ~crc;
}

void entry_begin(EntryOut* out) {
  out->crc = 0;
  out->size = 0;
  out->failed = 0;
  out->counts_crc = 1;
  out->limit = 0xffffffffu;
  out->capped = 0;
  _Seek(0);
  _Ch_Size(0);
}

void entry_begin_without_crc(EntryOut* out) {
  entry_begin(out);
  out->counts_crc = 0;
}

int entry_write(EntryOut* out, const u8* data, u32 length) {
  if (out->failed || out->capped) return 0;
  if (length > out->limit - out->size) {
    length = out->limit - out->size;
    out->capped = 1;
  }
  if (length == 0) return !out->capped;
  if (_Write(data, length) != length) {
    out->failed = 1;
    return 0;
  }
  if (out->counts_crc) out->crc = crc32_update(out->crc, data, length);
  out->size += length;
  return !out->capped;
}

u32 source_read(Source* source, u8* buffer, u32 count) {
  if (source->position >= source->end) return 0;
  if (count > source->end - source->position) count = source->end - source->position;
  if (count > 32768) count = 32768;
  if (_P_Seek((i32)source->position, 0) != source->position) return 0;
  const u32 got = _P_Read(buffer, count);
  if (got > count) return 0;
  source->position += got;
  return got;
}

int copy_stored(Source* source, u32 length, EntryOut* out) {
  while (length) {
    const u32 got = source_read(source, Page_C, length < 32768 ? length : 32768);
    if (got == 0) return 0;
    if (!entry_write(out, Page_C, got)) return 0;
    length -= got;
  }
  return 1;
}

int first_nonzero(u32 from, u32 end, u32* found) {
  while (from < end) {
    const u32 n = end - from < sizeof Page_C ? end - from : sizeof Page_C;
    if (!read_at(from, Page_C, n)) return 0;
    u32 i = 0;
    while (i + 4 <= n && *(const unaligned_u32*)(Page_C + i) == 0) i += 4;
    while (i < n && Page_C[i] == 0) ++i;
    if (i < n) {
      *found = from + i;
      return 1;
    }
    from += n;
  }
  *found = end;
  return 1;
}

int entry_after_archive(u32 end, u32 length, u32* damaged) {
  u32 from;
  if (!first_nonzero(end, length, &from)) {
    *damaged |= DAMAGE_UNREAD;
    return 0;
  }
  if (from >= length) return 0;
  static const char name[] = "(after the archive)";
  set_entry_name(name, sizeof name - 1);
  if (!_CheckExt()) return 0;
  EntryOut out;
  entry_begin_without_crc(&out);
  Source source = {from, length};
  RFlags |= RF_EXTRA_READING;
  if (copy_stored(&source, length - from, &out)) return 1;
  if (out.failed) return -1;
  *damaged |= DAMAGE_UNREAD;
  return 1;
}

void set_entry_name(const char* name, u32 length) {
  if (length > sizeof Zip_Name - 1) length = sizeof Zip_Name - 1;
  memcpy(Zip_Name, name, length);
  Zip_Name[length] = 0;
}

static int is_name_byte(u8 c) { return c > ' ' && c < 127 && c != ':'; }

#define NOT_SEARCHED 0xffffffffu

int looks_like_message(u32 start, u32 length, int nameless) {
  u32 name = 0;        /* bytes of the first field's name so far */
  int from_prefix = 1; /* ... and they begin "From" */
  int folded = 0;      /* inside a line that begins with a blank */
  int after_cr = 0;    /* a folded line ended with a CR, perhaps of CR LF */
  int after_name = 0;  /* blanks after the name: only more of them or ":" may follow */
  u32 n;
  for (u32 at = start; at < length; at += n) {
    n = length - at < sizeof Page_C ? length - at : sizeof Page_C;
    if (!read_at(at, Page_C, n)) return 0;
    /* The next CR and LF of the block, searched once each when a folded
     * line needs them: a file of short folded lines costs no more. */
    u32 cr = NOT_SEARCHED, lf = NOT_SEARCHED;
    for (u32 i = 0; i < n;) {
      if (folded) {
        if (cr == NOT_SEARCHED || cr < i) cr = i + find_byte(Page_C + i, n - i, '\r');
        if (lf == NOT_SEARCHED || lf < i) lf = i + find_byte(Page_C + i, n - i, '\n');
        const u32 end = cr < lf ? cr : lf;
        if (end == n) break;
        folded = 0;
        after_cr = Page_C[end] == '\r';
        i = end + 1;
        continue;
      }
      const u8 c = Page_C[i++];
      if (after_cr) {
        after_cr = 0;
        if (c == '\n') continue;
      }
      if (after_name) {
        if (c != ' ' && c != '\t') return c == ':';
      } else if (name == 0 && (c == ' ' || c == '\t')) {
        folded = 1;
      } else if (c == ' ' && name == 4 && from_prefix) {
        return 1;
      } else if (name > 0 && (c == ' ' || c == '\t')) {
        after_name = 1;
      } else if (is_name_byte(c)) {
        from_prefix &= name < 4 && c == (u8) "From"[name];
        ++name;
      } else {
        return c == ':' && (name > 0 || nameless);
      }
    }
  }
  return 0;
}

u32 image_end(u32 length) {
  u8 header[6];
  if (!read_at(0, header, sizeof header) ||
      !((header[0] == 'M' && header[1] == 'Z') || (header[0] == 'Z' && header[1] == 'M'))) {
    return 0;
  }
  const u32 pages = le16(header + 4), last = le16(header + 2);
  const u32 end = pages * 512 - (last != 0 ? 512 : 0) + last % 512;
  return end < length ? end : 0;
}

/* ---- TAR headers ---- */

#define TAR_BLOCK 512u
#define TAR_AT_CHECKSUM 148u

static int tar_blank(u8 c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

/* A numeric field: octal digits between blanks, cut at a NUL (empty is 0),
 * or GNU's base-256 form. 0 when it is not a number this archiver can hold. */
int tar_number(const u8* field, u32 size, u32* value) {
  *value = 0;
  if (field[0] == 0x80) {
    for (u32 i = 1; i < size; ++i) {
      if (*value > 0xffffffu) return 0;
      *value = *value << 8 | field[i];
    }
    return 1;
  }
  u32 i = 0;
  while (i < size && tar_blank(field[i])) ++i;
  while (i < size && field[i] >= '0' && field[i] <= '7') {
    if (*value > 0x1fffffffu) return 0;
    *value = *value << 3 | (u32)(field[i++] - '0');
  }
  while (i < size && tar_blank(field[i])) ++i;
  return i == size || field[i] == 0;
}

/* The header's checksum: the sum of its bytes with the checksum field as
 * blanks, as unsigned or (old tar programs) as signed bytes. */
int tar_checksum_ok(const u8* header) {
  u32 stored;
  if (!tar_number(header + TAR_AT_CHECKSUM, 8, &stored)) return 0;
  u32 sum = 8 * ' ';
  i32 signed_sum = 8 * ' ';
  for (u32 i = 0; i < TAR_BLOCK; ++i) {
    if (i >= TAR_AT_CHECKSUM && i < TAR_AT_CHECKSUM + 8) continue;
    sum += header[i];
    signed_sum += (i32)(signed char)header[i];
  }
  return stored == sum || stored == (u32)signed_sum;
}
