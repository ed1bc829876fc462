// The base set list "zeb.set", base files and the load record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/sign/key_record.h"

class BaseObject;
class ScanEngineCore;
class SymbolTable;

struct BasesDate {
  uint16_t year = 0;
  uint8_t month = 0;
  uint8_t day = 0;
  uint32_t time = 0;  // hour << 24 | minute << 16 | second << 8 | ms / 10
};
bool operator<(const BasesDate& a, const BasesDate& b);

// One per process; the data of the load events.
struct LoadRecord {
  uint32_t file_size = 0;
  uint32_t bytes_done = 0;
  uint32_t total_bytes = 0;
  uint32_t unused = 0;
  uint32_t names_count = 0;
  uint32_t records_count = 0;
  const char* current_file = "";
  const char* set_path = "";
  uint32_t records_per_table[8] = {};
  uint32_t files_with_header = 0;
  BasesDate newest;
  BasesDate current;
  uint8_t verdict_mask = 0;
};
LoadRecord& load_record();

// A list or base file as the loader read it, through one descriptor. The
// host checks the signature over these bytes and the loader loads these
// same bytes: a file renamed over the path in between changes nothing.
using FileBytes = std::vector<uint8_t>;
// Data of event 2048 (signature check). `bytes` is null when the file did not
// open or could not be read whole; the host then answers -1007.
struct SignCheckSubject {
  const char* path;
  const FileBytes* bytes;
};

// The host's answer to event 2048 in this system: the signature check of the
// subject's bytes (any-key mode with `keys`), -1007 without bytes.
int32_t sign_check_subject(const void* subject, const zumsign::SignKeyRef* keys, size_t key_count);

// Files larger than these are not read (a base file's offsets are 32-bit).
inline constexpr size_t kMaxBaseFileBytes = size_t(1) << 30;
inline constexpr size_t kMaxSetListBytes = size_t(1) << 20;
// The whole file at `path`, or nothing when it does not open, cannot be read
// or is larger than `limit`.
std::optional<FileBytes> read_file_bytes(const char* path, size_t limit);

// Loads a base set into the core; 1 when every entry point was found.
int load_base_set(ScanEngineCore& core, const char* set_path);
// Loads one base file into `base`; returns the number of blocks loaded.
int load_base_file(BaseObject& base, const char* path, SymbolTable& symbols, ScanEngineCore& core);
// The same from the bytes already read from `path` (null: not found).
int load_base_file(BaseObject& base, const char* path, const FileBytes* bytes, ScanEngineCore& core);
void unload_bases(ScanEngineCore& core);
// The entries of a set list's bytes (each a path relative to the list's
// folder, cut to capacity - 1 bytes as the loader cuts them), in order; its
// comment lines go to comment when one is given.
std::vector<std::string> set_list_entries(const FileBytes& bytes, int capacity,
                                          const std::function<void(const char*)>& comment = nullptr);
// One line of the set list (see the format); bytes consumed, 0 at the end.
int read_set_line(char* buffer, int capacity, int fd);
// The same over bytes in memory, from `*position`, which moves past the line.
int read_set_line(char* buffer, int capacity, const FileBytes& bytes, size_t* position);

// Offers a table-4 record to the quick-lookup lists; 1 when added.
int quick_list_add(ScanEngineCore& core, const uint8_t* record);
void quick_lists_clear(ScanEngineCore& core);
// Drops the quick-lookup entries that point into [begin, end).
void quick_lists_forget(ScanEngineCore& core, const uint8_t* begin, const uint8_t* end);
