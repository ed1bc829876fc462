/* The TAR archiver: ustar, GNU and pax archives, read as Python's tarfile
 * reads them. Every header's checksum is verified. Regular files (and
 * entries of types it does not know, which tar programs extract as files)
 * are entries, stored as they are; GNU long names, ustar name prefixes and
 * pax "path" name them. Pax records of any number and size are read: a
 * global header's "size" sizes every entry after it, an extended header's
 * (the first of several in a row) the next one; GNU sparse files of format
 * 1.0 have their map skipped, and every sparse file is handed over as its
 * stored data, without the holes. That is the file a reader writes only
 * while the map puts the stored pieces in their order: a map (old GNU, pax
 * 0.0, 0.1 or 1.0) whose pieces go back or overlap, which a reader writes
 * over each other (bsdtar puts a later piece at the file's start), marks
 * the archive corrupted. Links, folders and devices have no data.
 * A header that fails its checksum, a size that is not a number, data cut
 * short, a long name or link name (GNU 'L' or 'K', which unar extracts as a
 * file when no header follows) or pax records that no header follows, and a
 * read of the file that fails mark the archive corrupted; the end of the
 * file at a header ends it. An entry whose pax size differs from its
 * header's is read both ways: as pax readers size it, and as readers that
 * go by the header do, with the headers where they read on. A file whose
 * first block is no header but which holds one further on, on a block
 * boundary, is no TAR, but Python's tarfile with ignore_zeros passes over
 * what is no header: it is read from that header on. Zero blocks end the
 * archive for most readers, but GNU tar -i and Python's tarfile with
 * ignore_zeros read on behind them, and the latter also over blocks that
 * are no header: so zero blocks are passed over, and after the first the
 * headers that stand anywhere behind them (on block boundaries) are read as
 * well. These are extra readings (see archive_state.h): what they find is
 * checked, and their damage is no verdict. What follows the end, unless
 * zeros or headers, is one more entry (another archive appended, a ZIP
 * that unzip finds there), handed over once. The bytes readers pass over
 * are checked as data too, each run an entry "(bytes readers skip)" where
 * it holds more than zeros: a member's padding, a long name's block past
 * the name, pax records' block past the records, a sparse map's padding and
 * extension blocks, and a header's fields past the text readers take of
 * them (a header so handed over whole). A ZIP that unzip and Python's
 * zipfile find there by its end record is taken apart besides by the ZIP
 * archiver, which reads the whole file too. */
#include "archive_state.h"

#define TAR_MAGIC 0x31524154u /* "TAR1" */
#define BLOCK 512u
#define NAME_SIZE 100u
#define PREFIX_SIZE 155u

/* Header fields. */
#define AT_SIZE 124u
#define AT_TYPE 156u
#define AT_MAGIC 257u
#define AT_PREFIX 345u
#define AT_LINK 157u
#define AT_UNAME 265u
#define AT_GNAME 297u
#define AT_SPARSE_MAP 386u      /* old GNU sparse: the header's map */
#define AT_SPARSE_EXTENDED 482u /* old GNU sparse: extension blocks follow */
#define AT_EXTENSION_EXTENDED 504u
#define SPARSE_IN_HEADER 4u     /* pieces in the header's map */
#define SPARSE_IN_EXTENSION 21u /* pieces in an extension block's, at its start */
#define SPARSE_PIECE 24u        /* an offset and a size, 12 octal bytes each */
#define AT_PAD 500u             /* ustar's unused tail */
#define USER_NAME_SIZE 32u

/* What of a pax record's start is looked at in one piece: the length, the
 * key and the values this archiver reads. */
#define PAX_LOOK 1024u

/* MODE_SEARCH: after the end, past what is no header, looking for one. */
enum { MODE_ENTRIES = 1, MODE_SEARCH = 2 };

/* Header kinds. */
enum { KIND_FILE, KIND_NO_DATA, KIND_LONG_NAME, KIND_LONG_LINK, KIND_GLOBAL, KIND_PAX, KIND_SPARSE };

typedef struct {
  ArchiveState archive;
  u32 global_size; /* "size" of the global headers so far, when global_sized */
  u32 global_sized;
  u32 ended;             /* a zero block was met: what is no header ends the entries */
  u32 after_handed;      /* what follows the end was handed over */
  u32 pad_from, pad_end; /* the padding of the entry handed over last, still to look at */
  u32 skip_checked;      /* skipped bytes of headers before this offset were looked at */
  /* An entry whose pax size differs from its header's, as readers that go
   * by the header take it: its data [second_from, + second_size), named by
   * the header at second_header; still to hand over when second_size. */
  u32 second_header, second_from, second_size;
  u32 header_chain; /* where such a reader reads its next header, still to walk; 0 for none */
} TarState;

/* A run of bytes readers skip, to hand over as an entry. */
typedef struct {
  u32 from, end;
} Skipped;

/* The pieces of a sparse map so far: each must begin at or after the end
 * of the one before, so that the stored data in its order is the file. */
typedef struct {
  u32 end;      /* where the last piece ends */
  u32 offset;   /* pax 0.0: the offset waiting for its size */
  int pending;  /* ... there is one */
  int disorder; /* a piece went back, overlapped, or was no number */
} SparseOrder;

/* Adds a piece at `offset` of `size` bytes. */
static void sparse_piece(SparseOrder* order, u32 offset, u32 size) {
  if (offset < order->end || size > 0xffffffffu - offset) order->disorder = 1;
  order->end = offset + size;
}

/* The pieces of an old GNU sparse map, `count` of them at `pieces` (in a
 * header or an extension block), up to the first empty one, as readers
 * take them: a piece of which either number is set counts. */
static void sparse_pieces(const u8* pieces, u32 count, SparseOrder* order) {
  for (u32 k = 0; k < count; ++k) {
    const u8* piece = pieces + k * SPARSE_PIECE;
    if (piece[0] == 0 && piece[12] == 0) continue;
    u32 offset, size;
    if (!tar_number(piece, 12, &offset) || !tar_number(piece + 12, 12, &size)) {
      order->disorder = 1;
      return;
    }
    sparse_piece(order, offset, size);
  }
}

/* What pax records say of the entry after them. */
typedef struct {
  u32 size;
  int sized;      /* a "size" record */
  int named;      /* "path" or "GNU.sparse.name" named it (in Zip_Name) */
  int bad_size;   /* a "size" that is no number: 0, as for Python's tarfile */
  int sparse_old; /* GNU sparse 0.0 or 0.1: its map stands in the records */
  int sparse_major_1, sparse_minor_0;
  SparseOrder map; /* the map of GNU sparse 0.0 or 0.1 */
} Pax;

static int is_blank(u8 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

/* A decimal number as Python's int() reads one: blanks around it, a "+",
 * "_" between digits. 0 when it is none, or does not fit 32 bits. */
static int decimal(const char* p, const char* end, u32* value) {
  while (p < end && is_blank((u8)*p)) ++p;
  while (end > p && is_blank((u8)end[-1])) --end;
  if (p < end && *p == '+') ++p;
  if (p == end || end[-1] < '0' || end[-1] > '9') return 0;
  *value = 0;
  for (int digit_before = 0; p < end; ++p) {
    if (*p == '_' && digit_before) {
      digit_before = 0;
      continue;
    }
    if (*p < '0' || *p > '9' || *value > 0x19999999u || (*value == 0x19999999u && *p > '5')) return 0;
    *value = *value * 10 + (u32)(*p - '0');
    digit_before = 1;
  }
  return 1;
}

static int zero_block(const u8* block) {
  for (u32 i = 0; i < BLOCK; ++i) {
    if (block[i]) return 0;
  }
  return 1;
}

static int kind_of(const u8* header) {
  const u8 type = header[AT_TYPE];
  const u32 n = str_length((const char*)header, NAME_SIZE);
  switch (type) {
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
      return KIND_NO_DATA;
    case 'L':
      return KIND_LONG_NAME;
    case 'K':
      return KIND_LONG_LINK;
    case 'g':
      return KIND_GLOBAL;
    case 'x':
    case 'X':
      return KIND_PAX;
    case 'S':
      return KIND_SPARSE;
    case 0:
      return n > 0 && header[n - 1] == '/' ? KIND_NO_DATA : KIND_FILE; /* an old folder */
    default:
      return KIND_FILE;
  }
}

/* The header's own name: the ustar prefix, "/", and the name field. */
static void header_name(const u8* header) {
  char name[PREFIX_SIZE + 1 + NAME_SIZE];
  u32 n = 0;
  if (memcmp(header + AT_MAGIC, "ustar", 6) == 0) {
    n = str_length((const char*)header + AT_PREFIX, PREFIX_SIZE);
    memcpy(name, header + AT_PREFIX, n);
    if (n) name[n++] = '/';
  }
  const u32 own = str_length((const char*)header, NAME_SIZE);
  memcpy(name + n, header, own);
  set_entry_name(name, n + own);
}

static int key_is(const char* key, u32 n, const char* name) {
  return str_length(name, 32) == n && memcmp(key, name, n) == 0;
}

/* The map of GNU sparse 0.1, "OFFSET,SIZE,OFFSET,SIZE...", into the
 * order; 0 when it is not such a list. */
static int sparse_list(const char* p, const char* end, SparseOrder* order) {
  if (p == end) return 1;
  for (const char* at = p; at <= end;) {
    const char* comma = at;
    while (comma < end && *comma != ',') ++comma;
    const char* size_at = comma + 1;
    const char* size_end = size_at;
    while (size_end < end && *size_end != ',') ++size_end;
    u32 offset, size;
    if (comma >= end || !decimal(at, comma, &offset) || !decimal(size_at, size_end, &size)) return 0;
    sparse_piece(order, offset, size);
    at = size_end + 1;
    if (size_end == end) break;
  }
  return 1;
}

/* One record's key and value (the value may be cut at the end of Page_C;
 * `cut` says so). */
static void pax_record(const char* key, u32 key_length, const char* value, u32 value_length, int cut, Pax* pax) {
  if (key_is(key, key_length, "size")) {
    u32 size;
    pax->sized = 1;
    pax->bad_size = cut || !decimal(value, value + value_length, &size);
    pax->size = pax->bad_size ? 0 : size;
  } else if (key_is(key, key_length, "path") || key_is(key, key_length, "GNU.sparse.name")) {
    if (!pax->named) set_entry_name(value, value_length);
    pax->named = 1;
  } else if (key_is(key, key_length, "GNU.sparse.major")) {
    pax->sparse_major_1 = value_length == 1 && value[0] == '1';
  } else if (key_is(key, key_length, "GNU.sparse.minor")) {
    pax->sparse_minor_0 = value_length == 1 && value[0] == '0';
  } else if (key_is(key, key_length, "GNU.sparse.map")) {
    pax->sparse_old = 1;
    pax->map.disorder |= cut || !sparse_list(value, value + value_length, &pax->map);
  } else if (key_is(key, key_length, "GNU.sparse.size")) {
    pax->sparse_old = 1;
  } else if (key_is(key, key_length, "GNU.sparse.offset")) {
    /* GNU sparse 0.0: an offset and a size record for each piece. */
    pax->map.disorder |= cut || pax->map.pending || !decimal(value, value + value_length, &pax->map.offset);
    pax->map.pending = 1;
  } else if (key_is(key, key_length, "GNU.sparse.numbytes")) {
    u32 size;
    pax->map.disorder |= cut || !pax->map.pending || !decimal(value, value + value_length, &size);
    if (!pax->map.disorder) sparse_piece(&pax->map, pax->map.offset, size);
    pax->map.pending = 0;
  }
}

/* The pax records "LENGTH KEY=VALUE\n" of an extended header's data at
 * [from, end), as Python's tarfile reads them: one after the other, each
 * LENGTH bytes long, the value up to the record's last byte; the first
 * that does not begin so ends them (where, in *records_end). They are read
 * a record at a time, so that none is missed however many and however
 * large they are. 0 when a record's length is 0 (Python's tarfile fails
 * the header). */
static int read_pax(u32 from, u32 end, Pax* pax, u32* records_end) {
  u32 window = from, window_length = 0; /* Page_C holds [window, window + window_length) */
  u32 at = from;
  for (; at < end;) {
    const u32 want = end - at < PAX_LOOK ? end - at : PAX_LOOK;
    if (at < window || at - window > window_length || window_length - (at - window) < want) {
      window = at;
      window_length = end - at < sizeof Page_C ? end - at : sizeof Page_C;
      if (!read_at(window, Page_C, window_length)) return 0;
    }
    const char *text = (const char*)Page_C + (at - window), *limit = (const char*)Page_C + window_length;
    const char* p = text;
    u32 length = 0;
    for (; p < limit && *p >= '0' && *p <= '9'; ++p)
      length = length > 0x19999998u ? 0xffffffffu : length * 10 + (u32)(*p - '0');
    if (p == text || p >= limit || *p != ' ') break;
    const char *key = p + 1, *equals = key;
    while (equals < limit && *equals != '=') ++equals;
    if (equals == key) break;
    if (length == 0) return 0;
    if (equals < limit) {
      /* The value ends before the record's last byte (its line end). */
      const char* value = equals + 1;
      const u32 record_left = (u32)(limit - text) < length ? (u32)(limit - text) : length;
      const char* value_end = text + record_left - (record_left == length ? 1 : 0);
      pax_record(key, (u32)(equals - key), value, value_end > value ? (u32)(value_end - value) : 0,
                 record_left < length, pax);
    } else if (window + window_length >= end) {
      break; /* no "=" before the end: no record */
    }
    /* A key longer than the window is none this archiver reads. */
    if (length > end - at) break;
    at += length;
  }
  *records_end = at;
  return 1;
}

/* The bytes a header's data takes, whole blocks; 0 when it passes the end. */
static int data_end(u32 data, u32 size, u32 length, u32* end) {
  if (size > length - data) return 0;
  const u32 padded = size + (BLOCK - 1 - (size + BLOCK - 1) % BLOCK);
  *end = padded > length - data ? length : data + padded;
  return 1;
}

/* The map in front of the data of a GNU sparse file of format 1.0: decimal
 * lines, a count and then an offset and a size for each part, padded to
 * whole blocks. Its size in *skip; 0 when it is no such map, or its parts
 * are out of their order. */
static int sparse_map(u32 from, u32 size, u32* skip, u32* used_bytes) {
  u32 numbers = 0, wanted = 1, value = 0, digits = 0, offset = 0;
  SparseOrder order = {0, 0, 0, 0};
  for (u32 at = 0; at < size;) {
    const u32 n = size - at < sizeof Page_C ? size - at : sizeof Page_C;
    if (!read_at(from + at, Page_C, n)) return 0;
    for (u32 i = 0; i < n; ++i) {
      const u8 c = Page_C[i];
      if (c >= '0' && c <= '9') {
        value = value > 0x19999998u ? 0xffffffffu : value * 10 + (c - '0');
        ++digits;
      } else if (c == '\n') {
        if (!digits) return 0;
        if (++numbers == 1) wanted = value > (0xfffffffeu - 1) / 2 ? 0xffffffffu : 1 + 2 * value;
        if (numbers > 1 && numbers % 2 == 0) offset = value;
        if (numbers > 1 && numbers % 2 == 1) sparse_piece(&order, offset, value);
        if (numbers == wanted) {
          const u32 used = at + i + 1;
          *used_bytes = used;
          *skip = used + (BLOCK - 1 - (used + BLOCK - 1) % BLOCK);
          return *skip <= size && !order.disorder;
        }
        value = digits = 0;
      } else {
        return 0;
      }
    }
    at += n;
  }
  return 0;
}

/* Where field[0, size) holds more than zeros behind the text a reader
 * takes of it (up to its first NUL): the offset of the first such byte,
 * or `size`. */
static u32 hidden_after_text(const u8* field, u32 size) {
  u32 i = find_byte(field, size, 0);
  while (i < size && field[i] == 0) ++i;
  return i;
}

/* The first byte of a header that readers pass over and that is not zero
 * (behind the names, in the unused tail; in a header of the old form, all
 * after the link name), or BLOCK. Never 0: what is handed over from there
 * is no header itself, and so no TAR that would hand the same bytes over
 * again. */
static u32 header_hidden_from(const u8* header) {
  static const struct {
    u32 at, size;
  } texts[] = {{0, NAME_SIZE}, {AT_LINK, NAME_SIZE}, {AT_UNAME, USER_NAME_SIZE}, {AT_GNAME, USER_NAME_SIZE}};
  const int ustar = memcmp(header + AT_MAGIC, "ustar", 5) == 0;
  for (u32 k = 0; k < sizeof texts / sizeof texts[0]; ++k) {
    if (!ustar && texts[k].at >= AT_MAGIC) break;
    const u32 i = hidden_after_text(header + texts[k].at, texts[k].size);
    if (i < texts[k].size) return texts[k].at + i;
  }
  if (!ustar) return AT_MAGIC + hidden_after_text(header + AT_MAGIC, BLOCK - AT_MAGIC);
  /* POSIX ustar: the name prefix; GNU's form keeps times and a sparse map
   * there, numbers its readers take whole. */
  if (header[AT_MAGIC + 5] == 0) {
    const u32 i = hidden_after_text(header + AT_PREFIX, PREFIX_SIZE);
    if (i < PREFIX_SIZE) return AT_PREFIX + i;
  }
  return AT_PAD + hidden_after_text(header + AT_PAD, BLOCK - AT_PAD);
}

/* Whether [from, end) holds more than zeros from `at` on; a read that
 * fails counts as more (what stands there was not seen). */
static int nonzero_from(u32 at, u32 end) {
  u32 found;
  return at < end && (!first_nonzero(at, end, &found) || found < end);
}

/* Whether a long name's block [from, end) holds more than zeros behind
 * the name (up to its first NUL, within `size`). */
static int long_name_hides_bytes(u32 from, u32 size, u32 end) {
  u32 at = from;
  while (at < from + size) {
    const u32 n = from + size - at < sizeof Page_C ? from + size - at : sizeof Page_C;
    if (!read_at(at, Page_C, n)) return 1;
    const u32 nul = find_byte(Page_C, n, 0);
    if (nul < n) return nonzero_from(at + nul, end);
    at += n;
  }
  return nonzero_from(from + size, end);
}

/* An entry whose pax or global size differs from the size its header
 * gives: readers that do not read pax records take the header's, and read
 * their next header where that size ends. Both readings are checked: the
 * entry as the header sizes it is handed over after the one the records
 * size, and the headers from where such a reader goes on are walked once
 * the archive has ended, as an extra reading (the first such place only). */
static void header_reading(TarState* state, u32 header, u32 data, u32 size, u32 length) {
  state->second_header = header;
  state->second_from = data;
  state->second_size = size < length - data ? size : length - data;
  u32 end;
  if (state->header_chain == 0 && !state->archive.extra && data_end(data, size, length, &end) &&
      end != state->archive.next) {
    state->header_chain = end;
  }
}

/* The next entry's data [*data, *data + *size): the headers before it (long
 * names, pax records, sparse extensions and maps) read and the state moved
 * past it. Sizes go as in Python's tarfile: the first extended header of a
 * row (with the global records under it) sizes the entry and where the
 * next header stands; a global size alone sizes the entry, and the next
 * header stands after the size its own header gives. A size that differs
 * from the header's marks the archive damaged. 0 at the end of the archive
 * or on damage. A header met for the first time whose bytes (with those of
 * its extension blocks or its data, unless they are an entry's) hold more
 * than readers take of them is handed over first instead, *skipped set:
 * the headers from where this call began are read again by the next. */
static int next_entry(TarState* state, u32 length, u32* data, u32* size, int* skipped) {
  ArchiveState* a = &state->archive;
  const u32 chain = a->next;
  u8 header[BLOCK];
  Pax entry = {0, 0, 0, 0, 0, 0, 0, {0, 0, 0, 0}};
  int extended = 0, sparse_10 = 0;
  int linked = 0; /* a long link name: owed a header as a long name is */
  *skipped = 0;
  for (;;) {
    const u32 at = a->next;
    /* Long names and pax records before it are owed a header. */
    const int owed = entry.named || extended || entry.sized || linked;
    if (length - at < BLOCK) {
      /* A header cut short; or none for what is owed one. */
      if ((length != at && !state->ended) || owed) a->damaged = 1;
      return 0;
    }
    if (!read_at(at, header, BLOCK)) {
      a->damaged |= DAMAGE_UNREAD;
      return 0;
    }
    if (zero_block(header)) {
      if (owed) {
        a->damaged = 1;
        return 0;
      }
      /* Passed over, with the zeros after it, in whole blocks. A read that
       * fails there is no end: what follows was never seen. */
      u32 nonzero;
      if (!first_nonzero(at + BLOCK, length, &nonzero)) {
        a->damaged |= DAMAGE_UNREAD;
        return 0;
      }
      const u32 zeros = nonzero - at;
      a->next = at + zeros - zeros % BLOCK;
      /* Readers end the archive here; the headers behind are read for
       * those that go on (GNU tar -i, Python's tarfile with ignore_zeros). */
      state->ended = 1;
      begin_extra(a);
      continue;
    }
    if (!tar_checksum_ok(header) && state->ended && !owed) return 0; /* what follows the end */
    u32 header_size;
    if (!tar_checksum_ok(header) || !tar_number(header + AT_SIZE, 12, &header_size)) {
      a->damaged = 1;
      return 0;
    }
    u32 from = at + BLOCK;
    const int kind = kind_of(header);
    if (kind == KIND_SPARSE) {
      SparseOrder order = {0, 0, 0, 0};
      sparse_pieces(header + AT_SPARSE_MAP, SPARSE_IN_HEADER, &order);
      /* Extension blocks of the sparse map, each saying whether another
       * follows; the stored data comes after them. */
      for (int more = header[AT_SPARSE_EXTENDED] != 0; more;) {
        u8 extension[BLOCK];
        if (length - from < BLOCK || !read_at(from, extension, BLOCK)) {
          a->damaged = 1;
          return 0;
        }
        sparse_pieces(extension, SPARSE_IN_EXTENSION, &order);
        more = extension[AT_EXTENSION_EXTENDED] != 0;
        from += BLOCK;
      }
      a->damaged |= order.disorder;
    }
    /* Each header is looked at once for bytes that readers skip. */
    const int fresh = at >= state->skip_checked;
    if (fresh) state->skip_checked = at + 1;
    /* Where the bytes readers skip begin that are to be handed over: in
     * the header, the extension blocks or (below) the data of a header that
     * is no entry; `at` for none. */
    u32 hidden = at;
    if (fresh) {
      const u32 in_header = header_hidden_from(header);
      if (in_header < BLOCK) {
        hidden = at + in_header;
      } else if (from > at + BLOCK) {
        hidden = at + BLOCK;
      }
    }
    if (hidden > at && kind == KIND_NO_DATA) {
      a->next = chain;
      *data = hidden;
      *size = from - hidden;
      *skipped = 1;
      return 1;
    }
    if (kind == KIND_NO_DATA) {
      /* The headers before it were its own. */
      const Pax none = {0, 0, 0, 0, 0, 0, 0, {0, 0, 0, 0}};
      a->next = from;
      entry = none;
      extended = sparse_10 = linked = 0;
      continue;
    }
    const int has_entry = kind == KIND_FILE || kind == KIND_SPARSE;
    u32 entry_size = header_size, step = header_size;
    if (has_entry && extended && entry.sized) {
      entry_size = step = entry.size;
    } else if (has_entry && !extended && state->global_sized) {
      entry_size = state->global_size;
    }
    if (extended && entry.bad_size) a->damaged = 1;
    u32 end;
    if (!data_end(from, step, length, &end) || entry_size > length - from) {
      a->damaged = 1;
      if (!has_entry) return 0;
      /* Cut: what is there is still handed over. */
      a->next = length;
      if (!entry.named) header_name(header);
      *data = from;
      *size = entry_size < length - from ? entry_size : length - from;
      return 1;
    }
    a->next = end;
    if (fresh && hidden == at && (kind == KIND_LONG_NAME || kind == KIND_LONG_LINK) &&
        long_name_hides_bytes(from, header_size, end)) {
      hidden = from;
    }
    linked |= kind == KIND_LONG_LINK;
    if (kind == KIND_LONG_NAME) {
      if (!entry.named) {
        const u32 n = header_size < sizeof Zip_Name - 1 ? header_size : sizeof Zip_Name - 1;
        if (!read_at(from, Zip_Name, n)) {
          a->damaged = 1;
          return 0;
        }
        Zip_Name[n] = 0;
        entry.named = 1;
      }
    } else if (kind == KIND_GLOBAL || kind == KIND_PAX) {
      Pax records = {0, 0, entry.named, 0, 0, 0, 0, {0, 0, 0, 0}};
      u32 records_end;
      if (!read_pax(from, end, &records, &records_end)) {
        a->damaged = 1;
        return 0;
      }
      if (fresh && hidden == at && nonzero_from(records_end, end)) hidden = from;
      entry.named = records.named;
      a->damaged |= records.map.disorder || records.map.pending;
      if (kind == KIND_GLOBAL) {
        if (records.sized) {
          state->global_size = records.size;
          state->global_sized = !records.bad_size;
          a->damaged |= records.bad_size;
        }
      } else {
        /* The first extended header of a row sizes the entry, the global
         * size under it; a later one only when neither did. */
        if (!extended && !records.sized && state->global_sized) {
          records.sized = 1;
          records.size = state->global_size;
        }
        if (!entry.sized && records.sized) {
          entry.sized = 1;
          entry.size = records.size;
          entry.bad_size = records.bad_size;
        }
        extended = 1;
        sparse_10 |= records.sparse_major_1 && records.sparse_minor_0 && !records.sparse_old;
      }
    } else if (has_entry) {
      if (!entry.named) header_name(header);
      *data = from;
      *size = entry_size;
      if (sparse_10) {
        u32 skip, used;
        if (sparse_map(from, entry_size, &skip, &used)) {
          *data = from + skip;
          *size = entry_size - skip;
          /* The map's padding: the header and the map go together. */
          if (fresh && hidden == at && nonzero_from(from + used, from + skip)) hidden = from;
        } else {
          a->damaged = 1; /* handed over with what stands in front */
        }
      }
      if (hidden == at) {
        if (entry_size != header_size) header_reading(state, at, from, header_size, length);
        return 1;
      }
      end = *data;
    }
    if (hidden > at) {
      a->next = chain;
      *data = hidden;
      *size = end - hidden;
      *skipped = 1;
      return 1;
    }
  }
}

static int find_header(u32 from, u32 length, u32* found);

static u32 check_format(void) {
  u8 header[BLOCK];
  /* The engine leaves the file where it looks for an archive. */
  const u32 start = _P_Seek(0, 1);
  const u32 length = _P_Seek(0, 2);
  /* Behind an executable's image the file is a program, not a TAR: what
   * stands there is an extra reading. */
  TarState state = {
      {TAR_MAGIC, MODE_ENTRIES, start, 0, 0, start != 0 ? EXTRA_AFTER_WHOLE : 0}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  if (start > length || length - start < BLOCK || !read_at(start, header, BLOCK)) return ARC_NOT_FORMAT;
  if (zero_block(header)) {
    /* Zero blocks in front: an archive that ends at once, for the readers
     * that go on behind it a TAR when a header follows them. */
    u32 nonzero;
    int read = first_nonzero(start + BLOCK, length, &nonzero);
    const u32 first = read ? nonzero - (nonzero - start) % BLOCK : length;
    if (read && length - first >= BLOCK) read = read_at(first, header, BLOCK);
    if (!read) {
      /* What stands behind the zeros could not be read: a TAR with nothing
       * left to read and damaged, so that the file does not pass as clean. */
      state.archive.next = length;
      state.archive.damaged = DAMAGE_UNREAD;
    } else if (length - first < BLOCK || !tar_checksum_ok(header)) {
      return ARC_NOT_FORMAT;
    } else {
      state.archive.next = first;
      state.ended = 1;
      begin_extra(&state.archive);
    }
  } else if (!tar_checksum_ok(header) && memcmp(header + AT_MAGIC, "ustar", 5) != 0) {
    /* A first header with the ustar magic but a wrong checksum is a
     * damaged TAR, reported so, rather than a file of no known format. A
     * first block that is no header in front of one further on is no TAR,
     * but Python's tarfile with ignore_zeros passes over it to that header:
     * the entries from there are an extra reading. A header's checksum
     * holds by chance in about one block of a million of any data. */
    u32 found;
    const int header_found = find_header(start + BLOCK, length, &found);
    if (header_found == 0) return ARC_NOT_FORMAT;
    /* Where an executable's image ends the engine looks for an archive
     * itself, and reads the same entries from there. */
    if (header_found > 0 && start == 0 && found == image_end(length)) return ARC_NOT_FORMAT;
    if (header_found > 0) {
      state.archive.next = found;
      begin_extra(&state.archive);
    } else {
      state.archive.next = length;
      state.archive.damaged = DAMAGE_UNREAD;
    }
  }
  return format_found(&state, sizeof state);
}

/* The next header on a block boundary in [from, length), for a reader
 * that passes over what is no header; 0 when there is none, -1 when the
 * file could not be read. */
static int find_header(u32 from, u32 length, u32* found) {
  while (length - from >= BLOCK) {
    u32 n = length - from < sizeof Page_C ? length - from : sizeof Page_C;
    n -= n % BLOCK;
    if (!read_at(from, Page_C, n)) return -1;
    for (u32 i = 0; i < n; i += BLOCK) {
      if (tar_checksum_ok(Page_C + i)) {
        *found = from + i;
        return 1;
      }
    }
    from += n;
  }
  return 0;
}

/* The entries have ended, at a->next: at damage the archive ends; the
 * headers where a reader that sizes entries by their headers reads on are
 * walked (an extra reading); after the end marker, what follows it (unless
 * zeros) is handed over once as one more entry, and the search for headers
 * behind it goes on (an extra reading). 1 when the entries go on at a
 * header. */
static int after_entries(TarState* state, u32 length, u32* answer) {
  ArchiveState* a = &state->archive;
  if (!a->damaged && state->header_chain != 0) {
    a->mode = MODE_ENTRIES;
    a->next = state->header_chain;
    begin_extra(a);
    state->header_chain = 0;
    return 1;
  }
  if (a->damaged || a->next >= length) {
    *answer = archive_end(a);
    return 0;
  }
  if (a->mode == MODE_ENTRIES) {
    a->mode = MODE_SEARCH;
    if (!state->after_handed) {
      state->after_handed = 1;
      const int handed = entry_after_archive(a->next, length, &a->damaged);
      if (handed < 0) {
        *answer = ARC_END; /* the write limit: the engine stops the scan */
        return 0;
      }
      if (handed > 0) {
        *answer = entry_handed(state, sizeof *state);
        return 0;
      }
      if (a->damaged) {
        *answer = archive_end(a);
        return 0;
      }
    }
  }
  /* Past the block that ended the entries. */
  u32 found;
  const int header = length - a->next < BLOCK ? 0 : find_header(a->next + BLOCK, length, &found);
  if (header <= 0) {
    if (header < 0) a->damaged |= DAMAGE_UNREAD;
    *answer = archive_end(a);
    return 0;
  }
  a->mode = MODE_ENTRIES;
  a->next = found;
  begin_extra(a);
  return 1;
}

u32 decode(void) {
  if (P_N == 0) return check_format();
  TarState state;
  if (!load_block(&state, sizeof state, TAR_MAGIC)) return ARC_END;
  const u32 length = _P_Seek(0, 2);
  static const char skipped_name[] = "(bytes readers skip)";
  for (;;) {
    u32 data, size;
    int skipped = 0, second = 0;
    if (state.pad_end > state.pad_from) {
      /* The padding of the entry before. */
      data = state.pad_from;
      size = state.pad_end - state.pad_from;
      state.pad_from = state.pad_end = 0;
      if (!nonzero_from(data, data + size)) continue;
      skipped = 1;
    } else if (state.second_size != 0) {
      /* The entry before as its header sizes it. */
      data = state.second_from;
      size = state.second_size;
      state.second_size = 0;
      second = 1;
      u8 header[BLOCK];
      if (!read_at(state.second_header, header, BLOCK)) {
        state.archive.damaged |= DAMAGE_UNREAD;
        continue;
      }
      header_name(header);
    } else if (state.archive.mode == MODE_SEARCH || !next_entry(&state, length, &data, &size, &skipped)) {
      u32 answer;
      if (after_entries(&state, length, &answer)) continue;
      return answer;
    } else if (!skipped) {
      state.pad_from = data + size;
      state.pad_end = state.archive.next > data + size ? state.archive.next : data + size;
    }
    if (skipped) set_entry_name(skipped_name, sizeof skipped_name - 1);
    if (!_CheckExt()) continue;
    /* TAR keeps no checksum of the data: no CRC-32 is counted. */
    EntryOut out;
    entry_begin_without_crc(&out);
    Source source = {data, data + size};
    if (!copy_stored(&source, size, &out)) {
      if (out.failed) return ARC_END; /* the write limit: the engine stops the scan */
      state.archive.damaged |= DAMAGE_UNREAD;
    }
    state.archive.count++;
    if (skipped || second || state.archive.extra) RFlags |= RF_EXTRA_READING;
    return entry_handed(&state, sizeof state);
  }
}
