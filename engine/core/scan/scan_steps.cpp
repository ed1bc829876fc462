// The cure action, the "_RFlags" step flags and name references shared by
// the file and sector scans.
#include "engine/core/scan/scan_steps.h"

#include <cstring>

namespace scan {

CureAction ask_cure_action(ScanEngineCore& core, ObjectRecord& record, bool answer_two_deletes) {
  switch (record.mode & mode::kCureAction) {
    case mode::kReportOnly:
      return CureAction::Leave;
    case mode::kCure:
      return CureAction::Cure;
    case mode::kDelete:
      return CureAction::Delete;
    default:
      break;
  }
  // Reached only when the mode fixes no action; the three fixed modes return without an event to
  // the host.
  const int32_t answer = raise(core, sev::kCureQuery, &record);
  if (answer == 1) return CureAction::Cure;
  // When the caller passes false for answer_two_deletes, answer 2 falls through to Leave, as does
  // each answer other than 1.
  if (answer == 2 && answer_two_deletes) return CureAction::Delete;
  return CureAction::Leave;
}

uint32_t step_flags(ScanEngineCore& core) { return core.page.u32(page::kRFlags); }
void set_step_flags(ScanEngineCore& core, uint32_t flags) { core.page.set_u32(page::kRFlags, flags); }

void merge_step(ScanEngineCore& core, ObjectRecord& record) { record.result |= step_flags(core); }
// Moves the step's flags into the result, so that the next step starts from zero: result 0x10 with
// step flags 0x2 becomes 0x12, and the step flags become 0.
void merge_and_clear_step(ScanEngineCore& core, ObjectRecord& record) {
  merge_step(core, record);
  set_step_flags(core, 0);
}

bool stopped(ScanEngineCore& core) { return core.work->stop_flag() != 0; }

void set_name_references(ScanEngineCore& core, bool use_backslash) {
  const char* full = reinterpret_cast<const char*>(core.page.data() + page::kFullName);
  const char* slash = std::strrchr(full, '/');
  if (slash == nullptr && use_backslash) slash = std::strrchr(full, '\\');
  const char* name = slash != nullptr ? slash + 1 : full;
  // The dot is searched from the name on, so one in a folder does not count: "/a.d/x.tar.gz" gives
  // "x.tar.gz" and ".gz", dot included, while "/a.d/readme" gets an extension reference to its
  // terminator, an empty text.
  const char* dot = std::strrchr(name, '.');
  const char* ext = dot != nullptr ? dot : name + std::strlen(name);
  core.page.set_u32(page::kName, core.page.guest(uint32_t(name - reinterpret_cast<const char*>(core.page.data()))));
  core.page.set_u32(page::kExt, core.page.guest(uint32_t(ext - reinterpret_cast<const char*>(core.page.data()))));
}

// Method 0 is acceptable with a module, because cure_sector asks the module before it turns to the
// standard cure.
bool incurable_method(uint8_t method, bool has_module) {
  return (method == 0 && !has_module) || method == 1 || method == 2;
}

}  // namespace scan
