/* The GZIP archiver: the members one after the other are one entry, as
 * gzip -d writes them, named by the first member's file name or else by the
 * archive's name without ".gz". Each trailer's CRC-32 and size are checked;
 * a damaged member is still handed over as far as it was decoded (the
 * members before it whole), and the archive reported corrupted. Bytes
 * after the last member that do not begin another, which gzip ignores, are
 * one more entry unless zeros (a ZIP that unzip finds there, say). The
 * first member's extra field and comment, which readers pass over, are
 * checked as data too: one entry "(bytes readers skip)" of the header's
 * fields. A ZIP that unzip finds there by its end record is taken apart
 * besides by the ZIP archiver, which reads the whole file too. Members
 * behind an executable's image are an extra reading: their damage is no
 * verdict. */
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

enum { MODE_ENTRY = 1, MODE_AFTER = 2, MODE_DONE = 3 };

typedef struct {
  ArchiveState archive;
  u32 skip_from, skip_end; /* the first member's fields readers skip, still to hand over */
} GzipState;

/* Reserved flag bits do not make a member something else: gzip -d refuses
 * it, but other readers ignore the bits and extract it, so it is decoded
 * (and the archive reported corrupted) rather than passed over unchecked. */
static int is_member(const u8* header) { return header[0] == 0x1f && header[1] == 0x8b && header[2] == METHOD_DEFLATE; }

/* Skips a NUL-terminated field at *offset; copies it into _Zip_Name when
 * asked. 0 when the file ends first. */
static int zero_terminated(u32* offset, u32 length, int keep) {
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
  const char* name = Name;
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

/* The member's header at `start`: its fields passed over, the first
 * member's name kept, reserved flag bits counted as damage. The offset of
 * its deflate stream in *offset; 0 when there is no member there, -1 when
 * its header is damaged. */
static int member_header(u32 start, u32 length, int first, u32* offset, u32* damaged, GzipState* skipped) {
  u8 header[HEADER_SIZE];
  if (length - start < HEADER_SIZE || !read_at(start, header, HEADER_SIZE) || !is_member(header)) return 0;
  const u32 flags = header[3];
  if (flags & FLAG_RESERVED) *damaged = 1;
  *offset = start + HEADER_SIZE;
  if (flags & FLAG_EXTRA) {
    u8 extra[2];
    if (!read_at(*offset, extra, 2) || le16(extra) > length - *offset - 2) return -1;
    *offset += 2 + le16(extra);
  }
  int named = 0;
  if (flags & FLAG_NAME) {
    if (!zero_terminated(offset, length, first)) return -1;
    named = first && Zip_Name[0] != 0;
  }
  if ((flags & FLAG_COMMENT) && !zero_terminated(offset, length, 0)) return -1;
  if (flags & FLAG_HCRC) *offset += 2;
  if (first && !named) name_from_archive();
  if (first && (flags & (FLAG_EXTRA | FLAG_COMMENT))) {
    skipped->skip_from = start + HEADER_SIZE;
    skipped->skip_end = *offset < length ? *offset : length;
  }
  return *offset > length ? -1 : 1;
}

/* The entry: every member from state->next on, inflated into the current
 * file; each checked against its trailer. */
static u32 extract(GzipState* gzip) {
  ArchiveState* state = &gzip->archive;
  const u32 length = _P_Seek(0, 2);
  u32 offset;
  const int first = member_header(state->next, length, 1, &offset, &state->damaged, gzip);
  state->mode = MODE_DONE;
  if (first <= 0) {
    state->damaged |= first < 0;
    return archive_end(state);
  }
  if (!_CheckExt()) return archive_end(state);
  state->count++;
  if (state->extra) RFlags |= RF_EXTRA_READING;
  EntryOut out;
  entry_begin(&out);
  for (int member = first; member > 0;) {
    /* The CRC-32 and size are each member's own. */
    out.crc = 0;
    out.size = 0;
    Source source = {offset, length};
    const int result = inflate(&source, &out);
    if (out.failed) return ARC_END; /* the write limit: the engine stops the scan */
    u8 trailer[TRAILER_SIZE];
    if (result != INFLATE_OK || length - source.position < TRAILER_SIZE ||
        !read_at(source.position, trailer, TRAILER_SIZE) || le32(trailer) != out.crc || le32(trailer + 4) != out.size) {
      state->damaged = 1;
      break;
    }
    state->next = source.position + TRAILER_SIZE;
    member = member_header(state->next, length, 0, &offset, &state->damaged, gzip);
    state->damaged |= member < 0;
  }
  if (!state->damaged) state->mode = MODE_AFTER;
  return entry_handed(gzip, sizeof *gzip);
}

u32 decode(void) {
  if (P_N == 0) {
    u8 header[HEADER_SIZE];
    /* The engine leaves the file where it looks for an archive: 0, or the
     * end of an executable's image. */
    const u32 start = _P_Seek(0, 1);
    /* Behind an executable's image the file is a program, not a GZIP: the
     * members there are an extra reading. */
    GzipState state = {{GZIP_MAGIC, MODE_ENTRY, start, 0, 0, start != 0}, 0, 0};
    if (!read_at(start, header, HEADER_SIZE) || !is_member(header)) return ARC_NOT_FORMAT;
    return format_found(&state, sizeof state);
  }
  GzipState gzip;
  if (!load_block(&gzip, sizeof gzip, GZIP_MAGIC)) return ARC_END;
  ArchiveState* state = &gzip.archive;
  if (state->mode == MODE_ENTRY) return extract(&gzip);
  int handed = 0;
  if (gzip.skip_end > gzip.skip_from) {
    static const char name[] = "(bytes readers skip)";
    Source source = {gzip.skip_from, gzip.skip_end};
    gzip.skip_from = gzip.skip_end = 0;
    set_entry_name(name, sizeof name - 1);
    if (_CheckExt()) {
      EntryOut out;
      entry_begin_without_crc(&out);
      if (!copy_stored(&source, source.end - source.position, &out)) {
        if (out.failed) return ARC_END; /* the write limit: the engine stops the scan */
        state->damaged |= DAMAGE_UNREAD;
      }
      RFlags |= RF_EXTRA_READING;
      handed = 1;
    }
  }
  if (!handed && state->mode == MODE_AFTER) {
    state->mode = MODE_DONE;
    handed = entry_after_archive(state->next, _P_Seek(0, 2), &state->damaged);
    if (handed < 0) return ARC_END; /* the write limit: the engine stops the scan */
  }
  if (!handed) return archive_end(state);
  return entry_handed(&gzip, sizeof gzip);
}
