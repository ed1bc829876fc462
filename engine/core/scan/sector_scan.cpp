// SectorScan: boot records and the memory object matched against table 3,
// and their cures.
#include "engine/core/scan/sector_scan.h"

#include <cstring>

#include "engine/core/bases/base_object.h"
#include "engine/core/runtime/link_module.h"
#include "engine/core/scan/matcher.h"
#include "engine/core/scan/object_scan.h"
#include "engine/core/scan/scan_steps.h"
#include "engine/core/support/disk.h"

namespace scan {
namespace {

// The standard sector cure that overwrites the sector (a deletion).
constexpr uint8_t kMethodOverwrite = 2;
// A cured sector is scanned again, at most this many more times.
constexpr int kMaxSectorRescans = 13;
// "_Sub_Type" while the heuristic check of a sector runs.
constexpr uint32_t kHeuristicSubType = 1;

// Standard cure data of a table-3 record: A when its mask shares a bit with
// "_Sub_Type", else B, else none.
struct SectorCure {
  bool found = false;
  uint8_t method = 0;
  uint16_t first = 0;
  uint16_t second = 0;
  uint8_t byte = 0;
};

// Each entry takes six bytes: one that serves as both mask and method, two 16-bit values and a
// last byte. With sub-type 0x40, a byte 0x43 at offset 22 is chosen and gives method 3, with the
// values at 23 and 25 and the last byte at 27. The second entry starts at 28 and is tried only
// when the first shares no bit. memcpy is used because the values lie at odd offsets.
SectorCure sector_cure_data(ScanEngineCore& core, const uint8_t* record) {
  const uint8_t subtype = core.page.get<uint8_t>(page::kSubType);
  for (size_t at : {size_t(22), size_t(28)}) {
    if ((record[at] & subtype) == 0) continue;
    SectorCure cure;
    cure.found = true;
    cure.method = record[at] & 0xF;
    std::memcpy(&cure.first, record + at + 1, 2);
    std::memcpy(&cure.second, record + at + 3, 2);
    cure.byte = record[at + 5];
    return cure;
  }
  return {};
}

class SectorScan {
 public:
  SectorScan(ScanEngineCore& core, ObjectRecord& record) : core_(core), record_(record) {}

  void run() {
    if (!ask_disk()) return;
    if (record_.object_type == kObjectMemory) {
      scan_memory(core_);
      return;
    }
    const uint32_t length = uint32_t(strnlen(record_.name, page::kFullNameSize - 1));
    core_.page.set_u32(page::kName, core_.page.guest(page::kFullName));
    // A boot record has no extension, so "_Ext" points at the end of the name and reads as empty.
    // The length is measured on record_.name, so "_Full_Name" must hold the same text.
    core_.page.set_u32(page::kExt, core_.page.guest(page::kFullName + length));
    core_.page.set_u32(page::kFileLength, 512);
    entries();
  }

 private:
  bool ask_disk() {
    uint16_t cx = 0;
    uint8_t head = 0;
    if (!zumio::disk_max_chs(&cx, &head)) {
      record_.result |= rf::kReadFailed | rf::kNotScanned;
      return false;
    }
    core_.page.set<uint16_t>(page::kDiskMaxCX, cx);
    core_.page.set<uint16_t>(page::kDiskMaxDH, head);
    // A set skip bit ends the test at once, and the object message is then not raised.
    if ((raise(core_, sev::kObjectQuery, &record_) & 1) != 0 ||
        raise(core_, sev::kObjectMessage, record_.name) == 0x11) {
      record_.result |= rf::kNotScanned;
      return false;
    }
    return true;
  }

  void entries() {
    record_.entry_number = -1;
    int32_t count = 0;
    for (uint32_t more = call_entry(core_, kGetFirstEntry, {core_.page.guest(0)}); more != 0;
         more = call_entry(core_, kGetNextEntry, {core_.page.guest(0)})) {
      // Tested before the count goes up: 65536 entries are handled, and one more marks the object
      // as not completely checked.
      if (count == kMaxEntries) {
        record_.result |= rf::kNotCompletelyChecked;
        return;
      }
      ++count;
      // Takes over what the entry call itself reported, so that matching starts with clear step
      // flags.
      merge_and_clear_step(core_, record_);
      if ((record_.mode & mode::kEveryEntry) != 0) record_.entry_number = count;
      compute_page_sums(core_);
      if (auto m = match_records(core_, table::kSectors))
        on_match(*m);
      else
        on_no_match();
      if ((record_.mode & mode::kFlushEvents) != 0) raise(core_, sev::kEntryFlush, &record_);
      merge_and_clear_step(core_, record_);
      // Without the every-entry mode only the first entry is handled, and no kObjectDone event is
      // raised here.
      if ((record_.mode & mode::kEveryEntry) == 0) return;
      const uint32_t kept = record_.result;
      // The by-parts flag is hidden from the host during this event only; the saved result is put
      // back right after it.
      record_.result &= ~rf::kByParts;
      raise(core_, sev::kObjectDone, &record_);
      record_.result = kept;
      if (stopped(core_)) return;
    }
  }

  void on_no_match() {
    // An exclusion match ends the entry without a heuristic check or a warning or suspicion event.
    if (exclusion_match(core_)) return;
    const uint32_t flags = step_flags(core_) | record_.result;
    if ((record_.mode & mode::kHeuristics) != 0 &&
        ((record_.mode & mode::kEveryEntry) != 0 || (flags & (rf::kWarning | rf::kSuspicion)) == 0)) {
      const uint8_t subtype = core_.page.get<uint8_t>(page::kSubType);
      // The heuristic check needs its own sub-type. The old one must come back afterwards, because
      // sector_cure_data chooses the cure entry by the same byte.
      core_.page.set<uint8_t>(page::kSubType, kHeuristicSubType);
      heuristic_check(core_);
      core_.page.set<uint8_t>(page::kSubType, subtype);
    }
    report_warning_or_suspicion();
  }

  void report_warning_or_suspicion() {
    const uint32_t flags = step_flags(core_) | record_.result;
    if ((flags & rf::kDetected) != 0) return;
    // A warning outranks a suspicion. With both flags set, only the warning is raised; if the mode
    // warns at once, neither event is raised here, since the second branch requires that no
    // warning is set.
    if ((flags & rf::kWarning) != 0 && (record_.mode & mode::kWarnAtOnce) == 0) {
      core_.page.add_rflags(rf::kIncurable);
      raise(core_, sev::kWarning, &record_);
    } else if ((flags & rf::kSuspicion) != 0 && (flags & rf::kWarning) == 0) {
      core_.page.add_rflags(rf::kIncurable);
      raise(core_, sev::kSuspicion, &record_);
    }
  }

  void on_match(Match m) {
    set_step_flags(core_, (step_flags(core_) & ~rf::kCured) | rf::kDetected);
    const SectorCure data = sector_cure_data(core_, m.record);
    // A record without a fitting cure entry counts as method 2, which incurable_method rejects
    // with or without a module, so the detection event already carries the incurable flag.
    const uint8_t method = data.found ? data.method : 2;
    if (incurable_method(method, m.module != nullptr)) core_.page.add_rflags(rf::kIncurable);
    raise(core_, sev::kDetected, &record_);
    switch (ask_cure_action(core_, record_)) {
      case CureAction::Leave:
        return;
      case CureAction::Delete:
        delete_sector(m);
        return;
      case CureAction::Cure:
        break;
    }
    // One sector can match several records in turn, so each successful cure is followed by new
    // sums and a new match, whose record is cured next. With the limit of 13, at most 14 cures
    // run. The loop is left downwards only when a cure fails; a clean rescan, a stop or the limit
    // returns directly.
    for (int rescans = 0; cure_sector(core_, m) == kCureDone; ++rescans) {
      cured();
      if (stopped(core_) || rescans >= kMaxSectorRescans) return;
      compute_page_sums(core_);
      auto again = match_records(core_, table::kSectors);
      if (!again) return;
      m = *again;
    }
    if (raise(core_, sev::kCureFailed, &record_) == kAnswerDelete)
      delete_sector(m);
    else
      core_.page.add_rflags(rf::kCureFailed);
  }

  void cured() {
    // Both places must be cleared before the merge, or it would bring the old warning or suspicion
    // back into the result.
    set_step_flags(core_, step_flags(core_) & ~(rf::kSuspicion | rf::kWarning));
    record_.result &= ~(rf::kSuspicion | rf::kWarning);
    merge_step(core_, record_);
    raise(core_, sev::kCured, &record_);
  }

  // Overwrites the sector (method 2), which counts like a cure.
  void delete_sector(const Match& m) {
    // Must be set before the call: cure_sector reads this flag from "_RFlags" and then overwrites
    // at once, without asking the module.
    core_.page.add_rflags(rf::kDeleteRequested);
    if (cure_sector(core_, m) == kCureDone) cured();
  }

  ScanEngineCore& core_;
  ObjectRecord& record_;
};

}  // namespace

void scan_sectors(ScanEngineCore& core, ObjectRecord& record) { SectorScan(core, record).run(); }

CureResult cure_sector(ScanEngineCore& core, const Match& match) {
  const ObjectRecord* record = current_record(core);
  // A delete request counts whether it is still in the step flags or already merged into the
  // record. Without a current object only the step flags are read.
  const uint32_t flags = core.page.u32(page::kRFlags) | (record != nullptr ? record->result : 0);
  auto overwrite = [&core] {
    if (call_entry(core, kCureStdSector, {kMethodOverwrite, 0, 0, 0}) == cure_answer::kCured) {
      core.page.add_rflags(rf::kCured);
      return kCureDone;
    }
    core.page.add_rflags(rf::kCureFailed);
    return kCureNotDone;
  };
  if ((flags & rf::kDeleteRequested) != 0) return overwrite();
  if (match.module != nullptr) {
    // Only kStandardCure goes on to the record's own cure data below. kIncurable overwrites the
    // sector, and a successful overwrite is returned as kCureDone.
    switch (call_module(*match.module, core, kCallCure)) {
      case cure_answer::kCured:
        core.page.add_rflags(rf::kCured);
        return kCureDone;
      case cure_answer::kStandardCure:
        break;
      case cure_answer::kIncurable:
        return overwrite();
      case cure_answer::kNoModule:
        core.page.add_rflags(rf::kCureFailed);
        return kCureNotDone;
      default:
        core.page.add_rflags(rf::kUnknownAnswer);
        return kCureNotDone;
    }
  }
  const SectorCure data = sector_cure_data(core, match.record);
  // Overwriting is not accepted as an ordinary cure. It is done only for a delete request or after
  // a module's kIncurable.
  if (data.found && data.method == kMethodOverwrite) {
    core.page.add_rflags(rf::kCureFailed);
    return kCureNotDone;
  }
  // If no entry fitted the sub-type, data still has its defaults and the call goes out with method
  // 0 and zero values.
  const uint32_t answer = call_entry(core, kCureStdSector, {data.method, data.first, data.second, data.byte});
  if (answer == cure_answer::kCured) {
    core.page.add_rflags(rf::kCured);
    return kCureDone;
  }
  core.page.add_rflags(rf::kCureFailed);
  return kCureNotDone;
}

}  // namespace scan
