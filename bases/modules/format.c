/* The entry points of the bundled set: every file is one entry whose first
 * 1024 bytes stand in _Page_A (zero-filled after the end of the file), with
 * sub-type 1. The set cures nothing: its detections are test files and
 * containers, which are deleted or reported, never rewritten. */
#include "lib.h"

#define ENTRY_PAGE_BYTES 1024u
#define SUB_TYPE_FILE 1
#define CURE_INCURABLE 5

u32 DoStdJump(void) { return 0; }

u32 IsProgram(void) { return 1; }

u32 GetFirstEntry(void) {
  memset(Page_A, 0, ENTRY_PAGE_BYTES);
  _Seek(0);
  _Read(Page_A, ENTRY_PAGE_BYTES);
  Sub_Type = SUB_TYPE_FILE;
  return 1;
}

u32 GetNextEntry(void) { return 0; }

u32 CureStdFile(void) { return CURE_INCURABLE; }

u32 CureStdSector(void) { return 0; }

/* No second look at an offset: the archivers find their archive themselves
 * wherever it starts in the file (a ZIP by its end record), and an offset
 * here would take the same archive apart a second time. Archives behind an
 * executable's image are looked for at its end by the engine. */
i32 GetArchOffs(void) { return -1; }
