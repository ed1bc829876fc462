/* The state of an archiver between its calls. The engine calls the
 * archiver once per entry and scans each entry (perhaps another archive of
 * the same kind) in between, so the state goes on the engine's save stack
 * at the end of a call and comes back at the start of the next one: nested
 * archives push and pop in order. */
#ifndef BASES_ARCHIVE_STATE_H
#define BASES_ARCHIVE_STATE_H

#include "lib.h"

typedef struct {
  u32 magic;     /* which archiver saved it */
  u32 mode;      /* archiver's own */
  u32 next;      /* offset of the next header */
  u32 remaining; /* entries left to read, where known */
  u32 damaged;   /* an entry was cut short or failed its check */
} ArchiveState;

static inline int state_save(const ArchiveState *state) { return _S_Save(state, sizeof *state) == sizeof *state; }

/* Only the bundled archivers save states, all of this size; the buffer
 * has room for a larger block so that a stray one cannot overrun it. */
static inline int state_load(ArchiveState *state, u32 magic) {
  u8 block[256];
  if (_S_Load(block) != sizeof *state) return 0;
  memcpy(state, block, sizeof *state);
  return state->magic == magic;
}

/* The end of an archive: damage reports the archive as corrupted, so that
 * what could not be checked never reads as clean. */
static inline u32 archive_end(const ArchiveState *state) {
  if (!state->damaged) return ARC_END;
  RFlags |= RF_CORRUPTED;
  return ARC_FAILED;
}

#endif
