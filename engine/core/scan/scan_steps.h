// Steps shared by the file and the sector scan: the cure action the mode or
// the host asks for, the step flags of "_RFlags", the name references.
#pragma once

#include <cstdint>

#include "engine/core/scan/scan_internal.h"

namespace scan {

// Bytes of the object's start read into "_Header".
constexpr uint32_t kHeaderRead = 64;

enum class CureAction { Leave, Cure, Delete };

// The mode's cure action, or the host's answer to event 263.
CureAction ask_cure_action(ScanEngineCore& core, ObjectRecord& record, bool answer_two_deletes = true);

// "_RFlags": what base code reported for the current step.
uint32_t step_flags(ScanEngineCore& core);
void set_step_flags(ScanEngineCore& core, uint32_t flags);
void merge_step(ScanEngineCore& core, ObjectRecord& record);
void merge_and_clear_step(ScanEngineCore& core, ObjectRecord& record);

bool stopped(ScanEngineCore& core);

// Sets "_Name" to the file-name part of "_Full_Name" and "_Ext" to the
// extension of "_Name".
void set_name_references(ScanEngineCore& core, bool use_backslash);

// A cure method that cannot cure: none without a module, or 1 and 2.
bool incurable_method(uint8_t method, bool has_module);

}  // namespace scan
