/* The ZIP archiver. A ZIP is found by its end record, searched from the end
 * of the file as unzip does, wherever the archive starts: after an
 * executable stub (self-extracting archives), a spanning marker or other
 * bytes in front, all of which shift its offsets by the same amount. Its
 * entries then come from the central directory (sizes and offsets from
 * there); without a sound end record the local headers are walked from the
 * start (a cut or damaged archive), where entries with data descriptors end
 * where their deflate stream ends, a stored one at the first data
 * descriptor signature in it, as readers that stream an archive end them.
 * Stored and deflated entries are extracted and checked against their
 * CRC-32; a damaged entry is still handed over as far as it was decoded,
 * and the archive is then reported corrupted. So is an archive whose central directory does not hold the
 * entries its end record counts, or whose local headers disagree with it.
 * An entry that both its headers say is encrypted is read as plain data
 * too, as readers that ignore the flag extract it: bytes that are the
 * plain data its headers sum are checked as such, other bytes are checked
 * as they stand and the entry is reported protected. So is an entry of the
 * AES method, unpacked with the method its AES extra record names; its
 * bytes are plain data where they decode whole to its size and, where its
 * headers give one, its CRC-32. An entry of another
 * method (bzip2, LZMA, Deflate64 ...) is not checked, and the archive is
 * reported as holding one; a piece of a split archive (the first, which
 * begins with the split marker and has no end record, or the last, whose
 * end record names a disk other than the first) has its entries here
 * checked and is reported as a piece.
 *
 * Local entries the directory does not describe, which 7-Zip and the
 * readers that stream an archive by its local headers extract and unzip
 * does not, are extra readings (see archive_state.h), found by searching:
 * a local header between the archive's start and its directory that no
 * described entry covers (in front of the first entry, between two,
 * behind the last, in a deflated entry behind the end of its stream, or in
 * a stored entry of unknown size behind a data descriptor signature in it),
 * and local entries in front of an archive whose offsets do not count the
 * bytes before it. Such a stored entry is also read as the readers that
 * stream an archive end it, at that signature: a shorter entry, an extra
 * reading too. 7-Zip also finds local entries where no ZIP is: in a
 * file that no format it knows takes from its start (text, a document, an
 * image, junk; a program only behind its end), it reads them from the
 * first local header that begins in the first 8 MiB, and on from entry to
 * entry. The search is described below. */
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
#define METHOD_AES 99u /* encrypted, whatever the flags say */

enum { MODE_CENTRAL = 1, MODE_LOCAL = 2, MODE_SEARCH = 3 };

typedef struct {
  ArchiveState archive;  /* next: the next header; count: central records read */
  u32 shift;             /* what the bytes in front of the archive add to its offsets */
  u32 expected;          /* the entries the end record counts, or COUNT_UNKNOWN */
  u32 local_end;         /* the local walk ends here; or length */
  u32 directory;         /* the central directory it goes on with; 0 for none */
  u32 piece;             /* a piece of a split archive, not a whole one */
  u32 disk;              /* the number of the piece that holds the end record */
  u32 unsupported;       /* an entry of a method this archiver does not unpack */
  u32 covered;           /* the described entries cover up to here; no local header stands before it */
  u32 central;           /* where the central directory begins */
  u32 chain;             /* the search: where the entry found last ends, the next one 7-Zip reads; 0 for none */
  u32 program;           /* ... the end of the program the file begins with: no entry is read inside it */
  u32 looked, handed;    /* ... local headers looked at, entries handed over */
  u32 bounded;           /* ... of a gap: no entry behind local_end is read */
  u32 gap_from, gap_end; /* a gap between described entries that holds a local header, still to search */
  /* The entry just handed over from the directory, stored and of unknown
   * size, as a reader that streams the archive reads it: to the first data
   * descriptor signature in it, [streamed_from, streamed_end), still to
   * hand over (streamed_end 0 for none); its name in the directory. */
  u32 streamed_from, streamed_end;
  u32 streamed_name, streamed_name_length;
  /* An encrypted entry handed over as its bytes read as plain data, which
   * is to be reported protected next: its name (with the NUL), when
   * marker_length. Saved only as far as it is used. */
  u32 marker_length;
  char marker[sizeof Zip_Name];
} ZipState;

#define ZIP_STATE_MIN __builtin_offsetof(ZipState, marker)

/* The answer for an entry handed over, the state saved for the next call. */
static u32 zip_handed(const ZipState* state) { return entry_handed(state, ZIP_STATE_MIN + state->marker_length); }

typedef struct {
  u32 flags, method, crc, packed, size;
  u32 data; /* offset of the entry's data */
  u32 disk; /* the piece of a split archive that holds it */
  int sizes_known;
  int zip64;       /* its data descriptor has 8-byte sizes */
  u32 name_length; /* of its local header */
  u32 version;     /* ... and the version it needs */
  int aes;         /* of the AES method: `method` is the one its AES extra record names */
} Entry;

#define EXTRA_ZIP64 0x0001u
#define EXTRA_AES 0x9901u
#define AES_RECORD_SIZE 7u   /* version, vendor "AE", key strength, the method the data is packed with */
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
    const u32 i = find_signature_in(Page_C, n, sig);
    if (i < n) return from + i;
    if (n == to - from) break;
    from += n - 3; /* overlap, so a signature across the seam is seen */
  }
  return to;
}

/* The described entry whose local header stands at `header` and whose data
 * ends at `end`. A local header in the gap before it, which the directory
 * does not describe, begins local entries that 7-Zip and the readers that
 * stream an archive extract and unzip does not: the gap is searched for
 * them (an extra reading) before the directory is read on. Entries listed
 * out of their order in the file leave their own headers in the gaps,
 * which are read again so. */
static void cover_entry(ZipState* state, u32 header, u32 end) {
  if (state->piece) return; /* offsets of other pieces do not count in this file */
  if (header >= state->covered) {
    const u32 found = find_signature(state->covered, header, SIG_LOCAL);
    if (found != header) {
      state->gap_from = found;
      state->gap_end = header;
    }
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
  /* The last piece of a split archive; a directory of no entries (an empty
   * archive, or bytes that merely read as its end record) leaves none of
   * them unchecked. */
  state->piece = disk != 0 && (count != 0 || size != 0);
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

/* The record `id` of the extra field at `offset` read into extra[]: where
 * its data begins there, its size in *size; 0 when the field holds none
 * (or cannot be read). */
static u32 extra_record(u32 offset, u32 extra_length, u32 id, u8 extra[EXTRA_READ], u32* size) {
  const u32 n = extra_length < EXTRA_READ ? extra_length : EXTRA_READ;
  if (!read_at(offset, extra, n)) return 0;
  for (u32 at = 0; at + 4 <= n;) {
    *size = le16(extra + at + 2);
    at += 4;
    if (*size > n - at) return 0;
    if (le16(extra + at - 4) == id) return at;
    at += *size;
  }
  return 0;
}

/* The ZIP64 extra record of the extra field at `offset`: the 8-byte values
 * of the fields left at DEFERRED, in their order (size, packed size, local
 * header offset). A value above 4 GB stays DEFERRED: it cannot stand in a
 * file this archiver reads. */
static void read_zip64(u32 offset, u32 extra_length, Entry* entry, u32* local) {
  u8 extra[EXTRA_READ];
  u32 size;
  const u32 at = extra_record(offset, extra_length, EXTRA_ZIP64, extra, &size);
  if (at == 0) return;
  u32* fields[3] = {&entry->size, &entry->packed, local};
  u32 used = 0;
  entry->zip64 = 1;
  for (u32 k = 0; k < 3; ++k) {
    if (!fields[k] || *fields[k] != DEFERRED) continue;
    if (used + 8 > size) return;
    if (le32(extra + at + used + 4) == 0) *fields[k] = le32(extra + at + used);
    used += 8;
  }
}

/* An entry of the AES method is encrypted whatever its flags say; its AES
 * extra record (in the extra field at `offset`) names the method its data
 * is packed with, which it then takes. Readers that ignore the encryption
 * (Node's unzipper) unpack the bytes with that method: where they are the
 * plain data, they are read as such (see extract_encrypted). */
static void read_aes(u32 offset, u32 extra_length, Entry* entry) {
  if (entry->method != METHOD_AES) return;
  entry->flags |= FLAG_ENCRYPTED;
  u8 extra[EXTRA_READ];
  u32 size;
  const u32 at = extra_record(offset, extra_length, EXTRA_AES, extra, &size);
  if (at == 0 || size < AES_RECORD_SIZE) return;
  entry->aes = 1;
  entry->method = le16(extra + at + 5);
}

/* Whether the CRC-32 of what was extracted is the one the entry's headers
 * give. An AES entry of the record's second version gives 0 there, which
 * sums nothing: its bytes are plain data where they decode whole to its
 * size. */
static int crc_agrees(const Entry* entry, u32 crc) { return crc == entry->crc || (entry->aes && entry->crc == 0); }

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
  local.name_length = name_length;
  local.version = le16(header + 4);
  local.aes = 0;
  if (extra_length) read_zip64(offset + LOCAL_SIZE + name_length, extra_length, &local, 0);
  read_aes(offset + LOCAL_SIZE + name_length, extra_length, &local);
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
    entry->aes = local.aes;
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
  state->streamed_end = 0;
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
  entry->aes = 0;
  read_aes(a->next + CENTRAL_SIZE + name_length, extra_length, entry);
  const u32 name = a->next + CENTRAL_SIZE;
  /* A name that runs past the end of the file is read as far as it goes,
   * as unzip reads it (truncating it, with a warning): the entry it names
   * is still read by its local header, and the archive is damaged. */
  const u32 available = name < length ? length - name : 0;
  u32 kept = name_length < sizeof Zip_Name - 1 ? name_length : sizeof Zip_Name - 1;
  if (kept > available) {
    kept = available;
    a->damaged = 1;
  }
  if (!read_at(name, Zip_Name, kept)) {
    a->damaged = 1;
    return 0;
  }
  Zip_Name[kept] = 0;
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
   * first data descriptor signature in it, and reads on behind that. Such
   * a shorter entry is that reader's reading of it, checked too. */
  if (entry->method == METHOD_STORED && (entry->flags & FLAG_DESCRIPTOR) && !state->piece) {
    const u32 streamed = find_signature(entry->data, end, SIG_DESCRIPTOR);
    if (streamed > entry->data && streamed < end) {
      state->streamed_from = entry->data;
      state->streamed_end = streamed;
      state->streamed_name = name;
      state->streamed_name_length = name_length;
    }
    end = streamed;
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
    /* Of unknown size (the local walk): readers that stream an archive end
     * it at the first data descriptor signature in it, as the directory's
     * reading does for what follows (read_central); the descriptor behind
     * it then gives its sums. Without one it cannot be delimited. */
    if (!entry->sizes_known) {
      source.end = find_signature(entry->data, length, SIG_DESCRIPTOR);
      if (source.end == length) {
        state->damaged = 1;
        state->next = length;
        return ARC_ENTRY;
      }
    }
    complete = copy_stored(&source, source.end - source.position, &out) &&
               (!entry->sizes_known || source.end == entry->data + entry->packed);
  } else if (entry->method == METHOD_DEFLATED) {
    complete = inflate(&source, &out) == INFLATE_OK;
    if (complete && entry->sizes_known && source.position != source.end) {
      /* A stream that ends before the entry's packed size leaves bytes that
       * a streaming reader takes for what follows the entry: under the
       * directory they are a gap to search, unzip reading the entry whole;
       * the local walk has only the streaming reader's view. */
      if (state->mode != MODE_CENTRAL) {
        complete = 0;
      } else if (zip->covered == source.end) {
        zip->covered = source.position;
      }
    }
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
  if (!complete || !crc_agrees(entry, out.crc) || out.size != entry->size) state->damaged = 1;
  return ARC_ENTRY;
}

/* ---- local entries found by searching ---- */

/* 7-Zip takes a file that no format it knows takes from its start (a TAR
 * or a GZIP is one) for a ZIP when a local header begins in its first
 * 8 MiB: it reads local entries from the first such header on, whatever
 * stands in front (text, a document, an image; of an intact program, only
 * behind its end). Which header it takes first depends on details of the
 * header, so every one in that window is read here as 7-Zip reads the one
 * it takes, and so is one behind the window that follows an entry read
 * here. A stored or deflated entry is extracted with the sizes as 7-Zip
 * takes them and checked, wherever it stands (that costs no more than the
 * reading), also one that says it is encrypted (its bytes as they stand,
 * as readers that ignore the flag extract them). An entry that cannot be
 * checked here, encrypted (protected) or of another method 7-Zip unpacks
 * (unsupported), counts only where 7-Zip
 * would read it, so that programs and documents that merely hold the four
 * bytes read as before: not when its name holds a NUL in front of another
 * byte (7-Zip looks past such a header unless it follows an entry), and
 * inside an intact program only when an archiver wrote it (7-Zip reads
 * none there; where it takes the program for none, an archiver's entry
 * still counts). A header whose name or extra field runs past the end
 * of the file, or of a method 7-Zip does not know, is passed by. What an
 * extracted entry covers is not searched again here: the nested scan of
 * the entry does that. The search is an extra reading: nothing it meets is
 * damage, and past the caps below (which bound its cost, far above what a
 * file holds but on purpose) it ends. The gaps between the entries a
 * central directory describes are searched the same way. */
#define SEARCH_WINDOW 0x800000u      /* the furthest into a file a header 7-Zip takes begins */
#define SEARCH_HEADERS_MAX 0x200000u /* local header signatures looked at in all (a window full); more end it */
#define SEARCH_ENTRIES_MAX 60000u    /* entries handed over in all, below the engine's cap; more end it */
#define SEARCH_DONE 0xffffffffu      /* search_step: no entry left */
#define DESCRIPTOR_SIZE 16u          /* a data descriptor with its signature */
#define DESCRIPTOR64_SIZE 24u        /* ... with 8-byte sizes */

/* The methods 7-Zip unpacks: stored, shrink, implode, deflate, Deflate64,
 * bzip2, LZMA, zstd, xz, PPMd and AES encryption. */
static int unpacked_by_7zip(u32 method) {
  switch (method) {
    case 0:
    case 1:
    case 6:
    case 8:
    case 9:
    case 12:
    case 14:
    case 93:
    case 95:
    case 98:
    case METHOD_AES:
      return 1;
    default:
      return 0;
  }
}

/* Whether the entry's header is one an archiver writes: a version below
 * 256 (archivers write 10 to 63) and a name. The four bytes that a
 * program's code or data holds by chance have neither, as far as programs
 * have been looked at. */
static int written_by_an_archiver(const Entry* entry) { return entry->version < 256 && entry->name_length > 0; }

/* Whether the local header at `at` follows an entry 7-Zip read: where the
 * entry found before it ends, or behind a data descriptor. */
static int follows_entry(const ZipState* state, u32 at, u32 length) {
  return (state->chain != 0 && at == state->chain) ||
         (at >= DESCRIPTOR_SIZE && sig_at(at - DESCRIPTOR_SIZE, length) == SIG_DESCRIPTOR) ||
         (at >= DESCRIPTOR64_SIZE && sig_at(at - DESCRIPTOR64_SIZE, length) == SIG_DESCRIPTOR);
}

/* Whether the name of the entry found (its first bytes, in Zip_Name)
 * holds a NUL in front of another byte: 7-Zip looks past such a header
 * unless it follows an entry. */
static int nul_inside_name(const Entry* entry) {
  const u32 n = entry->name_length < sizeof Zip_Name - 1 ? entry->name_length : sizeof Zip_Name - 1;
  for (u32 i = find_byte((const u8*)Zip_Name, n, 0); i < n; ++i) {
    if (Zip_Name[i] != 0) return 1;
  }
  return 0;
}

/* The next local header from the state's next offset whose name and extra
 * field lie inside the file: into *entry (its name in Zip_Name), its
 * offset into *found. 0 when there is none, or when the headers looked at
 * ran past their cap. */
static int next_found(ZipState* state, u32 length, Entry* entry, u32* found) {
  ArchiveState* a = &state->archive;
  while (a->next < length) {
    u32 at = find_signature(a->next, state->local_end, SIG_LOCAL);
    if (at >= state->local_end) {
      /* Behind the window, only the entry that follows one found; behind a
       * gap, none (the directory's entries stand there). */
      if (state->bounded || state->chain < a->next || sig_at(state->chain, length) != SIG_LOCAL) return 0;
      at = state->chain;
    }
    if (++state->looked > SEARCH_HEADERS_MAX) return 0;
    a->next = at + 1;
    if (!read_local(state, at, length, entry, 0, 0)) continue;
    *found = at;
    return 1;
  }
  return 0;
}

/* Extracts an entry found by searching as 7-Zip does: a stored one of
 * known sizes to the smaller of them, one of unknown size to the end of
 * the file; a deflated one from at most its packed bytes to at most its
 * size, one of unknown size to the end of its stream. What was decoded is
 * handed over, damaged or not (7-Zip keeps it too). Returns where the
 * bytes it took end; *whole says whether they decoded whole (a stored one
 * of as many packed bytes as its size, a deflate stream to its end). */
static u32 extract_found(u32 length, const Entry* entry, EntryOut* out, int* whole) {
  Source source = {entry->data, length};
  if (entry->sizes_known) {
    if (entry->packed < length - entry->data) source.end = entry->data + entry->packed;
    if (entry->method == METHOD_DEFLATED) out->limit = entry->size;
  }
  if (entry->method == METHOD_STORED) {
    const u32 available = source.end - source.position;
    *whole = copy_stored(&source, entry->sizes_known && entry->size < available ? entry->size : available, out) &&
             (!entry->sizes_known || entry->packed == entry->size);
  } else {
    *whole = inflate(&source, out) == INFLATE_OK;
  }
  return source.position;
}

/* Whether the data descriptor at `end` (its signature there or not) gives
 * the CRC-32 and size of what was extracted. */
static int descriptor_sums(u32 end, u32 length, const Entry* entry, const EntryOut* out) {
  u8 d[DESCRIPTOR_SIZE];
  if (length - end < DESCRIPTOR_SIZE || !read_at(end, d, DESCRIPTOR_SIZE)) return 0;
  const u8* fields = le32(d) == SIG_DESCRIPTOR ? d + 4 : d;
  Entry described = *entry;
  described.crc = le32(fields);
  return crc_agrees(&described, out->crc) && le32(fields + 8) == out->size;
}

/* Where the entry that follows one of unknown size begins: behind the
 * data descriptor at `end`, when one stands there; else 0. */
static u32 behind_descriptor(u32 end, u32 length) {
  if (sig_at(end, length) != SIG_DESCRIPTOR) return 0;
  if (sig_at(end + DESCRIPTOR_SIZE, length) == SIG_LOCAL) return end + DESCRIPTOR_SIZE;
  return sig_at(end + DESCRIPTOR64_SIZE, length) == SIG_LOCAL ? end + DESCRIPTOR64_SIZE : 0;
}

/* The encrypted entry just handed over as its bytes read as plain data
 * is reported protected by the next call, under its name. */
static void mark_protected(ZipState* state) {
  const u32 n = str_length(Zip_Name, sizeof Zip_Name - 1);
  memcpy(state->marker, Zip_Name, n);
  state->marker[n] = 0;
  state->marker_length = n + 1;
}

/* The next entry of the search handed over: ARC_ENTRY (the state saved),
 * SEARCH_DONE when none is left, or the answer that ends the archive. */
static u32 search_step(ZipState* state, u32 length) {
  ArchiveState* a = &state->archive;
  Entry entry;
  u32 at;
  while (next_found(state, length, &entry, &at)) {
    const int encrypted = (entry.flags & FLAG_ENCRYPTED) != 0;
    const int readable = entry.method == METHOD_STORED || entry.method == METHOD_DEFLATED;
    /* An entry that cannot be checked here counts only where 7-Zip reads
     * it (inside a program, only one an archiver wrote, lest the four bytes
     * in a program's code count); a stored or deflated one is read
     * wherever it stands, which costs nothing but the reading. */
    const int read_by_7zip = (entry.aes || unpacked_by_7zip(entry.method)) &&
                             !(at < state->program && !written_by_an_archiver(&entry)) &&
                             !(nul_inside_name(&entry) && !follows_entry(state, at, length));
    /* The entry 7-Zip reads next; one inside the entry found before leaves
     * that one's. */
    const int outside = at >= state->chain;
    if (outside)
      state->chain = entry.sizes_known && entry.packed <= length - entry.data ? entry.data + entry.packed : 0;
    if (!readable && !read_by_7zip) continue;
    if (is_folder(&entry) || !_CheckExt()) continue;
    if (++state->handed > SEARCH_ENTRIES_MAX) return SEARCH_DONE;
    EntryOut out;
    entry_begin(&out);
    if (readable) {
      int whole;
      const u32 end = extract_found(length, &entry, &out, &whole);
      if (out.failed) return ARC_END; /* the write limit: the engine stops the scan */
      /* What the entry took is searched by its own scan. */
      if (end > a->next) a->next = end;
      if (!entry.sizes_known && outside) state->chain = behind_descriptor(end, length);
      /* Encrypted unless its bytes are the plain data its header (or the
       * data descriptor behind them) sums. */
      if (encrypted && read_by_7zip &&
          !(whole && (entry.sizes_known ? crc_agrees(&entry, out.crc) && out.size == entry.size
                                        : descriptor_sums(end, length, &entry, &out)))) {
        mark_protected(state);
      }
    } else if (encrypted) {
      RFlags |= RF_PROTECTED;
    } else {
      state->unsupported = 1;
    }
    RFlags |= RF_EXTRA_READING;
    return zip_handed(state);
  }
  return SEARCH_DONE;
}

/* Whether 7-Zip looks for local headers in the file: it takes a TAR or a
 * GZIP at its start as such (their archivers read them). */
static int searched_by_7zip(u32 length) {
  u8 block[512];
  if (length >= 3 && read_at(0, block, 3) && block[0] == 0x1f && block[1] == 0x8b && block[2] == 8) return 0;
  return !(length >= sizeof block && read_at(0, block, sizeof block) && tar_checksum_ok(block));
}

/* Sets the state to search [start, end) for local entries, from the first
 * header 7-Zip reads as one; 0 when there is none. */
static int begin_search(ZipState* state, u32 length, u32 start, u32 end) {
  ArchiveState* a = &state->archive;
  if (!searched_by_7zip(length)) return 0;
  state->local_end = end - start < SEARCH_WINDOW + 4 ? end : start + SEARCH_WINDOW + 4;
  a->next = start;
  Entry entry;
  u32 at;
  if (!next_found(state, length, &entry, &at)) return 0;
  a->mode = MODE_SEARCH;
  a->next = at;
  state->program = program_end(length);
  return 1;
}

/* Sets the state to search the gap noted last, between the entries the
 * directory describes, and to read the directory on from where it stands
 * after that. */
static void begin_gap(ZipState* state) {
  ArchiveState* a = &state->archive;
  state->directory = a->next;
  a->mode = MODE_SEARCH;
  a->next = state->gap_from;
  state->local_end = state->gap_end;
  state->gap_end = 0;
  state->bounded = 1;
  state->chain = 0;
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
  ZipState state;
  memset(&state, 0, ZIP_STATE_MIN);
  state.archive = (ArchiveState){ZIP_MAGIC, MODE_LOCAL, start, 0, 0, 0};
  state.expected = COUNT_UNKNOWN;
  state.local_end = length;
  state.covered = start;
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
    /* The bytes in front of an archive whose offsets do not count them (an
     * archive cut before its own directory, holding this one; archives one
     * after another; text or a program in front): 7-Zip searches them for
     * local entries, and unzip reads the archive behind them, warning only.
     * They are searched first, as an extra reading. */
    if (state.shift > start && state.shift <= directory) {
      if (begin_search(&state, length, start, state.shift)) {
        state.directory = directory;
        state.bounded = state.local_end == state.shift;
      } else {
        state.archive.mode = MODE_CENTRAL;
        state.archive.next = directory;
        state.local_end = length;
      }
    }
  } else if (local_in_front) {
    state.archive.next = local;
    /* The split marker and no end record: the first piece of several. */
    state.piece = sig_at(start, length) == SIG_DESCRIPTOR;
  } else {
    /* A file that is no ZIP: 7-Zip searches it for local entries. One
     * found first where an executable's image ends is left to the engine,
     * which looks for an archive there itself and reads it as a ZIP. */
    if (start != 0 || !begin_search(&state, length, 0, length)) return ARC_NOT_FORMAT;
    const u32 image = image_end(length);
    if (image != 0 && state.archive.next == image) return ARC_NOT_FORMAT;
  }
  return format_found(&state, ZIP_STATE_MIN);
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
  if (a->mode == MODE_CENTRAL) return read_central(state, length, entry);
  if (a->next < state->local_end && read_local(state, a->next, length, entry, 0, 0)) {
    if (entry->sizes_known) a->next = entry->packed > length - entry->data ? length : entry->data + entry->packed;
    return 1;
  }
  /* Anything but the central directory after the last entry is damage. */
  const u32 sig = sig_at(a->next, length);
  if (sig != SIG_CENTRAL && sig != SIG_END) a->damaged = 1;
  return 0;
}

/* An encrypted entry read as plain data: extracted as its bytes stand, as
 * readers that ignore the flag (Node's unzipper) extract it. Bytes that
 * are the plain data its headers sum are that data, and the entry is
 * handed over as such; else it is encrypted, and reported protected by the
 * next call. The reading is no verdict: damage it meets is dropped. */
static u32 extract_encrypted(ZipState* state, u32 length, Entry* entry) {
  ArchiveState* a = &state->archive;
  const u32 damaged = a->damaged;
  a->damaged = 0;
  const u32 answer = extract(state, length, entry);
  if (a->damaged) {
    mark_protected(state);
    RFlags |= RF_EXTRA_READING;
  }
  a->damaged = damaged;
  return answer;
}

/* A stored entry of unknown size that holds a data descriptor signature is
 * shorter for a reader that streams the archive (Node's unzipper) than the
 * directory says: after the directory's reading that one is handed over
 * too, under the same name, as an extra reading. 1 when it was, 0 when the
 * entry filter skipped it, -1 when the output was refused. */
static int hand_streamed(ZipState* state) {
  ArchiveState* a = &state->archive;
  Source source = {state->streamed_from, state->streamed_end};
  state->streamed_end = 0;
  const u32 kept =
      state->streamed_name_length < sizeof Zip_Name - 1 ? state->streamed_name_length : sizeof Zip_Name - 1;
  if (!read_at(state->streamed_name, Zip_Name, kept)) {
    a->damaged |= DAMAGE_UNREAD;
    return 0;
  }
  Zip_Name[kept] = 0;
  if (!_CheckExt()) return 0;
  EntryOut out;
  entry_begin_without_crc(&out);
  if (!copy_stored(&source, source.end - source.position, &out)) {
    if (out.failed) return -1;
    a->damaged |= DAMAGE_UNREAD;
  }
  RFlags |= RF_EXTRA_READING;
  return 1;
}

u32 decode(void) {
  if (P_N == 0) return check_format();
  ZipState state;
  if (!load_sized_block(&state, ZIP_STATE_MIN, sizeof state, ZIP_MAGIC)) return ARC_END;
  ArchiveState* a = &state.archive;
  const u32 length = archive_length();
  if (state.marker_length != 0) {
    /* The encrypted entry handed over before as plain data. */
    set_entry_name(state.marker, state.marker_length - 1);
    state.marker_length = 0;
    RFlags |= RF_PROTECTED;
    EntryOut out;
    entry_begin(&out);
    return zip_handed(&state);
  }
  if (state.streamed_end != 0) {
    const int handed = hand_streamed(&state);
    if (handed < 0) return ARC_END; /* the write limit: the engine stops the scan */
    if (handed) return zip_handed(&state);
  }
  for (;;) {
    if (a->mode == MODE_CENTRAL && state.gap_end != 0) begin_gap(&state);
    if (a->mode == MODE_SEARCH) {
      const u32 answer = search_step(&state, length);
      if (answer != SEARCH_DONE) return answer;
      if (state.directory == 0) return zip_end(&state);
      a->mode = MODE_CENTRAL;
      a->next = state.directory;
      state.bounded = 0;
      continue;
    }
    const u32 at = a->next, mode = a->mode;
    Entry entry;
    if (!next_entry(&state, length, &entry)) {
      if (state.gap_end != 0) continue; /* behind the last entry */
      return zip_end(&state);
    }
    if (state.piece && entry.disk != state.disk) continue; /* in another piece */
    const int wanted = !is_folder(&entry) && _CheckExt();
    /* In the local walk an entry with a data descriptor ends only where its
     * data ends, so an entry passed over is still read through. */
    const int read_through = a->mode == MODE_LOCAL && !entry.sizes_known;
    const int readable = entry.method == METHOD_STORED || entry.method == METHOD_DEFLATED;
    u32 answer = ARC_ENTRY;
    if (wanted && (entry.flags & FLAG_ENCRYPTED) && readable) {
      answer = extract_encrypted(&state, length, &entry);
    } else if (wanted && (entry.flags & FLAG_ENCRYPTED)) {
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
    if (!wanted) {
      state.streamed_end = 0;
      continue;
    }
    return zip_handed(&state);
  }
}
