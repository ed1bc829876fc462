// Record matching: the check records of tables 3 to 7 against the page area
// that the link modules filled, and the search of every file position.
#pragma once

#include <cstdint>
#include <optional>

class BaseObject;
class ScanEngineCore;
struct LinkModule;

namespace scan {

struct ObjectRecord;

struct Match {
  const BaseObject* base = nullptr;
  int table = 0;
  uint32_t index = 0;
  const uint8_t* record = nullptr;
  const char* name = nullptr;    // the record's detection name reference
  LinkModule* module = nullptr;  // the record's link module, when it exists
  bool operator==(const Match& other) const { return record == other.record; }
};

// The common fields of a check record (tables 3 to 7).
struct CheckRecord {
  uint8_t kind = 0;
  uint16_t offset1 = 0;
  uint16_t value1 = 0;
  uint8_t subtype = 0;  // tables 4 to 7
  uint32_t sum1 = 0;
  uint8_t length2 = 0;
  uint16_t offset2 = 0;
  uint32_t sum2 = 0;
  uint16_t module = 0xFFFF;
};
CheckRecord parse_check_record(int table, const uint8_t* record);

// Matcher options (bit 0x2: every match is reported with event 8192).
uint32_t& matcher_options();

// The record checksums of the page prefixes at 0, 0x400 and 0x800.
void compute_page_sums(ScanEngineCore& core);

std::optional<Match> match_table(ScanEngineCore& core, const BaseObject& base, int table);
std::optional<Match> match_records(ScanEngineCore& core, int table);
// The next matching record after `after` (in the order match_records tries
// them): every format that recognises a file, one after the other.
std::optional<Match> match_records_after(ScanEngineCore& core, int table, const Match& after);
bool exclusion_match(ScanEngineCore& core);
bool heuristic_check(ScanEngineCore& core);
bool search_everywhere(ScanEngineCore& core, ObjectRecord& record);

}  // namespace scan
