// The base set list "zeb.set", base files and the load record.
#pragma once

#include <cstdint>

#include "engine/core/support/unique_fd.h"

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

// Loads a base set into the core; 1 when every entry point was found.
int load_base_set(ScanEngineCore& core, const char* set_path);
// Loads one base file into `base`; returns the number of blocks loaded.
int load_base_file(BaseObject& base, const char* path, SymbolTable& symbols, ScanEngineCore& core);
// The same from the file already opened at `path` (not ok(): not found).
int load_base_file(BaseObject& base, const char* path, zumio::UniqueFd file, ScanEngineCore& core);
void unload_bases(ScanEngineCore& core);
// One line of the set list (see the format); bytes consumed, 0 at the end.
int read_set_line(char* buffer, int capacity, int fd);

// Offers a table-4 record to the quick-lookup lists; 1 when added.
int quick_list_add(ScanEngineCore& core, const uint8_t* record);
void quick_lists_clear(ScanEngineCore& core);
// Drops the quick-lookup entries that point into [begin, end).
void quick_lists_forget(ScanEngineCore& core, const uint8_t* begin, const uint8_t* end);
