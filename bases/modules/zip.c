/* The ZIP archiver. A ZIP is found by its end record, searched from the end
 * of the file as unzip does, wherever the archive starts: after an
 * executable stub (self-extracting archives), a spanning marker or other
 * bytes in front, all of which shift its offsets by the same amount. Its
 * entries then come from the central directory (sizes and offsets from
 * there); without a sound end record the local headers are walked from the
 * start (a cut or damaged archive), where entries with data descriptors end
 * where their deflate stream ends. Stored and deflated entries are
 * extracted and checked against their CRC-32; entries that both their
 * headers say are encrypted are reported protected; a damaged entry is
 * still handed over as far as it was decoded, and the archive is then
 * reported corrupted. So is an archive whose central directory does not
 * hold the entries its end record counts, or whose local headers disagree
 * with it; and one with a local header the directory does not describe
 * between its start and its directory (in front of the first entry, between
 * two, behind the last, in a deflated entry behind the end of its stream,
 * or in a stored entry of unknown size behind a data descriptor signature
 * in it): 7-Zip and the readers that stream an archive by its local
 * headers extract such an entry, unzip does not. An entry of another method
 * (bzip2, LZMA, Deflate64 ...) is not checked, and the archive is reported
 * as holding one; a piece of a split archive (the first, which begins with
 * the split marker and has no end record, or the last, whose end record
 * names a disk other than the first) has its entries here checked and is
 * reported as a piece. */
#include "archive_state.h"

#define ZIP_MAGIC 0x5a495031u /* "1PIZ" */
#define SIG_LOCAL 0x04034b50u
#define SIG_CENTRAL 0x02014b50u
#define SIG_END 0x06054b50u
#define SIG_DESCRIPTOR 0x08074b50u   /* also the marker in front of a spanned archive */
#define SIG_SPANNED_ONCE 0x30304b50u /* "PK00": a spanned archive that fit on one disk */
#define SIG_DIGITAL_SIGNATURE 0x05054b50u
#define SIG_END64 0x06064b50u
#define SIG_END64_LOCATOR 0x07064b50u

#define LOCAL_SIZE 30u
#define CENTRAL_SIZE 46u
#define END_SIZE 22u
#define END64_SIZE 56u
#define LOCATOR_SIZE 20u
#define MAX_COMMENT 65535u
#define COUNT_UNKNOWN 0xffffffffu /* the end record leaves the count to a ZIP64 record we did not read */

#define FLAG_ENCRYPTED 0x1u
#define FLAG_DESCRIPTOR 0x8u
#define METHOD_STORED 0u
#define METHOD_DEFLATED 8u

enum { MODE_CENTRAL = 1, MODE_LOCAL = 2 };

typedef struct {
  ArchiveState archive; /* next: the next header; count: central records read */
  u32 shift;            /* what the bytes in front of the archive add to its offsets */
  u32 expected;         /* the entries the end record counts, or COUNT_UNKNOWN */
  u32 local_end;        /* the local walk ends here; or length */
  u32 directory;        /* the central directory it goes on with; 0 for none */
  u32 piece;            /* a piece of a split archive, not a whole one */
  u32 disk;             /* the number of the piece that holds the end record */
  u32 unsupported;      /* an entry of a method this archiver does not unpack */
  u32 covered;          /* the described entries cover up to here; no local header stands before it */
  u32 central;          /* where the central directory begins */
} ZipState;

typedef struct {
  u32 flags, method, crc, packed, size;
  u32 data; /* offset of the entry's data */
  u32 disk; /* the piece of a split archive that holds it */
  int sizes_known;
  int zip64; /* its data descriptor has 8-byte sizes */
} Entry;

#define EXTRA_ZIP64 0x0001u
#define EXTRA_READ 1024u     /* of an extra field; a ZIP64 record further on is not looked for */
#define DEFERRED 0xffffffffu /* a field whose value stands in the ZIP64 extra record */

static u32 archive_length(void) { return _P_Seek(0, 2); }

static u32 sig_at(u32 offset, u32 length) {
  u8 sig[4];
  return offset <= length && length - offset >= 4 && read_at(offset, sig, 4) ? le32(sig) : 0;
}

/* Where the signature `sig` first stands wholly inside [from, to), or
 * `to`. Reads through Page_C. A read that fails finds one at `from`: what
 * stands there was not seen. */
static u32 find_signature(u32 from, u32 to, u32 sig) {
  while (from < to && to - from >= 4) {
    const u32 n = to - from < sizeof Page_C ? to - from : sizeof Page_C;
    if (!read_at(from, Page_C, n)) return from;
    for (u32 i = find_byte(Page_C, n, 'P'); n - i >= 4; i += 1 + find_byte(Page_C + i + 1, n - i - 1, 'P')) {
      if (le32(Page_C + i) == sig) return from + i;
    }
    if (n == to - from) break;
    from += n - 3; /* overlap, so a signature across the seam is seen */
  }
  return to;
}

/* The described entry whose local header stands at `header` and whose data
 * ends at `end`: a local header in the gap before it, which the directory
 * does not describe, is damage. Entries listed out of their order in the
 * file leave their own headers in the gaps, and read as damaged too. */
static void cover_entry(ZipState* state, u32 header, u32 end) {
  if (state->piece) return; /* offsets of other pieces do not count in this file */
  if (header >= state->covered && find_signature(state->covered, header, SIG_LOCAL) != header) {
    state->archive.damaged = 1;
  }
  if (end > state->covered) state->covered = end;
}

/* ---- the end record ---- */

/* The end record at `at` (its bytes in `end`): where the central directory
 * stands and what it holds, from the ZIP64 records when the end record
 * defers to them. 0 when it does not describe a directory inside
 * [start, at). The directory is where it ends before the end record, and
 * the difference to the offset the record gives shifts every offset; a
 * negative shift (bytes missing in front) is damage, read as far as it
 * goes, as unzip and Python's zipfile do. */
static int read_end(const u8* end, u32 at, u32 start, ZipState* state) {
  u32 count = le16(end + 10), size = le32(end + 12), offset = le32(end + 16), disk = le16(end + 4);
  u32 directory_end = at;
  int damaged = 0;
  u8 z[END64_SIZE];
  if (at - start >= LOCATOR_SIZE + END64_SIZE && read_at(at - LOCATOR_SIZE, z, 4) && le32(z) == SIG_END64_LOCATOR &&
      read_at(at - LOCATOR_SIZE - END64_SIZE, z, END64_SIZE) && le32(z) == SIG_END64) {
    /* Sizes above 4 GB cannot stand in a file this archiver reads. */
    if (le32(z + 44) != 0 || le32(z + 52) != 0) return 0;
    count = le32(z + 32);
    damaged = le32(z + 36) != 0; /* a count no directory here can hold */
    size = le32(z + 40);
    offset = le32(z + 48);
    disk = le32(z + 16);
    directory_end = at - LOCATOR_SIZE - END64_SIZE;
  } else if (count == 0xffffu) {
    count = COUNT_UNKNOWN;
  }
  if (size > directory_end - start) return 0;
  u32 directory = directory_end - size;
  damaged |= offset > directory;
  if (size != 0 && sig_at(directory, directory_end) != SIG_CENTRAL) {
    /* A directory size that does not fit: the directory where its offset
     * says, as unzip then looks for it. */
    if (offset >= directory_end - start || sig_at(start + offset, directory_end) != SIG_CENTRAL) return 0;
    directory = start + offset;
    damaged = 1;
  }
  state->archive.mode = MODE_CENTRAL;
  state->archive.next = directory;
  state->archive.damaged = damaged;
  state->shift = directory - offset; /* modulo 2^32: a negative shift too */
  state->expected = count;
  state->piece = disk != 0; /* the last piece of a split archive */
  state->disk = disk;
  return 1;
}

/* A sound end record at Page_C[i] (read from `from`). The signature is
 * compared here, so that nothing is called (and nothing stored) for the
 * bytes that do not begin one. */
static inline int end_at(u32 i, u32 from, u32 start, ZipState* state) {
  return le32(Page_C + i) == SIG_END && read_end(Page_C + i, from + i, start, state);
}

/* Nonzero when one of the four bytes at p is 6, the signature's last byte. */
static inline u32 has_six(const u8* p) {
  const u32 x = le32(p) ^ 0x06060606u;
  return (x - 0x01010101u) & ~x & 0x80808080u;
}

/* The last sound end record in [start, length), searched backwards over
 * the last 64 KB + 22 bytes. Every file that no archiver before takes pays
 * this search, and every branch of emulated code costs, so it tests 16
 * bytes at once for the signature's last byte (in registers: a store of
 * emulated code costs more than a branch), then their words, then single
 * bytes. */
static int find_central(u32 start, u32 length, ZipState* state) {
  if (length - start < END_SIZE) return 0;
  const u32 lowest = length - start > END_SIZE + MAX_COMMENT ? length - END_SIZE - MAX_COMMENT : start;
  u32 top = length; /* the window covers [top - got, top) */
  while (top > lowest) {
    const u32 from = top - lowest > sizeof Page_C ? top - sizeof Page_C : lowest;
    const u32 got = top - from;
    if (got < END_SIZE || !read_at(from, Page_C, got)) return 0;
    u32 q = got - END_SIZE + 3; /* the last byte of the last signature that a whole record follows */
    for (; q >= 3 + 15; q -= 16) {
      const u8* b = Page_C + q - 15;
      if (!(has_six(b) | has_six(b + 4) | has_six(b + 8) | has_six(b + 12))) continue;
      for (u32 w = q; w > q - 16; w -= 4) {
        if (!has_six(Page_C + w - 3)) continue;
        for (u32 p = w; p > w - 4; --p) {
          if (end_at(p - 3, from, start, state)) return 1;
        }
      }
    }
    for (; q >= 3; --q) {
      if (end_at(q - 3, from, start, state)) return 1;
    }
    if (from == lowest) break;
    top = from + END_SIZE - 1; /* overlap, so a record across the seam is seen */
  }
  return 0;
}

/* ---- entries ---- */

/* The ZIP64 extra record of the extra field at `offset`: the 8-byte values
 * of the fields left at DEFERRED, in their order (size, packed size, local
 * header offset). A value above 4 GB stays DEFERRED: it cannot stand in a
 * file this archiver reads. */
static void read_zip64(u32 offset, u32 extra_length, Entry* entry, u32* local) {
  u8 extra[EXTRA_READ];
  const u32 n = extra_length < EXTRA_READ ? extra_length : EXTRA_READ;
  if (!read_at(offset, extra, n)) return;
  for (u32 at = 0; at + 4 <= n;) {
    const u32 id = le16(extra + at), size = le16(extra + at + 2);
    at += 4;
    if (size > n - at) return;
    if (id == EXTRA_ZIP64) {
      u32* fields[3] = {&entry->size, &entry->packed, local};
      u32 used = 0;
      entry->zip64 = 1;
      for (u32 k = 0; k < 3; ++k) {
        if (!fields[k] || *fields[k] != DEFERRED) continue;
        if (used + 8 > size) return;
        if (le32(extra + at + used + 4) == 0) *fields[k] = le32(extra + at + used);
        used += 8;
      }
      return;
    }
    at += size;
  }
}

/* Whether the n bytes at a and at b are the same. */
static int same_bytes(u32 a, u32 b, u32 n) {
  u8 x[128], y[128];
  while (n) {
    const u32 k = n < sizeof x ? n : sizeof x;
    if (!read_at(a, x, k) || !read_at(b, y, k) || memcmp(x, y, k) != 0) return 0;
    a += k;
    b += k;
    n -= k;
  }
  return 1;
}

/* The flags that change how an entry's data is read: encryption (bits 0
 * and 6), a data descriptor (bit 3), masked local values (bit 13). */
#define FLAGS_COMPARED 0x2049u

/* Whether a value of the local header agrees with the central directory's:
 * the same, or left out (0, or deferred to a ZIP64 record) in front of a
 * data descriptor. */
static int agrees(u32 local, u32 central, u32 flags) {
  return local == central || ((flags & FLAG_DESCRIPTOR) && (local == 0 || local == DEFERRED));
}

/* The local header at `offset`: its fields (unless the central directory
 * gave them) and the offset of the data. 0 when it is not there. Under
 * the central directory a local header whose signature is damaged is still
 * followed, as unzip does, and the archive noted damaged; so is one that
 * disagrees with the directory (at `name`, `name_length` bytes) on flags,
 * method, sizes or name. Readers that stream an archive go by its local
 * headers, the others by its directory: an entry is then read as its
 * local header says, and encrypted only when both say so. */
static int read_local(ZipState* state, u32 offset, u32 length, Entry* entry, u32 name, u32 central_name_length) {
  const int from_central = name != 0;
  u8 header[LOCAL_SIZE];
  if (offset > length || length - offset < LOCAL_SIZE || !read_at(offset, header, LOCAL_SIZE)) return 0;
  if (le32(header) != SIG_LOCAL) {
    if (!from_central) return 0;
    state->archive.damaged = 1;
  }
  const u32 name_length = le16(header + 26);
  const u32 extra_length = le16(header + 28);
  if (name_length + extra_length > length - offset - LOCAL_SIZE) return 0;
  Entry local;
  local.flags = le16(header + 6);
  local.method = le16(header + 8);
  local.crc = le32(header + 14);
  local.packed = le32(header + 18);
  local.size = le32(header + 22);
  local.sizes_known = !(local.flags & FLAG_DESCRIPTOR);
  local.zip64 = 0;
  local.disk = state->disk;
  if (extra_length) read_zip64(offset + LOCAL_SIZE + name_length, extra_length, &local, 0);
  if (!from_central) {
    *entry = local;
    const u32 kept = name_length < sizeof Zip_Name - 1 ? name_length : sizeof Zip_Name - 1;
    if (!read_at(offset + LOCAL_SIZE, Zip_Name, kept)) return 0;
    Zip_Name[kept] = 0;
  } else if ((local.flags & FLAGS_COMPARED) != (entry->flags & FLAGS_COMPARED) || local.method != entry->method ||
             !agrees(local.crc, entry->crc, local.flags) || !agrees(local.packed, entry->packed, local.flags) ||
             !agrees(local.size, entry->size, local.flags) || name_length != central_name_length ||
             !same_bytes(offset + LOCAL_SIZE, name, name_length)) {
    state->archive.damaged = 1;
    entry->flags = (local.flags & ~FLAG_ENCRYPTED) | (local.flags & entry->flags & FLAG_ENCRYPTED);
    entry->method = local.method;
    if (local.sizes_known) {
      entry->crc = local.crc;
      entry->packed = local.packed;
      entry->size = local.size;
    }
  }
  entry->data = offset + LOCAL_SIZE + name_length + extra_length;
  return 1;
}

/* The next central directory record; 0 at the end or on damage. The walk
 * goes by signature; at its end the records read must be those the end
 * record counts. */
static int read_central(ZipState* state, u32 length, Entry* entry) {
  ArchiveState* a = &state->archive;
  u8 header[CENTRAL_SIZE];
  if (a->next > length || length - a->next < CENTRAL_SIZE || !read_at(a->next, header, CENTRAL_SIZE) ||
      le32(header) != SIG_CENTRAL) {
    const u32 sig = sig_at(a->next, length);
    if (sig != SIG_END && sig != SIG_END64 && sig != SIG_END64_LOCATOR && sig != SIG_DIGITAL_SIGNATURE) a->damaged = 1;
    if (state->expected != COUNT_UNKNOWN && a->count != state->expected) a->damaged = 1;
    /* Behind the last described entry, up to the directory. */
    cover_entry(state, state->central, state->central);
    return 0;
  }
  const u32 name_length = le16(header + 28);
  const u32 extra_length = le16(header + 30);
  const u32 record = CENTRAL_SIZE + name_length + extra_length + le16(header + 32);
  entry->flags = le16(header + 8);
  entry->method = le16(header + 10);
  entry->crc = le32(header + 16);
  entry->packed = le32(header + 20);
  entry->size = le32(header + 24);
  entry->sizes_known = 1;
  entry->zip64 = 0;
  entry->disk = le16(header + 34);
  u32 local = le32(header + 42);
  if (entry->size == DEFERRED || entry->packed == DEFERRED || local == DEFERRED) {
    read_zip64(a->next + CENTRAL_SIZE + name_length, extra_length, entry, &local);
  }
  const u32 kept = name_length < sizeof Zip_Name - 1 ? name_length : sizeof Zip_Name - 1;
  if (!read_at(a->next + CENTRAL_SIZE, Zip_Name, kept)) {
    a->damaged = 1;
    return 0;
  }
  Zip_Name[kept] = 0;
  const u32 name = a->next + CENTRAL_SIZE;
  a->next += record;
  a->count++;
  /* An entry in another piece of a split archive is not in this file. */
  if (state->piece && entry->disk != state->disk) return 1;
  if (!read_local(state, local + state->shift, length, entry, name, name_length)) {
    a->damaged = 1;
    entry->data = length; /* nothing to extract; the name is still reported */
    return 1;
  }
  u32 end = entry->packed > length - entry->data ? length : entry->data + entry->packed;
  /* A reader that streams a stored entry of unknown size ends it at the
   * first data descriptor signature in it, and reads on behind that. */
  if (entry->method == METHOD_STORED && (entry->flags & FLAG_DESCRIPTOR) && !state->piece) {
    end = find_signature(entry->data, end, SIG_DESCRIPTOR);
  }
  cover_entry(state, local + state->shift, end);
  return 1;
}

/* After a deflated entry with a data descriptor: skip the descriptor (its
 * signature is optional; a ZIP64 entry's sizes take 8 bytes) and check what
 * it says. */
static void skip_descriptor(ArchiveState* state, u32 after, u32 length, Entry* entry) {
  u8 d[24];
  const u32 size_bytes = entry->zip64 ? 8 : 4;
  const u32 bare = 4 + 2 * size_bytes;
  state->next = after;
  if (length - after < bare || !read_at(after, d, length - after < bare + 4 ? bare : bare + 4)) {
    state->damaged = 1;
    return;
  }
  const u8* fields = le32(d) == SIG_DESCRIPTOR && length - after >= bare + 4 ? d + 4 : d;
  entry->crc = le32(fields);
  entry->size = le32(fields + 4 + size_bytes);
  if (entry->zip64 && le32(fields + 8 + size_bytes) != 0) entry->size = DEFERRED; /* above 4 GB: not ours */
  state->next = after + (u32)(fields - d) + bare;
}

static int is_folder(const Entry* entry) {
  const u32 n = str_length(Zip_Name, sizeof Zip_Name);
  return n > 0 && (Zip_Name[n - 1] == '/' || Zip_Name[n - 1] == '\\') && entry->size == 0;
}

/* Extracts one entry into the current file; damage is noted in the state.
 * In the local walk it also finds where the next header stands. */
static u32 extract(ZipState* zip, u32 length, Entry* entry) {
  ArchiveState* state = &zip->archive;
  EntryOut out;
  entry_begin(&out);
  Source source = {entry->data, length};
  if (entry->sizes_known) {
    if (entry->packed > length - entry->data) {
      state->damaged = 1; /* cut: extract what is there */
    } else {
      source.end = entry->data + entry->packed;
    }
  }
  int complete;
  if (entry->method == METHOD_STORED) {
    if (!entry->sizes_known) {
      state->damaged = 1; /* a stored entry of unknown size cannot be delimited */
      state->next = length;
      return ARC_ENTRY;
    }
    complete = copy_stored(&source, source.end - source.position, &out) && source.end == entry->data + entry->packed;
  } else if (entry->method == METHOD_DEFLATED) {
    /* A stream that ends before the entry's packed size leaves bytes that
     * a streaming reader takes for what follows the entry. */
    complete = inflate(&source, &out) == INFLATE_OK && (!entry->sizes_known || source.position == source.end);
  } else {
    /* A method this archiver does not unpack: the entry is not checked,
     * which is no damage. Without its sizes it cannot be delimited. */
    zip->unsupported = 1;
    if (state->mode == MODE_LOCAL && !entry->sizes_known) state->next = length;
    return ARC_ENTRY;
  }
  if (out.failed) return ARC_END; /* the write limit: the engine stops the scan */
  if (state->mode == MODE_LOCAL && !entry->sizes_known) {
    if (complete) {
      skip_descriptor(state, source.position, length, entry);
    } else {
      state->next = length;
    }
  }
  if (!complete || out.crc != entry->crc || out.size != entry->size) state->damaged = 1;
  return ARC_ENTRY;
}

/* ---- the archive steps ---- */

/* The first local header at `start` (after a spanning marker perhaps)
 * into *local; 0 when there is none. */
static int first_local(u32 start, u32 length, u32* local) {
  const u32 sig = sig_at(start, length);
  *local = sig == SIG_DESCRIPTOR || sig == SIG_SPANNED_ONCE ? start + 4 : start;
  return sig_at(*local, length) == SIG_LOCAL;
}

/* Whether the archive that begins at `begin` is a member of a TAR that
 * begins at `tar`: the block before it is a member's header, and a TAR
 * header stands at `tar`, whole blocks before. */
static int member_of_tar(u32 tar, u32 begin) {
  u8 header[512];
  if (begin < tar + sizeof header || (begin - tar) % sizeof header != 0) return 0;
  return read_at(begin - sizeof header, header, sizeof header) && tar_checksum_ok(header) &&
         read_at(tar, header, sizeof header) && tar_checksum_ok(header);
}

static u32 check_format(void) {
  /* The engine leaves the file where it looks for an archive: 0, or the
   * end of an executable's image. */
  const u32 start = _P_Seek(0, 1);
  const u32 length = archive_length();
  ZipState state = {{ZIP_MAGIC, MODE_LOCAL, start, 0, 0}, 0, COUNT_UNKNOWN, length, 0, 0, 0, 0, start, 0};
  if (start >= length) return ARC_NOT_FORMAT;
  u32 local;
  const int local_in_front = first_local(start, length, &local);
  if (find_central(start, length, &state)) {
    /* A message is taken apart by the mail-format module, whatever it
     * carries at its end: a ZIP there is found in its part, and no part
     * before it goes unchecked. */
    if (looks_like_message(start, length, 0)) return ARC_NOT_FORMAT;
    const u32 directory = state.archive.next;
    state.central = directory;
    /* Local headers in front of the first entry are looked for from where
     * the offsets count, or the file's start when they count from before
     * it: bytes in front of an archive whose offsets do not count them (a
     * TAR or a GZIP holding the ZIP, a message) are no part of it. */
    if (state.shift > start && state.shift <= directory) state.covered = state.shift;
    /* Behind an executable's image the engine looks for an archive only
     * when none was taken at its start: a TAR there that holds this ZIP is
     * left to that look, which finds the ZIP in it. */
    const u32 image = start == 0 ? image_end(length) : 0;
    if (image != 0 && directory >= image && member_of_tar(image, state.shift)) return ARC_NOT_FORMAT;
    /* Local entries in front of the archive the directory describes (one
     * cut before its own directory, holding this one; or archives one after
     * another) are walked first: the directory does not describe them, so
     * the archive is damaged. */
    if (local_in_front && state.shift > local && state.shift <= directory) {
      state.archive.mode = MODE_LOCAL;
      state.archive.next = local;
      state.archive.damaged = 1;
      state.local_end = state.shift;
      state.directory = directory;
    }
  } else if (local_in_front) {
    state.archive.next = local;
    /* The split marker and no end record: the first piece of several. */
    state.piece = sig_at(start, length) == SIG_DESCRIPTOR;
  } else {
    return ARC_NOT_FORMAT;
  }
  return save_block(&state, sizeof state) ? ARC_IS_FORMAT : ARC_NOT_FORMAT;
}

/* The end of the archive. A piece of a split archive is reported as such,
 * whatever its cut edges look like; an entry left unchecked for its method
 * is reported beside any damage. */
static u32 zip_end(const ZipState* state) {
  if (state->piece) {
    RFlags |= RF_ARCHIVE_PIECE;
    return ARC_FAILED;
  }
  const u32 answer = archive_end(&state->archive);
  if (!state->unsupported) return answer;
  RFlags |= RF_UNSUPPORTED_METHOD;
  return ARC_FAILED;
}

/* The next entry: its header read and the state moved past it. 0 at the
 * end of the archive. */
static int next_entry(ZipState* state, u32 length, Entry* entry) {
  ArchiveState* a = &state->archive;
  if (a->mode == MODE_LOCAL) {
    if (a->next < state->local_end && read_local(state, a->next, length, entry, 0, 0)) {
      if (entry->sizes_known) a->next = entry->packed > length - entry->data ? length : entry->data + entry->packed;
      return 1;
    }
    if (state->directory == 0) {
      /* Anything but the central directory after the last entry is damage. */
      const u32 sig = sig_at(a->next, length);
      if (sig != SIG_CENTRAL && sig != SIG_END) a->damaged = 1;
      return 0;
    }
    a->mode = MODE_CENTRAL;
    a->next = state->directory;
  }
  return read_central(state, length, entry);
}

u32 decode(void) {
  if (P_N == 0) return check_format();
  ZipState state;
  if (!load_block(&state, sizeof state, ZIP_MAGIC)) return ARC_END;
  ArchiveState* a = &state.archive;
  const u32 length = archive_length();
  for (;;) {
    const u32 at = a->next, mode = a->mode;
    Entry entry;
    if (!next_entry(&state, length, &entry)) return zip_end(&state);
    if (state.piece && entry.disk != state.disk) continue; /* in another piece */
    const int wanted = !is_folder(&entry) && _CheckExt();
    /* In the local walk an entry with a data descriptor ends only where its
     * data ends, so an entry passed over is still read through. */
    const int read_through = a->mode == MODE_LOCAL && !entry.sizes_known;
    u32 answer = ARC_ENTRY;
    if (wanted && (entry.flags & FLAG_ENCRYPTED)) {
      RFlags |= RF_PROTECTED;
      EntryOut out;
      entry_begin(&out);
      if (read_through) a->next = length; /* cannot be delimited */
    } else if (wanted || read_through) {
      answer = extract(&state, length, &entry);
    }
    if (answer != ARC_ENTRY) return answer;
    if (a->mode == mode && a->next <= at) {
      /* Every step moves on; a header that leads back ends the walk. */
      a->damaged = 1;
      a->next = length;
    }
    if (!wanted) continue;
    if (!save_block(&state, sizeof state)) {
      /* Without its state the archive cannot go on: not checked to its end. */
      RFlags = (RFlags & ~RF_PROTECTED) | RF_CORRUPTED;
      return ARC_FAILED;
    }
    return ARC_ENTRY;
  }
}
