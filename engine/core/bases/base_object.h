// One loaded base file: its record tables, link modules and detection names.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/runtime/link_module.h"

class ScanEngineCore;

constexpr int kTableCount = 8;

// Table indices of a base file, by what their records are matched against.
namespace table {
constexpr int kJumps = 1;       // jump records of "__DoJump"
constexpr int kMemory = 2;      // the memory object
constexpr int kSectors = 3;     // boot records (sectors)
constexpr int kFiles = 4;       // files and entries
constexpr int kHeuristics = 5;  // heuristic suspicions
constexpr int kPackers = 6;     // packed executables
constexpr int kArchives = 7;    // archives
}  // namespace table
constexpr uint32_t kJumpRecordSize = 24;

// Record size and name field of each table index (0 = not resolved).
struct TableLayout {
  uint32_t record_size;
  uint32_t name_offset;
};
constexpr TableLayout kTableLayouts[kTableCount] = {
    {0, 0}, {0, 0}, {25, 13}, {34, 18}, {34, 19}, {23, 19}, {23, 19}, {23, 19},
};

class BaseObject {
 public:
  BaseObject() = default;
  ~BaseObject();
  BaseObject(const BaseObject&) = delete;
  BaseObject& operator=(const BaseObject&) = delete;

  // The names text: a line-end byte, then the stored block with every line
  // feed turned into NUL, then a closing NUL.
  std::vector<char> names;
  uint32_t names_lines = 0;
  ScanEngineCore* core = nullptr;
  bool valid = true;
  std::vector<uint8_t> table4_bytes;  // byte 5 of every table-4 record
  std::string path;
  std::array<std::vector<std::unique_ptr<LinkModule>>, kTableCount> modules;
  std::array<std::vector<uint8_t>, kTableCount> tables;
  std::array<uint32_t, kTableCount> counts{};
  std::array<uint8_t, 2048> area{};

  const uint8_t* record(int table, uint32_t index) const;
  // The text a resolved name reference points at (null for a bad reference).
  const char* name_text(uint32_t ref) const;
};

void base_object_init(BaseObject& base);
// Frees everything the object holds, raising 258 between items and 259 at the end.
void base_object_destroy(BaseObject& base);
