/* The state of an archiver between its calls. The engine calls the
 * archiver once per entry and scans each entry (perhaps another archive of
 * the same kind) in between, so the state goes on the engine's save stack
 * at the end of a call and comes back at the start of the next one: nested
 * archives push and pop in order. */
#ifndef BASES_ARCHIVE_STATE_H
#define BASES_ARCHIVE_STATE_H

#include "lib.h"

typedef struct {
  u32 magic;   /* which archiver saved it */
  u32 mode;    /* archiver's own */
  u32 next;    /* offset of the next header */
  u32 count;   /* entries handed over */
  u32 damaged; /* an entry was cut short or failed its check */
} ArchiveState;

/* Any archiver's state: it begins with the archiver's magic. */
static inline int save_block(const void* state, u32 size) { return _S_Save(state, size) == size; }

/* Only the bundled archivers save states, none larger than the buffer, so
 * that a stray block cannot overrun it. */
#define STATE_MAX 2048u

/* A state of `min` to `max` bytes that begins with the magic: its size, or
 * 0 when the block on the stack is not one. */
static inline u32 load_sized_block(void* state, u32 min, u32 max, u32 magic) {
  u8 block[STATE_MAX];
  const u32 size = _S_Load(block);
  if (max > STATE_MAX || size < 4 || size < min || size > max || le32(block) != magic) return 0;
  memcpy(state, block, size);
  return size;
}

static inline int load_block(void* state, u32 size, u32 magic) {
  return load_sized_block(state, size, size, magic) != 0;
}

static inline int state_save(const ArchiveState* state) { return save_block(state, sizeof *state); }
static inline int state_load(ArchiveState* state, u32 magic) { return load_block(state, sizeof *state, magic); }

/* The end of an archive: damage reports the archive as corrupted, so that
 * what could not be checked never reads as clean. */
static inline u32 archive_end(const ArchiveState* state) {
  if (!state->damaged) return ARC_END;
  RFlags |= RF_CORRUPTED;
  return ARC_FAILED;
}

/* The end of an object that could not be read to its end (a limit of the
 * module, not damage): reported as not completely checked. */
static inline u32 archive_not_checked(void) {
  RFlags |= RF_NOT_CHECKED;
  return ARC_FAILED;
}

#endif
