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
  u32 damaged; /* an entry was cut short or failed its check; or DAMAGE_UNREAD (lib.h) */
  u32 extra;   /* what is read now is an extra reading (below): EXTRA_* */
} ArchiveState;

/* The reading now is an extra one, begun after a main reading that was
 * whole, or damaged. */
#define EXTRA_AFTER_WHOLE 1u
#define EXTRA_AFTER_DAMAGE 2u

/* What is read from here on is an extra reading. */
static inline void begin_extra(ArchiveState* state) {
  if (!state->extra) state->extra = state->damaged ? EXTRA_AFTER_DAMAGE : EXTRA_AFTER_WHOLE;
}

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

/* The answer of a format check that found the format: its state saved for
 * the calls that take the archive apart. A save the engine refuses (its
 * room for the scan is spent) leaves nothing to go on with, and the check
 * says "not this format"; the engine, which refused it, reports the file
 * not completely checked, never clean. */
static inline u32 format_found(const void* state, u32 size) {
  return save_block(state, size) ? ARC_IS_FORMAT : ARC_NOT_FORMAT;
}

static inline int state_save(const ArchiveState* state) { return save_block(state, sizeof *state); }
static inline int state_load(ArchiveState* state, u32 magic) { return load_block(state, sizeof *state, magic); }

/* The end of an object that could not be read to its end (a limit of the
 * module, not damage): reported as not completely checked. */
static inline u32 archive_not_checked(void) {
  RFlags = (RFlags & ~RF_PROTECTED) | RF_NOT_CHECKED;
  return ARC_FAILED;
}

/* The end of an archive: damage reports the archive as corrupted, so that
 * what could not be checked never reads as clean, and a read of the file
 * that failed as not completely checked. Corrupted means the file
 * is of the format from its own start (or by its own end record) and its
 * format's readers fail on it too. What an archiver reads besides, only
 * because a lenient reader would (an archive found by searching inside
 * another file, local entries no directory describes, what follows an
 * archive's end, a second reading of an entry whose headers disagree), is
 * an extra reading: what it finds is checked, an infection is the verdict,
 * and where it does not parse or is cut short it is dropped, never a
 * verdict of its own. */
static inline u32 archive_end(const ArchiveState* state) {
  if (state->damaged & DAMAGE_UNREAD) return archive_not_checked();
  if (state->extra ? state->extra != EXTRA_AFTER_DAMAGE : !state->damaged) return ARC_END;
  RFlags |= RF_CORRUPTED;
  return ARC_FAILED;
}

/* The answer for an entry in the current file: its archiver's state kept
 * for the next call. A state the engine cannot keep (its budget for the
 * scan is spent) leaves the archive not checked to its end: a limit, not
 * damage. */
static inline u32 entry_handed(const void* state, u32 size) {
  return save_block(state, size) ? ARC_ENTRY : archive_not_checked();
}

#endif
