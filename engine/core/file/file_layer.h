#pragma once
// The engine's handle-based file interface over memory and disk files.

#include <cstddef>
#include <cstdint>

#include "engine/core/file/temp_file_manager.h"

// The engine's handle-based file interface. Temporary files named by
// GetTempFileName live in memory while the manager's limit allows; every
// other path is a disk file. None of these functions throws.

namespace zumio {

using HANDLE = TFileNode*;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});

inline constexpr uint32_t GENERIC_READ = 0x80000000u;
inline constexpr uint32_t GENERIC_WRITE = 0x40000000u;
inline constexpr uint32_t CREATE_NEW = 1;
inline constexpr uint32_t CREATE_ALWAYS = 2;
inline constexpr uint32_t OPEN_EXISTING = 3;
inline constexpr uint32_t OPEN_ALWAYS = 4;
inline constexpr uint32_t TRUNCATE_EXISTING = 5;
inline constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr uint32_t FILE_BEGIN = 0;
inline constexpr uint32_t FILE_CURRENT = 1;
inline constexpr uint32_t FILE_END = 2;

// A disk path opens only when it is a regular file (checked on the open
// descriptor), without waiting in open; write access does not follow a final
// symbolic link.
HANDLE CreateFile(const char* path, uint32_t access, uint32_t share, void* security, uint32_t creation, uint32_t flags,
                  HANDLE template_file);
bool ReadFile(HANDLE file, void* buffer, uint32_t size, uint32_t* count, void* unused);
bool WriteFile(HANDLE file, const void* data, uint32_t length, uint32_t* count, void* unused);
bool CloseHandle(HANDLE file);
uint32_t SetFilePointer(HANDLE file, int32_t distance, int32_t* high, uint32_t method);
bool SetEndOfFile(HANDLE file);
uint32_t GetFileSize(HANDLE file, uint32_t* high);
bool DeleteFile(const char* path);
uint32_t GetFileAttributes(const char* path);
bool SetFileAttributes(const char* path, uint32_t attributes);

// The process's private temporary folder, made (mode 0700) on first use
// under the folder ChooseTempBase gives. Returns the length of the text; when
// it does not fit the buffer nothing is copied and the size needed (with the
// terminator) is returned. 0 when the folder cannot be made.
uint32_t GetTempPath(uint32_t size, char* buffer);
// "TMP" when set and readable and writable, else "TEMP" likewise, else "/tmp".
const char* ChooseTempBase();
// Makes "%s/%s%x%x%04x.tmp" and registers the name as a temporary file (in
// memory when the manager allows). Returns `number`; the name is empty when
// it does not fit `size`.
uint32_t GetTempFileName(const char* folder, const char* prefix, uint32_t number, char* out, size_t size);
uint32_t GetFullPathName(const char* path, uint32_t size, char* buffer, char** name_part);
// Reads ZUMMAXMEMFILES (kilobytes) or the physical memory size into the
// manager's limit. Returns 1.
int LoadMemoryLimit();

const char* StrRChr(const char* text, int c);

// The low-memory interface of the engine's memory object: there is no low
// memory to read on this platform, so each call finds nothing.
uint32_t LowMemRead(uint32_t address, uint32_t length, void* destination, uint32_t unused);
uint32_t LowMemWrite(uint32_t position);
uint32_t LowMemSize();
uint32_t LowMemBase();
uint32_t LowMemPageCount();
uint32_t LowMemFlags();
uint32_t LowMemUnused();

}  // namespace zumio
