// Calling link modules, and the jump records behind "__DoJump".
#include <cstring>

#include "engine/core/bases/base_object.h"
#include "engine/core/runtime/callbacks.h"
#include "engine/core/runtime/checksum.h"
#include "engine/core/runtime/core.h"
#include "engine/core/runtime/events.h"
#include "engine/core/runtime/field.h"
#include "engine/core/runtime/link_module.h"

namespace {

constexpr uint16_t kObjectNestedHandle = 0x40;
// With this bit in the core's current mode, call_module raises an event before and after each
// entry run.
constexpr uint32_t kModeFrameCalls = 0x1000000;
constexpr uint16_t kNoModule = 0xFFFF;

uint32_t run(ScanEngineCore& core, uint32_t function) { return core_run(core, function, {}).value_or(kAnswerFailed); }

using rt::field;

// The selection tests of one jump record against the guest buffer.
bool selection_matches(ScanEngineCore& core, const uint8_t* record, uint32_t buffer) {
  const uint8_t n = record[0];
  if (n == 0) return true;
  // The two masks cover offsets 0 to 63 of the buffer. An offset not selected stays zero but still
  // counts in the checksum: n = 3 with low mask 5 reads bytes 0 and 2 and sums three bytes.
  const uint32_t low_mask = field<uint32_t>(record, 1);
  const uint32_t high_mask = field<uint32_t>(record, 5);
  uint8_t selection[256] = {};
  for (unsigned k = 0; k < n; ++k) {
    // Splitting at 32 keeps each shift below the width of the mask, as a wider shift is undefined.
    const bool taken = k < 32 ? ((low_mask >> k) & 1) != 0 : (k < 64 && ((high_mask >> (k - 32)) & 1) != 0);
    if (taken) selection[k] = *core.space->checked_ptr(buffer + k, 1);
  }
  const uint16_t value = field<uint16_t>(record, 9);
  // A cheap test ahead of the checksum, low byte first: selected bytes 0xE9, 0x10 compare as
  // 0x10E9. Zero means the record has no such test.
  if (value != 0) {
    const uint16_t first = n == 1 ? selection[0] : uint16_t(selection[0] | selection[1] << 8);
    if (first != value) return false;
  }
  return record_checksum(selection, n) == field<uint32_t>(record, 11);
}

uint32_t std_jump(ScanEngineCore& core, uint32_t buffer, const uint8_t* record) {
  const uint32_t args[] = {buffer, record[17], field<uint16_t>(record, 18), field<uint16_t>(record, 20),
                           field<uint16_t>(record, 22)};
  return core_call_entry(core, kDoStdJump, args);
}

}  // namespace

uint32_t call_module(LinkModule& module, ScanEngineCore& core, int mode) {
  core.raise(ev::kYield);
  // For this object type no module runs, whatever the mode, and the first two bytes of page C are
  // zeroed.
  if (core.page.get<uint16_t>(page::kObjectType) == kObjectNestedHandle) {
    core.page.set<uint16_t>(page::kPageC, 0);
    return kAnswerNestedHandle;
  }
  if (mode == kCallCure) return module.cure == 0 ? kAnswerNoCure : run(core, module.cure);
  if (module.entry == 0) return kAnswerNoEntry;
  // Read once before the run, so the end event pairs with the begin event even if the module
  // changes the mode.
  const bool framed = (core.current_mode & kModeFrameCalls) != 0;
  if (framed) {
    const ModuleCallEvent begin{&module, 2};
    core.raise(ev::kModuleCallBegin, &begin);
  }
  const uint32_t answer = run(core, module.entry);
  if (framed) {
    const ModuleCallEvent end{&module, 0};
    core.raise(ev::kModuleCallEnd, &end);
  }
  return answer;
}

// Tries the jump records base by base; the first nonzero result ends the search, and a zero one
// lets the next matching record try.
uint32_t do_jump(ScanEngineCore& core, uint32_t buffer) {
  core.raise(ev::kYield);
  for (const auto& base : core.loaded_bases) {
    for (uint32_t i = 0; i < base->counts[table::kJumps]; ++i) {
      const uint8_t* record = base->record(table::kJumps, i);
      if (record == nullptr || !selection_matches(core, record, buffer)) continue;
      const uint16_t index = field<uint16_t>(record, 15);
      uint32_t result;
      if (index == kNoModule) {
        result = std_jump(core, buffer, record);
      } else {
        if (index >= base->modules[table::kJumps].size()) continue;
        const uint32_t answer = call_module(*base->modules[table::kJumps][index], core, kCallEntry);
        // A module without an entry is treated like a record without a module.
        if (answer == kAnswerNoEntry) {
          result = std_jump(core, buffer, record);
        } else {
          // The guest knows no failed-call answer: it sees 0, as for nothing found.
          result = record[17] == 0 && answer != kAnswerFailed ? answer : 0;
        }
      }
      if (result != 0) return result;
    }
  }
  return 0;
}
