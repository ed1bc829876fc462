/* The TAR archiver: ustar, GNU and pax archives, read as Python's tarfile
 * reads them. Every header's checksum is verified. Regular files (and
 * entries of types it does not know, which tar programs extract as files)
 * are entries, stored as they are; GNU long names, ustar name prefixes and
 * pax "path" name them, and a pax "size" gives their size. Links, folders
 * and devices have no data. A header that fails its checksum, a size that
 * is not a number, and data cut short mark the archive corrupted; a zero
 * block or the end of the file at a header ends it. */
#include "archive_state.h"

#define TAR_MAGIC 0x31524154u /* "TAR1" */
#define BLOCK 512u
#define NAME_SIZE 100u
#define PREFIX_SIZE 155u

/* Header fields. */
#define AT_SIZE 124u
#define AT_CHECKSUM 148u
#define AT_TYPE 156u
#define AT_MAGIC 257u
#define AT_PREFIX 345u
#define AT_SPARSE_EXTENDED 482u /* old GNU sparse: extension blocks follow */
#define AT_EXTENSION_EXTENDED 504u

enum { MODE_ENTRIES = 1 };

/* Header kinds. */
enum { KIND_FILE, KIND_NO_DATA, KIND_LONG_NAME, KIND_META, KIND_PAX, KIND_SPARSE };

static int read_at(u32 offset, void *buffer, u32 count) {
  return _P_Seek((i32)offset, 0) == offset && _P_Read(buffer, count) == count;
}

static int is_blank(u8 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

/* A numeric field: octal digits between blanks, cut at a NUL (empty is 0),
 * or GNU's base-256 form. 0 when it is not a number this archiver can hold. */
static int number(const u8 *field, u32 size, u32 *value) {
  *value = 0;
  if (field[0] == 0x80) {
    for (u32 i = 1; i < size; ++i) {
      if (*value > 0xffffffu) return 0;
      *value = *value << 8 | field[i];
    }
    return 1;
  }
  u32 i = 0;
  while (i < size && is_blank(field[i])) ++i;
  while (i < size && field[i] >= '0' && field[i] <= '7') {
    if (*value > 0x1fffffffu) return 0;
    *value = *value << 3 | (u32)(field[i++] - '0');
  }
  while (i < size && is_blank(field[i])) ++i;
  return i == size || field[i] == 0;
}

/* The header's checksum: the sum of its bytes with the checksum field as
 * blanks, as unsigned or (old tar programs) as signed bytes. */
static int checksum_ok(const u8 *header) {
  u32 stored;
  if (!number(header + AT_CHECKSUM, 8, &stored)) return 0;
  u32 sum = 8 * ' ';
  i32 signed_sum = 8 * ' ';
  for (u32 i = 0; i < BLOCK; ++i) {
    if (i >= AT_CHECKSUM && i < AT_CHECKSUM + 8) continue;
    sum += header[i];
    signed_sum += (i32)(signed char)header[i];
  }
  return stored == sum || stored == (u32)signed_sum;
}

static int zero_block(const u8 *block) {
  for (u32 i = 0; i < BLOCK; ++i) {
    if (block[i]) return 0;
  }
  return 1;
}

static int kind_of(const u8 *header) {
  const u8 type = header[AT_TYPE];
  const u32 n = str_length((const char *)header, NAME_SIZE);
  switch (type) {
    case '1': case '2': case '3': case '4': case '5': case '6': return KIND_NO_DATA;
    case 'L': return KIND_LONG_NAME;
    case 'K': case 'g': return KIND_META;
    case 'x': case 'X': return KIND_PAX;
    case 'S': return KIND_SPARSE;
    case 0: return n > 0 && header[n - 1] == '/' ? KIND_NO_DATA : KIND_FILE; /* an old folder */
    default: return KIND_FILE;
  }
}

/* The header's own name: the ustar prefix, "/", and the name field. */
static void header_name(const u8 *header) {
  char name[PREFIX_SIZE + 1 + NAME_SIZE];
  u32 n = 0;
  if (memcmp(header + AT_MAGIC, "ustar", 6) == 0) {
    n = str_length((const char *)header + AT_PREFIX, PREFIX_SIZE);
    memcpy(name, header + AT_PREFIX, n);
    if (n) name[n++] = '/';
  }
  const u32 own = str_length((const char *)header, NAME_SIZE);
  memcpy(name + n, header, own);
  set_entry_name(name, n + own);
}

/* A decimal number of a pax record; its end in *end. */
static u32 decimal(const char *p, const char *limit, const char **end) {
  u32 value = 0;
  while (p < limit && *p >= '0' && *p <= '9' && value <= 0x19999998u) value = value * 10 + (u32)(*p++ - '0');
  *end = p;
  return value;
}

/* The pax records "LENGTH KEY=VALUE\n" of an extended header (at most the
 * size of _Page_C of it): "path" names the next entry, "size" sizes it. */
static int read_pax(u32 offset, u32 size, int *named, u32 *pax_size, int *sized) {
  const u32 n = size < sizeof Page_C ? size : sizeof Page_C;
  if (!read_at(offset, Page_C, n)) return 0;
  const char *text = (const char *)Page_C, *limit = text + n;
  while (text < limit) {
    const char *p;
    const u32 length = decimal(text, limit, &p);
    if (length == 0 || p >= limit || *p != ' ' || length > (u32)(limit - text)) break;
    const char *key = p + 1, *record_end = text + length;
    const char *equals = key;
    while (equals < record_end && *equals != '=') ++equals;
    if (equals < record_end && record_end[-1] == '\n') {
      const char *value = equals + 1;
      const u32 value_length = (u32)(record_end - 1 - value);
      if (equals - key == 4 && memcmp(key, "path", 4) == 0) {
        set_entry_name(value, value_length);
        *named = 1;
      } else if (equals - key == 4 && memcmp(key, "size", 4) == 0) {
        const char *digits_end;
        const u32 value_size = decimal(value, record_end - 1, &digits_end);
        if (digits_end != record_end - 1) return 0;
        *pax_size = value_size;
        *sized = 1;
      }
    }
    text = record_end;
  }
  return 1;
}

/* The bytes a header's data takes, whole blocks; 0 when it passes the end. */
static int data_end(u32 data, u32 size, u32 length, u32 *end) {
  if (size > length - data) return 0;
  const u32 padded = size + (BLOCK - 1 - (size + BLOCK - 1) % BLOCK);
  *end = padded > length - data ? length : data + padded;
  return 1;
}

/* The next entry's data [*data, *data + *size): the headers before it (long
 * names, pax records, sparse extensions) read and the state moved past it.
 * 0 at the end of the archive or on damage. */
static int next_entry(ArchiveState *state, u32 length, u32 *data, u32 *size) {
  u8 header[BLOCK];
  int named = 0, sized = 0;
  u32 pax_size = 0;
  for (;;) {
    const u32 at = state->next;
    if (length - at < BLOCK) {
      if (length != at) state->damaged = 1; /* a header cut short */
      return 0;
    }
    if (!read_at(at, header, BLOCK)) {
      state->damaged = 1;
      return 0;
    }
    if (zero_block(header)) return 0;
    u32 header_size;
    if (!checksum_ok(header) || !number(header + AT_SIZE, 12, &header_size)) {
      state->damaged = 1;
      return 0;
    }
    u32 from = at + BLOCK;
    const int kind = kind_of(header);
    if (kind == KIND_SPARSE && header[AT_SPARSE_EXTENDED]) {
      /* Extension blocks of the sparse map, each saying whether another
       * follows; the stored data comes after them. */
      u8 extension[BLOCK];
      do {
        if (length - from < BLOCK || !read_at(from, extension, BLOCK)) {
          state->damaged = 1;
          return 0;
        }
        from += BLOCK;
      } while (extension[AT_EXTENSION_EXTENDED]);
    }
    if (kind == KIND_NO_DATA) {
      state->next = from;
      named = sized = 0;
      continue;
    }
    const u32 entry_size = kind == KIND_FILE && sized ? pax_size : header_size;
    u32 end;
    if (!data_end(from, entry_size, length, &end)) {
      if (kind == KIND_FILE || kind == KIND_SPARSE) {
        /* Cut: what is there is still handed over. */
        state->damaged = 1;
        state->next = length;
        if (!named) header_name(header);
        *data = from;
        *size = length - from;
        return 1;
      }
      state->damaged = 1;
      return 0;
    }
    state->next = end;
    if (kind == KIND_LONG_NAME) {
      const u32 n = entry_size < sizeof Zip_Name - 1 ? entry_size : sizeof Zip_Name - 1;
      if (!read_at(from, Zip_Name, n)) {
        state->damaged = 1;
        return 0;
      }
      Zip_Name[n] = 0;
      named = 1;
    } else if (kind == KIND_PAX) {
      if (!read_pax(from, entry_size, &named, &pax_size, &sized)) {
        state->damaged = 1;
        return 0;
      }
    } else if (kind == KIND_FILE || kind == KIND_SPARSE) {
      if (!named) header_name(header);
      *data = from;
      *size = entry_size;
      return 1;
    }
  }
}

static u32 check_format(void) {
  u8 header[BLOCK];
  /* The engine leaves the file where it looks for an archive. */
  const u32 start = _P_Seek(0, 1);
  const u32 length = _P_Seek(0, 2);
  ArchiveState state = {TAR_MAGIC, MODE_ENTRIES, start, 0, 0};
  if (start > length || length - start < BLOCK || !read_at(start, header, BLOCK)) return ARC_NOT_FORMAT;
  /* A first header with the ustar magic but a wrong checksum is a damaged
   * TAR, reported so, rather than a file of no known format. */
  if (zero_block(header) || (!checksum_ok(header) && memcmp(header + AT_MAGIC, "ustar", 5) != 0)) {
    return ARC_NOT_FORMAT;
  }
  return state_save(&state) ? ARC_IS_FORMAT : ARC_NOT_FORMAT;
}

u32 decode(void) {
  if (P_N == 0) return check_format();
  ArchiveState state;
  if (!state_load(&state, TAR_MAGIC)) return ARC_END;
  const u32 length = _P_Seek(0, 2);
  for (;;) {
    u32 data, size;
    if (!next_entry(&state, length, &data, &size)) return archive_end(&state);
    if (!_CheckExt()) continue;
    EntryOut out;
    entry_begin(&out);
    Source source = {data, data + size};
    if (!copy_stored(&source, size, &out)) {
      if (out.failed) return ARC_END; /* the write limit: the engine stops the scan */
      state.damaged = 1;
    }
    state.count++;
    if (!state_save(&state)) {
      RFlags |= RF_CORRUPTED;
      return ARC_FAILED;
    }
    return ARC_ENTRY;
  }
}
