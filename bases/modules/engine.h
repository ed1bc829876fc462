/* What the engine offers link modules: the page area fields and the
 * callbacks, under their link names (the compiler adds the leading "_").
 * Modules are freestanding: no C library, only these and what lib.c gives. */
#ifndef BASES_ENGINE_H
#define BASES_ENGINE_H

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef int i32;

/* Page area. */
extern u8 Header[1024];
extern u8 Page_A[1024];
extern u8 Page_B[1024];
extern u8 Page_C[32768];
extern char Zip_Name[512];
extern char Full_Name[512];
extern char* Name;
extern u8 Sub_Type;
extern u32 RFlags;
extern u32 File_Length;
extern u32 P_N;

/* Result flags a module may set for its step. RF_NOT_CHECKED is the
 * temporary-file failure bit, the one an ended archive passes on that the
 * engine reports as "not completely checked": the module could not take the
 * object apart to its end for a reason other than damage. */
#define RF_CORRUPTED 0x20u
#define RF_PROTECTED 0x800u
#define RF_NOT_CHECKED 0x8000u
/* An archive not taken apart whole for a reason that is no damage, which the
 * engine reports by name, never as clean: an entry packed by a method the
 * module does not unpack (bzip2, LZMA, Deflate64 ...); one piece of an
 * archive split over several files. */
#define RF_UNSUPPORTED_METHOD 0x2000u
#define RF_ARCHIVE_PIECE 0x20000u
/* The entry in the current file comes from an extra reading (see
 * archive_state.h): the engine checks what it holds, and its damage is no
 * verdict. Set with the entry's answer; the engine clears it. */
#define RF_EXTRA_READING 0x80000u

/* The current file (the entry being written) and the second file (the
 * archive being read); counts of the second file are taken as 16 bits. */
u32 _Read(void* buffer, u32 count);
u32 _Write(const void* buffer, u32 count);
u32 _Seek(u32 position);
u32 _Ch_Size(u32 length);
u32 _P_Read(void* buffer, u32 count);
u32 _P_Seek(i32 position, i32 origin);
u32 _CheckExt(void);
u32 _S_Save(const void* data, u32 length);
u32 _S_Load(void* buffer);

/* A prefix a line may begin with: `text` in lower case where `any_case`. */
typedef struct {
  const char* text;
  u32 length;
  int any_case;
} LinePrefix;
/* The offset of the first line start in data[0, length) that begins with
 * one of prefixes[0, count) (16 at most), or may (the data ends first), or
 * `length`. Offset 0 is a line start when `at_line_start` is nonzero; any
 * other offset is one when a CR or an LF stands before it. */
u32 _Find_Line(const void* data, u32 length, u32 at_line_start, const LinePrefix* prefixes, u32 count);

/* Answers of an archiver's extract call. */
#define ARC_ENTRY 0u  /* an entry is in the current file */
#define ARC_END 1u    /* no more entries */
#define ARC_FAILED 2u /* ends the archive, passing the step's flags on */
/* Answer of the format check (_P_N = 0): 0 is the format. */
#define ARC_IS_FORMAT 0u
#define ARC_NOT_FORMAT 1u

#endif
