/* The GZIP archiver: each member (deflated) is an entry, named by the
 * member's file name or else by the archive's name without ".gz". The
 * trailer's CRC-32 and size are checked; a damaged member is still handed
 * over as far as it was decoded, and the archive reported corrupted. Bytes
 * after the last member that do not begin another are ignored, as gzip
 * itself ignores them. */
#include "archive_state.h"

#define GZIP_MAGIC 0x50495a47u /* "GZIP" */
#define HEADER_SIZE 10u
#define TRAILER_SIZE 8u
#define METHOD_DEFLATE 8u

#define FLAG_HCRC 0x02u
#define FLAG_EXTRA 0x04u
#define FLAG_NAME 0x08u
#define FLAG_COMMENT 0x10u
#define FLAG_RESERVED 0xe0u

enum { MODE_MEMBER = 1, MODE_DONE = 2 };

static int is_member(const u8 *header) {
  return header[0] == 0x1f && header[1] == 0x8b && header[2] == METHOD_DEFLATE && !(header[3] & FLAG_RESERVED);
}

static int read_at(u32 offset, void *buffer, u32 count) {
  return _P_Seek((i32)offset, 0) == offset && _P_Read(buffer, count) == count;
}

/* Skips a NUL-terminated field at *offset; copies it into _Zip_Name when
 * asked. 0 when the file ends first. */
static int zero_terminated(u32 *offset, u32 length, int keep) {
  u32 kept = 0;
  for (;;) {
    const u32 got = *offset < length ? _P_Seek((i32)*offset, 0) == *offset ? _P_Read(Page_B, 1024) : 0 : 0;
    if (got == 0 || got > 1024) return 0;
    for (u32 i = 0; i < got; ++i) {
      if (Page_B[i] == 0) {
        *offset += i + 1;
        if (keep) Zip_Name[kept] = 0;
        return 1;
      }
      if (keep && kept < sizeof Zip_Name - 1) Zip_Name[kept++] = (char)Page_B[i];
    }
    *offset += got;
  }
}

/* The archive's own file name without ".gz" (or ".tgz" as ".tar"). */
static void name_from_archive(void) {
  const char *name = Name;
  u32 n = str_length(name, sizeof Zip_Name - 5);
  if (n > 3 && memcmp(name + n - 3, ".gz", 3) == 0) {
    set_entry_name(name, n - 3);
  } else if (n > 4 && memcmp(name + n - 4, ".tgz", 4) == 0) {
    set_entry_name(name, n - 4);
    memcpy(Zip_Name + n - 4, ".tar", 5);
  } else {
    set_entry_name(name, n);
    memcpy(Zip_Name + n, ".out", 5);
  }
}

/* The member: header fields, then the deflate stream and its trailer. */
static u32 extract(ArchiveState *state) {
  u8 header[HEADER_SIZE];
  const u32 length = _P_Seek(0, 2);
  const u32 start = state->next;
  if (length - start < HEADER_SIZE || !read_at(start, header, HEADER_SIZE) || !is_member(header)) {
    return archive_end(state);
  }
  const u32 flags = header[3];
  u32 offset = start + HEADER_SIZE;
  if (flags & FLAG_EXTRA) {
    u8 extra[2];
    if (!read_at(offset, extra, 2) || le16(extra) > length - offset - 2) {
      state->damaged = 1;
      return archive_end(state);
    }
    offset += 2 + le16(extra);
  }
  int named = 0;
  if (flags & FLAG_NAME) {
    if (!zero_terminated(&offset, length, 1)) {
      state->damaged = 1;
      return archive_end(state);
    }
    named = Zip_Name[0] != 0;
  }
  if ((flags & FLAG_COMMENT) && !zero_terminated(&offset, length, 0)) {
    state->damaged = 1;
    return archive_end(state);
  }
  if (flags & FLAG_HCRC) offset += 2;
  if (!named) name_from_archive();
  if (offset > length) {
    state->damaged = 1;
    return archive_end(state);
  }
  state->mode = MODE_DONE;
  if (!_CheckExt()) return archive_end(state);
  state->count++;

  EntryOut out;
  entry_begin(&out);
  Source source = {offset, length};
  const int result = inflate(&source, &out);
  if (out.failed) return ARC_END; /* the write limit: the engine stops the scan */
  u8 trailer[TRAILER_SIZE];
  if (result != INFLATE_OK || length - source.position < TRAILER_SIZE ||
      !read_at(source.position, trailer, TRAILER_SIZE) || le32(trailer) != out.crc || le32(trailer + 4) != out.size) {
    state->damaged = 1;
  } else {
    state->mode = MODE_MEMBER;
    state->next = source.position + TRAILER_SIZE;
  }
  if (!state_save(state)) {
    RFlags |= RF_CORRUPTED;
    return ARC_FAILED;
  }
  return ARC_ENTRY;
}

u32 decode(void) {
  if (P_N == 0) {
    u8 header[HEADER_SIZE];
    /* The engine leaves the file where it looks for an archive: 0, or the
     * end of an executable's image. */
    const u32 start = _P_Seek(0, 1);
    ArchiveState state = {GZIP_MAGIC, MODE_MEMBER, start, 0, 0};
    if (!read_at(start, header, HEADER_SIZE) || !is_member(header)) return ARC_NOT_FORMAT;
    return state_save(&state) ? ARC_IS_FORMAT : ARC_NOT_FORMAT;
  }
  ArchiveState state;
  if (!state_load(&state, GZIP_MAGIC)) return ARC_END;
  if (state.mode == MODE_DONE) return archive_end(&state);
  return extract(&state);
}
