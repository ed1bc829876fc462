// The one engine core of a target process, made on first use and kept for
// every input (making a core per input would dwarf the work under test).
#pragma once

#include "engine/core/runtime/core.h"

inline ScanEngineCore& fuzz_core() {
  static ScanEngineCore* core = [] {
    auto* made = new ScanEngineCore;
    if (!core_construct(*made)) __builtin_trap();
    return made;
  }();
  return *core;
}
