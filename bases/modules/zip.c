/* The ZIP archiver: entries from the central directory when the archive
 * has one (sizes and offsets from there), else by walking the local headers
 * (a cut or damaged archive), where entries with data descriptors end where
 * their deflate stream ends. Stored and deflated entries are extracted and
 * checked against their CRC-32; encrypted entries are reported protected;
 * a damaged entry is still handed over as far as it was decoded, and the
 * archive is then reported corrupted. */
#include "archive_state.h"

#define ZIP_MAGIC 0x5a495031u /* "1PIZ" */
#define SIG_LOCAL 0x04034b50u
#define SIG_CENTRAL 0x02014b50u
#define SIG_END 0x06054b50u
#define SIG_DESCRIPTOR 0x08074b50u

#define LOCAL_SIZE 30u
#define CENTRAL_SIZE 46u
#define END_SIZE 22u
#define MAX_COMMENT 65535u

#define FLAG_ENCRYPTED 0x1u
#define FLAG_DESCRIPTOR 0x8u
#define METHOD_STORED 0u
#define METHOD_DEFLATED 8u

enum { MODE_CENTRAL = 1, MODE_LOCAL = 2 };

typedef struct {
  u32 flags, method, crc, packed, size;
  u32 data;      /* offset of the entry's data */
  int sizes_known;
} Entry;

static u32 archive_length(void) { return _P_Seek(0, 2); }

static int read_at(u32 offset, void *buffer, u32 count) {
  return _P_Seek((i32)offset, 0) == offset && _P_Read(buffer, count) == count;
}

/* The end record: searched backwards over the last 64 KB + 22 bytes. */
static int find_central(u32 length, ArchiveState *state) {
  if (length < END_SIZE) return 0;
  const u32 lowest = length > END_SIZE + MAX_COMMENT ? length - END_SIZE - MAX_COMMENT : 0;
  u32 top = length; /* the window covers [top - got, top) */
  while (top > lowest) {
    u32 from = top > lowest + sizeof Page_C ? top - sizeof Page_C : lowest;
    const u32 got = top - from;
    if (!read_at(from, Page_C, got)) return 0;
    for (u32 i = got >= END_SIZE ? got - END_SIZE + 1 : 0; i-- > 0;) {
      if (le32(Page_C + i) != SIG_END) continue;
      const u8 *end = Page_C + i;
      const u32 at = from + i;
      const u32 size = le32(end + 12);
      const u32 offset = le32(end + 16);
      if (offset > at || size > at - offset) continue; /* not a sound end record */
      state->mode = MODE_CENTRAL;
      state->next = offset;
      return 1;
    }
    if (from == lowest) break;
    top = from + END_SIZE - 1; /* overlap, so a record across the seam is seen */
  }
  return 0;
}

/* The local header at `offset`: name into _Zip_Name (unless the central
 * directory gave it) and the offset of the data. 0 when it is not there. */
static int read_local(u32 offset, u32 length, Entry *entry, int take_name) {
  u8 header[LOCAL_SIZE];
  if (offset > length || length - offset < LOCAL_SIZE || !read_at(offset, header, LOCAL_SIZE)) return 0;
  if (le32(header) != SIG_LOCAL) return 0;
  const u32 name_length = le16(header + 26);
  const u32 extra_length = le16(header + 28);
  const u32 data = offset + LOCAL_SIZE + name_length + extra_length;
  if (data > length) return 0;
  if (take_name) {
    entry->flags = le16(header + 6);
    entry->method = le16(header + 8);
    entry->crc = le32(header + 14);
    entry->packed = le32(header + 18);
    entry->size = le32(header + 22);
    entry->sizes_known = !(entry->flags & FLAG_DESCRIPTOR);
    const u32 kept = name_length < sizeof Zip_Name - 1 ? name_length : sizeof Zip_Name - 1;
    if (!read_at(offset + LOCAL_SIZE, Zip_Name, kept)) return 0;
    Zip_Name[kept] = 0;
  }
  entry->data = data;
  return 1;
}

/* Records that may follow the central directory. */
#define SIG_DIGITAL_SIGNATURE 0x05054b50u
#define SIG_END64 0x06064b50u
#define SIG_END64_LOCATOR 0x07064b50u

/* The next central directory record; 0 at the end or on damage. The walk
 * goes by signature, not by the end record's count, which a ZIP64 archive
 * leaves at 0xffff. */
static int read_central(ArchiveState *state, u32 length, Entry *entry) {
  u8 header[CENTRAL_SIZE];
  if (state->next > length || length - state->next < CENTRAL_SIZE || !read_at(state->next, header, CENTRAL_SIZE) ||
      le32(header) != SIG_CENTRAL) {
    const u32 sig = state->next <= length && length - state->next >= 4 && read_at(state->next, header, 4) ? le32(header) : 0;
    if (sig != SIG_END && sig != SIG_END64 && sig != SIG_END64_LOCATOR && sig != SIG_DIGITAL_SIGNATURE) state->damaged = 1;
    return 0;
  }
  const u32 name_length = le16(header + 28);
  const u32 record = CENTRAL_SIZE + name_length + le16(header + 30) + le16(header + 32);
  entry->flags = le16(header + 8);
  entry->method = le16(header + 10);
  entry->crc = le32(header + 16);
  entry->packed = le32(header + 20);
  entry->size = le32(header + 24);
  entry->sizes_known = 1;
  const u32 kept = name_length < sizeof Zip_Name - 1 ? name_length : sizeof Zip_Name - 1;
  if (!read_at(state->next + CENTRAL_SIZE, Zip_Name, kept)) {
    state->damaged = 1;
    return 0;
  }
  Zip_Name[kept] = 0;
  const u32 local = le32(header + 42);
  state->next += record;
  if (!read_local(local, length, entry, 0)) {
    state->damaged = 1;
    entry->data = length; /* nothing to extract; the name is still reported */
  }
  return 1;
}

/* After a deflated entry with a data descriptor: skip the descriptor (its
 * signature is optional) and check what it says. */
static void skip_descriptor(ArchiveState *state, u32 after, u32 length, Entry *entry) {
  u8 d[16];
  state->next = after;
  if (length - after < 12 || !read_at(after, d, length - after < 16 ? 12 : 16)) {
    state->damaged = 1;
    return;
  }
  const u8 *fields = le32(d) == SIG_DESCRIPTOR && length - after >= 16 ? d + 4 : d;
  entry->crc = le32(fields);
  entry->size = le32(fields + 8);
  state->next = after + (u32)(fields - d) + 12;
}

static int is_folder(const Entry *entry) {
  const u32 n = str_length(Zip_Name, sizeof Zip_Name);
  return n > 0 && (Zip_Name[n - 1] == '/' || Zip_Name[n - 1] == '\\') && entry->size == 0;
}

/* Extracts one entry into the current file; damage is noted in the state. */
static u32 extract(ArchiveState *state, u32 length, Entry *entry) {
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
    complete = inflate(&source, &out) == INFLATE_OK;
  } else {
    complete = 0; /* a method this archiver does not know: not checked */
  }
  if (out.failed) return ARC_END; /* the write limit: the engine stops the scan */
  if (state->mode == MODE_LOCAL) {
    if (entry->sizes_known) {
      state->next = entry->data + entry->packed;
    } else if (complete) {
      skip_descriptor(state, source.position, length, entry);
    } else {
      state->next = length;
    }
  }
  if (!complete || out.crc != entry->crc || out.size != entry->size) state->damaged = 1;
  return ARC_ENTRY;
}

static u32 check_format(void) {
  u8 head[4];
  ArchiveState state = {ZIP_MAGIC, MODE_LOCAL, 0, 0, 0};
  const u32 length = archive_length();
  if (!read_at(0, head, 4) || le32(head) != SIG_LOCAL) return ARC_NOT_FORMAT;
  find_central(length, &state);
  return state_save(&state) ? ARC_IS_FORMAT : ARC_NOT_FORMAT;
}

u32 decode(void) {
  if (P_N == 0) return check_format();
  ArchiveState state;
  if (!state_load(&state, ZIP_MAGIC)) return ARC_END;
  const u32 length = archive_length();
  for (;;) {
    Entry entry;
    if (state.mode == MODE_CENTRAL) {
      if (!read_central(&state, length, &entry)) return archive_end(&state);
    } else {
      if (!read_local(state.next, length, &entry, 1)) {
        /* Anything but the central directory after the last entry is damage. */
        u8 sig[4];
        if (!read_at(state.next, sig, 4) || (le32(sig) != SIG_CENTRAL && le32(sig) != SIG_END)) state.damaged = 1;
        return archive_end(&state);
      }
      if (entry.sizes_known) {
        state.next = entry.data + entry.packed;
      }
    }
    if (is_folder(&entry)) continue;
    if (!_CheckExt()) {
      if (state.mode == MODE_LOCAL && !entry.sizes_known) {
        /* Its end is known only by reading it. */
        const u32 answer = extract(&state, length, &entry);
        if (answer != ARC_ENTRY) return answer;
      }
      continue;
    }
    u32 answer;
    if (entry.flags & FLAG_ENCRYPTED) {
      RFlags |= RF_PROTECTED;
      EntryOut out;
      entry_begin(&out);
      if (state.mode == MODE_LOCAL && !entry.sizes_known) state.next = length; /* cannot be delimited */
      answer = ARC_ENTRY;
    } else {
      answer = extract(&state, length, &entry);
    }
    if (answer == ARC_ENTRY && !state_save(&state)) {
      /* Without its state the archive cannot go on: not checked to its end. */
      RFlags = (RFlags & ~RF_PROTECTED) | RF_CORRUPTED;
      return ARC_FAILED;
    }
    return answer;
  }
}
