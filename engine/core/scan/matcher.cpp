// The record matcher: check records against the page area, and the search
// of every position of a file.
#include "engine/core/scan/matcher.h"

#include <cstring>

#include "engine/core/bases/base_object.h"
#include "engine/core/runtime/checksum.h"
#include "engine/core/runtime/core.h"
#include "engine/core/runtime/events.h"
#include "engine/core/runtime/field.h"
#include "engine/core/runtime/link_module.h"
#include "engine/core/scan/scan_internal.h"

namespace scan {
namespace {

// Compares the check records of the loaded bases with the page area and returns the first record
// that matches. Bases are tried in load order and their records by index; the table decides which
// test runs, and a test combines byte checks with the answer of a link module. Before tables are
// matched, compute_page_sums() must have run on the current page contents, because short checksums
// at the page starts come from its results. search_everywhere() works differently: it slides a
// window over the whole file and uses prepared lists of records instead of the tables.
constexpr uint16_t kNoModule = 0xFFFF;
// Prefix lengths 0 to 256, hence one more than 256.
constexpr uint32_t kSumPrefixes = 257;
constexpr uint32_t kMatchReportOption = 0x2;
// A first check over fewer bytes than this is too weak to warn of a variant.
constexpr uint8_t kVariantKind = 8;
constexpr uint32_t kSearchWindow = page::kPageCSize;
constexpr uint32_t kSearchHalf = kSearchWindow / 2;

uint32_t g_matcher_options = 0;

using rt::field;

// The result 0 means that no prefix sums are kept for this offset.
uint32_t sums_offset(uint32_t page_offset) {
  switch (page_offset) {
    case page::kHeader:
      return work::kSumsHeader;
    case page::kPageA:
      return work::kSumsPageA;
    case page::kPageB:
      return work::kSumsPageB;
    default:
      return 0;
  }
}

// Record checksum of `length` page bytes at `offset`; false when they leave the page area.
bool page_checksum(ScanEngineCore& core, uint32_t offset, uint32_t length, uint32_t* sum) {
  // The sum is formed in 64 bits, so a large offset or length cannot wrap past the bound.
  if (uint64_t(offset) + length > page::kSize) return false;
  const uint32_t sums = sums_offset(offset);
  // Prefix sums are 4 bytes apart, so a length of 10 is read at sums + 40. Longer ranges and other
  // offsets are computed on the spot.
  if (sums != 0 && length < kSumPrefixes) {
    *sum = core.work->get<uint32_t>(sums + 4 * length);
    return true;
  }
  *sum = record_checksum(core.page.data() + offset, length);
  return true;
}

// The kind is also the length: 0 asks nothing, 1 compares a byte, 2 a word, and from 3 on the word
// and the checksum of that many bytes must both agree. value_optional lets a zero value1 skip the
// word test, but only from kind 3 on, where the checksum still decides.
bool first_check(ScanEngineCore& core, const CheckRecord& c, bool value_optional) {
  const uint8_t* page = core.page.data();
  if (c.kind == 0) return true;
  // At least two bytes are demanded even for kind 1, as a word is read below.
  if (uint64_t(c.offset1) + std::max<uint32_t>(c.kind, 2) > page::kSize) return false;
  if (c.kind == 1) return page[c.offset1] == (c.value1 & 0xFF);
  const uint16_t word = uint16_t(page[c.offset1] | page[c.offset1 + 1] << 8);
  const bool value_ok = (value_optional && c.value1 == 0) || word == c.value1;
  if (c.kind == 2) return word == c.value1;
  if (!value_ok) return false;
  uint32_t sum;
  return page_checksum(core, c.offset1, c.kind, &sum) && sum == c.sum1;
}

bool second_check(ScanEngineCore& core, const CheckRecord& c) {
  // No second range means no match by bytes. A table-3 or table-4 record of this sort can match
  // only through its module.
  if (c.length2 == 0) return false;
  uint32_t sum;
  return page_checksum(core, c.offset2, c.length2, &sum) && sum == c.sum2;
}

// Tables below kFiles carry no sub-type. Otherwise one shared bit is enough: a record with 0x0A
// passes for 0x02 but not for 0x04, and a record with 0 does not pass. Heuristic records need
// exactly 1 when bit 0x10 of the disk byte is set.
bool subtype_passes(ScanEngineCore& core, int table, const CheckRecord& c) {
  if (table < table::kFiles) return true;
  if (table == table::kHeuristics && (core.page.get<uint8_t>(page::kDisk) & 0x10) != 0) return c.subtype == 1;
  return (c.subtype & core.page.get<uint8_t>(page::kSubType)) != 0;
}

// Null stands both for a record without a module and for a module that is not there. Callers that
// treat the two differently also look at the index.
LinkModule* module_of(const BaseObject& base, int table, uint16_t index) {
  if (index == kNoModule || index >= base.modules[table].size()) return nullptr;
  return base.modules[table][index].get();
}

const char* record_name(const BaseObject& base, int table, const uint8_t* record) {
  return base.name_text(field<uint32_t>(record, kTableLayouts[table].name_offset));
}

uint32_t ext_reference(ScanEngineCore& core) { return core.page.u32(page::kExt); }

// The modified-variant warning of tables 3 and 4.
void note_variant(ScanEngineCore& core, const BaseObject& base, int table, const uint8_t* record,
                  const CheckRecord& c) {
  // Reached when the first check held and the second did not, which suggests a changed form of a
  // known record.
  if (c.kind < kVariantKind) return;
  if (table == table::kFiles) {
    if (core.page.get<uint8_t>(page::kSubType) == 0x10) return;
    if (c.offset2 == 0x5400 && core.page.data()[0x5400] == 0xE8 &&
        call_entry(core, kIsProgram, {core.page.guest(0), ext_reference(core)}) == 0) {
      return;
    }
  }
  core.page.add_rflags(rf::kWarning);
  ObjectRecord* object = current_record(core);
  const char* name = record_name(base, table, record);
  // The name kept is that of the longest first check: after kinds 12, 9 and 20 it is the one with
  // 20. At equal length the earlier name stays.
  if (object != nullptr && c.kind > core.work->get<uint32_t>(work::kWarningKind)) {
    core.work->set<uint32_t>(work::kWarningKind, c.kind);
    object->warning_name = name;
  }
  if (object != nullptr && (object->mode & mode::kWarnAtOnce) != 0) {
    // The event shows this record's own name; afterwards the kept name returns, so that the choice
    // made above survives.
    const char* kept = object->warning_name;
    object->warning_name = name;
    raise(core, sev::kWarning, object);
    object->warning_name = kept;
  }
}

// Tables 3 and 4: the first check, then the module or the second check.
bool detection_record_matches(ScanEngineCore& core, BaseObject& base, int table, const uint8_t* record) {
  const CheckRecord c = parse_check_record(table, record);
  if (!subtype_passes(core, table, c)) return false;
  // Such a record has no first condition at all, so it is refused rather than left to its second
  // check.
  if (c.kind == 0 && c.module == kNoModule) return false;
  if (!first_check(core, c, false)) return false;
  LinkModule* module = module_of(base, table, c.module);
  if (c.module != kNoModule) {
    // A table-3 record whose module is absent cannot match, while a table-4 record falls back to
    // its second check.
    if (module == nullptr && table == table::kSectors) return false;
    if (module != nullptr) {
      if (core.page.get<uint16_t>(page::kObjectType) == kObjectNested && table == table::kFiles) return false;
      const uint32_t answer = call_module(*module, core, kCallEntry);
      // Answer 1 is a match by itself, 2 leaves the decision to the second check, and other
      // answers reject the record.
      if (answer == 1) return true;
      if (answer != 2) return false;
    }
  }
  if (second_check(core, c)) return true;
  note_variant(core, base, table, record, c);
  return false;
}

// The first letters of the record name pick the mode bit. Plain "Mail" needs kMailMessages, and a
// longer name starting with it needs kMailBases; kArchives does not help either of them. Names
// starting with "Embe" can be switched off and otherwise follow the general archive rule.
bool table7_name_allowed(ScanEngineCore& core, const char* name, uint32_t object_mode) {
  const std::string_view text = name != nullptr ? name : "";
  if (text.starts_with("Embe") && (object_mode & mode::kSkipEmbedded) != 0) return false;
  if (text.starts_with("Mail")) {
    return text.size() == 4 ? (object_mode & mode::kMailMessages) != 0 : (object_mode & mode::kMailBases) != 0;
  }
  if ((object_mode & mode::kArchives) != 0) return true;
  // The narrower mode accepts archives only if the header starts with "Pack" or the sub-type has a
  // bit of 0x0A. The value 0xFF is left out because a pass starts with it, before an entry has
  // said more.
  if ((object_mode & mode::kPackedArchives) == 0) return false;
  if (std::memcmp(core.page.data() + page::kHeader, "Pack", 4) == 0) return true;
  const uint8_t subtype = core.page.get<uint8_t>(page::kSubType);
  return (subtype & 0x0A) != 0 && subtype != 0xFF;
}

// Tables 6 and 7: formats that a module must confirm (answer 0).
bool format_record_matches(ScanEngineCore& core, BaseObject& base, int table, const uint8_t* record) {
  const CheckRecord c = parse_check_record(table, record);
  if (!subtype_passes(core, table, c)) return false;
  const ObjectRecord* object = current_record(core);
  const uint32_t object_mode = object != nullptr ? object->mode : core.current_mode;
  // The name is tested first, so formats that were not asked for cost no module call.
  if (table == table::kArchives && !table7_name_allowed(core, record_name(base, table, record), object_mode)) {
    return false;
  }
  if (!first_check(core, c, false)) return false;
  // The second check is optional here, unlike in tables 3 and 4, where a zero length rejects.
  if (c.length2 != 0 && !second_check(core, c)) return false;
  LinkModule* module = module_of(base, table, c.module);
  if (module == nullptr) return false;
  core.page.set_u32(page::kPN, 0);
  // During the call both handle fields name the scanned file; the old value is put back afterwards
  // for whoever relies on it.
  const uint32_t second = core.page.u32(page::kSecondHandle);
  core.page.set_u32(page::kSecondHandle, core.page.u32(page::kFileHandle));
  core.page.set_u32(page::kRFlags, core.page.u32(page::kRFlags) & ~rf::kUnpacking);
  // The file stands where the format is looked for (an archive's offset in
  // it, such as the end of an executable's image): every record's module
  // finds it there, whatever an earlier module read.
  rt::ModuleFile* file = core.files.get(core.page.u32(page::kFileHandle));
  // Asks for the current position without moving. With no file, or a failed seek, at stays
  // negative and nothing is restored.
  const int64_t at = file != nullptr ? file->seek(0, 1) : -1;
  const uint64_t refused = core.work->refused_saves;
  const uint32_t answer = call_module(*module, core, kCallEntry);
  if (at >= 0) file->seek(at, 0);
  core.page.set_u32(page::kSecondHandle, second);
  // A module keeps what its format check found in a saved state for its
  // next calls. A save refused there (the scan's room for saved states is
  // spent) cut the check short, whatever it answered: "not this format"
  // then says nothing of the file, which is not completely checked.
  if (core.work->refused_saves != refused) core.page.add_rflags(rf::kNotCompletelyChecked);
  return answer == 0;
}

// Table 5 suspicion records (length 2 is 0).
bool suspicion_record_matches(ScanEngineCore& core, BaseObject& base, const uint8_t* record) {
  const CheckRecord c = parse_check_record(table::kHeuristics, record);
  if (c.length2 != 0 || !subtype_passes(core, table::kHeuristics, c)) return false;
  LinkModule* module = module_of(base, table::kHeuristics, c.module);
  // The module is asked before the bytes are compared. Its answer 1 is enough; after another
  // answer the first check can still match, unless the kind is 0.
  if (module != nullptr && call_module(*module, core, kCallEntry) == 1) return true;
  return c.kind != 0 && first_check(core, c, true);
}

// Table 5 exclusion records (length 2 is nonzero).
bool exclusion_record_matches(ScanEngineCore& core, BaseObject& base, const uint8_t* record) {
  const CheckRecord c = parse_check_record(table::kHeuristics, record);
  if (c.length2 == 0 || !subtype_passes(core, table::kHeuristics, c)) return false;
  if (c.kind == 0 && c.module == kNoModule) return false;
  // A zero value1 counts as "no word given" here, so from kind 3 on the checksum alone can satisfy
  // the first check.
  if (!first_check(core, c, true)) return false;
  if (LinkModule* module = module_of(base, table::kHeuristics, c.module); module != nullptr) {
    const uint32_t answer = call_module(*module, core, kCallEntry);
    if (answer == 1) return true;
    if (answer != 2) return false;
  }
  return second_check(core, c);
}

// Table-4 candidates for the current sub-type: the first and last record
// whose sub-type byte shares a bit with it, kept per sub-type in the base's
// area (first + 1 and last + 1; 0xFFFFFFFF when there is none).
std::pair<uint32_t, uint32_t> table4_range(BaseObject& base, uint8_t subtype) {
  // A slot takes 8 bytes, so sub-type 0x10 lies at byte 128, and the area needs 2048 bytes for all
  // sub-types. The stored numbers are one too high so that zero can mean "not computed yet": the
  // slots must start zeroed, and be zeroed again if table4_bytes changes.
  uint8_t* slot = base.area.data() + size_t(subtype) * 8;
  uint32_t first, last;
  std::memcpy(&first, slot, 4);
  std::memcpy(&last, slot + 4, 4);
  if (first == 0) {
    first = last = 0xFFFFFFFF;
    // For the bytes 01 02 03 04 and sub-type 02 the records 1 and 2 qualify: 2 and 3 are stored, 1
    // and 2 returned. Records between the ends may still not qualify, so the sub-type is tested
    // again for each.
    for (uint32_t i = 0; i < base.table4_bytes.size(); ++i) {
      if ((base.table4_bytes[i] & subtype) == 0) continue;
      if (first == 0xFFFFFFFF) first = i + 1;
      last = i + 1;
    }
    std::memcpy(slot, &first, 4);
    std::memcpy(slot + 4, &last, 4);
  }
  // First above last gives the caller an empty loop.
  if (first == 0xFFFFFFFF) return {1, 0};
  return {first - 1, last - 1};
}

// The match points into the base's own tables and modules, so it must not outlive the base.
Match make_match(const BaseObject& base, int table, uint32_t index, const uint8_t* record) {
  Match m;
  m.base = &base;
  m.table = table;
  m.index = index;
  m.record = record;
  m.name = record_name(base, table, record);
  m.module = module_of(base, table, parse_check_record(table, record).module);
  return m;
}

void on_match(ScanEngineCore& core, const Match& m) {
  // Runs for matches of any table that goes through match_table_from(), so a packer or heuristic
  // match replaces the name as well.
  if (ObjectRecord* object = current_record(core); object != nullptr) object->detection_name = m.name;
  if ((g_matcher_options & kMatchReportOption) == 0) return;
  core.page.set_u32(page::kLastMatchRecord, m.index);
  core.page.set_u32(page::kLastMatchTable, uint32_t(m.table));
  core.page.set_u32(page::kLastMatchTwo, 2);
  raise(core, sev::kMatchNotice, core.page.data());
}

}  // namespace

CheckRecord parse_check_record(int table, const uint8_t* r) {
  CheckRecord c;
  c.kind = r[0];
  c.offset1 = field<uint16_t>(r, 1);
  c.value1 = field<uint16_t>(r, 3);
  // Table 3 has no sub-type byte, so its fields after value1 start one byte earlier than in the
  // other tables.
  if (table == table::kSectors) {
    c.sum1 = field<uint32_t>(r, 5);
    c.length2 = r[9];
    c.offset2 = field<uint16_t>(r, 10);
    c.sum2 = field<uint32_t>(r, 12);
    c.module = field<uint16_t>(r, 16);
    return c;
  }
  c.subtype = r[5];
  c.sum1 = field<uint32_t>(r, 6);
  c.length2 = r[10];
  c.offset2 = field<uint16_t>(r, 11);
  c.sum2 = field<uint32_t>(r, 13);
  c.module = field<uint16_t>(r, 17);
  return c;
}

// Hands out the variable itself, so a change applies to the matching of all cores in the process.
uint32_t& matcher_options() { return g_matcher_options; }

void compute_page_sums(ScanEngineCore& core) {
  for (uint32_t page_offset : {page::kHeader, page::kPageA, page::kPageB}) {
    const uint8_t* data = core.page.data() + page_offset;
    const uint32_t sums = sums_offset(page_offset);
    // Entry n is the checksum of the first n bytes, and entry 0 is 0. The bytes 01 02 give 1 and
    // then 1 ^ 0x100 ^ 2 = 0x103.
    uint32_t h = 0;
    core.work->set<uint32_t>(sums, 0);
    for (uint32_t i = 0; i + 1 < kSumPrefixes; ++i) {
      // The shift is 8 for the first four bytes and 1 after that. This must stay in step with
      // record_checksum(), because page_checksum() uses one or the other depending on length and
      // offset.
      h = i < 4 ? (h ^ (h << 8) ^ data[i]) : (h ^ (h << 1) ^ data[i]);
      core.work->set<uint32_t>(sums + 4 * (i + 1), h);
    }
  }
}

namespace {

// The records of the table from index `first` on.
std::optional<Match> match_table_from(ScanEngineCore& core, BaseObject& base, int table, uint32_t first) {
  if (table < table::kSectors || table > table::kArchives) return std::nullopt;
  const uint32_t size = kTableLayouts[table].record_size;
  uint32_t begin = first;
  uint32_t end = base.counts[table];
  if (table == table::kFiles) {
    const auto [first, last] = table4_range(base, core.page.get<uint8_t>(page::kSubType));
    begin = first;
    begin = std::max(begin, first);
    // When no record has the sub-type the range is 1 to 0, so end is at most 1 and the loop does
    // not run.
    end = std::min<uint32_t>(last + 1, base.counts[table::kFiles]);
  }
  for (uint32_t i = begin; i < end; ++i) {
    const uint8_t* record = base.tables[table].data() + size_t(i) * size;
    bool matched = false;
    switch (table) {
      case table::kSectors:
      case table::kFiles:
        matched = detection_record_matches(core, base, table, record);
        break;
      case table::kHeuristics:
        matched = suspicion_record_matches(core, base, record);
        break;
      default:
        matched = format_record_matches(core, base, table, record);
        break;
    }
    if (!matched) continue;
    Match m = make_match(base, table, i, record);
    on_match(core, m);
    return m;
  }
  return std::nullopt;
}

// The bases from `base_index` on, the first of them from record `first`.
std::optional<Match> match_bases_from(ScanEngineCore& core, int table, size_t base_index, uint32_t first) {
  for (size_t i = base_index; i < core.loaded_bases.size(); ++i) {
    // Set before the records are tried, so it already names the base, counted from 1, while its
    // modules run.
    core.work->set<uint32_t>(work::kMatchedBase, uint32_t(i + 1));
    if (auto m = match_table_from(core, *core.loaded_bases[i], table, i == base_index ? first : 0)) return m;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Match> match_table(ScanEngineCore& core, BaseObject& base, int table) {
  return match_table_from(core, base, table, 0);
}

std::optional<Match> match_records(ScanEngineCore& core, int table) { return match_bases_from(core, table, 0, 0); }

std::optional<Match> match_records_after(ScanEngineCore& core, int table, const Match& after) {
  for (size_t i = 0; i < core.loaded_bases.size(); ++i) {
    // The base is recognized by its address; if it is no longer loaded, nothing is returned.
    if (core.loaded_bases[i].get() == after.base) return match_bases_from(core, table, i, after.index + 1);
  }
  return std::nullopt;
}

// Walks the records itself instead of using match_records(), so an exclusion leaves detection_name
// alone and sends no match notice. The bits are cleared in the page flags only; the record's
// result is up to the caller.
bool exclusion_match(ScanEngineCore& core) {
  for (const auto& base : core.loaded_bases) {
    for (uint32_t i = 0; i < base->counts[table::kHeuristics]; ++i) {
      if (!exclusion_record_matches(core, *base, base->record(table::kHeuristics, i))) continue;
      core.page.set_u32(page::kRFlags, core.page.u32(page::kRFlags) & ~(rf::kSuspicion | rf::kWarning));
      return true;
    }
  }
  return false;
}

bool heuristic_check(ScanEngineCore& core) {
  const auto m = match_records(core, table::kHeuristics);
  if (!m) return false;
  ObjectRecord* object = current_record(core);
  // Flag and name are set before the event, so its handler already sees them in place.
  core.page.add_rflags(rf::kSuspicion);
  if (object != nullptr) object->suspicion_name = m->name;
  raise(core, sev::kHeuristic, object);
  return true;
}

bool search_everywhere(ScanEngineCore& core, ObjectRecord& object) {
  rt::ModuleFile* file = core.files.get(core.page.u32(page::kFileHandle));
  if (file == nullptr || !core.quick_lists || file->seek(0, 0) != 0) return false;
  // Page C serves as the buffer, so what an entry had placed there is overwritten.
  uint8_t* buffer = core.page.data() + page::kPageC;
  int64_t got = file->read(buffer, kSearchWindow);
  if (got < 0) return false;
  uint32_t filled = uint32_t(got);
  uint64_t window = 0;  // file offset of buffer[0]
  for (uint64_t position = 0;; ++position) {
    uint32_t at = uint32_t(position - window);
    // Once the first half is done, the second half moves to the front and the file refills the
    // rest: position kSearchHalf, at that offset before, is then at 0. A buffer that is not full
    // means the file has ended, and its remainder is searched in place.
    if (at >= kSearchHalf && filled == kSearchWindow) {
      std::memmove(buffer, buffer + kSearchHalf, kSearchHalf);
      got = file->read(buffer + kSearchHalf, kSearchHalf);
      filled = kSearchHalf + uint32_t(got < 0 ? 0 : got);
      window += kSearchHalf;
      at -= kSearchHalf;
      raise(core, ev::kYield, &object);
      if (core.work->stop_flag() != 0) return false;
    }
    // The search needs a whole word, so it ends when fewer than two bytes are left.
    if (uint64_t(at) + 2 > filled) return false;
    const uint16_t word = uint16_t(buffer[at] | buffer[at + 1] << 8);
    // Lists are chosen by the low 12 bits: 0x5A4D and 0x0A4D share list 0xA4D, which is why the
    // full word is compared below.
    const auto& list = (*core.quick_lists)[word & 0xFFF];
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      const CheckRecord c = parse_check_record(table::kFiles, *it);
      if (c.value1 != word || uint64_t(at) + c.kind > filled) continue;
      if (record_checksum(buffer + at, c.kind) != c.sum1) continue;
      // The second range keeps its distance from the first. With offset1 0x100, offset2 0x180 and
      // at 50 it starts at 50 + 128 = 178. If it reaches outside the buffered bytes, the record
      // does not match at this position.
      const int64_t second = int64_t(at) + c.offset2 - c.offset1;
      if (second < 0 || second + c.length2 > int64_t(filled)) continue;
      if (record_checksum(buffer + second, c.length2) != c.sum2) continue;
      for (const auto& base : core.loaded_bases) {
        const auto& table = base->tables[table::kFiles];
        // The lists hold bare record pointers, so the owner is the base whose table contains the
        // address. std::less gives a defined order even for pointers into different arrays.
        const std::less<const uint8_t*> before;
        if (table.empty() || before(*it, table.data()) || !before(*it, table.data() + table.size())) continue;
        object.detection_name = record_name(*base, table::kFiles, *it);
      }
      object.result |= rf::kDetected;
      raise(core, sev::kDetected, &object);
      // No cure is tried for a match found this way: answer 1 is noted as a failed cure, 2 as a
      // request to delete.
      const int32_t answer = raise(core, sev::kCureQuery, &object);
      if (answer == 1) object.result |= rf::kCureFailed;
      if (answer == 2) object.result |= rf::kDeleteRequested;
      return true;
    }
  }
}

}  // namespace scan
