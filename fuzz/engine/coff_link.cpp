// libFuzzer target: a link module (an i386 COFF object) placed into guest
// memory and resolved against the symbol table, as the base loader does.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/core/runtime/core.h"
#include "engine/core/runtime/exec_pages.h"
#include "engine/core/runtime/link_module.h"
#include "fuzz/engine/fuzz_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScanEngineCore& core = fuzz_core();
  // Executable blocks live as long as their manager: a fresh one per input
  // keeps one input's code from filling the guest space for the next.
  core.exec_pages = std::make_unique<ExecPages>(*core.space);
  core.exec_pages->init(kExecReadWrite);
  LinkModule module;
  module_init(module, core);
  link_module(module, std::span<const uint8_t>(data, size), core);
  module_destroy(module);
  core.exec_pages.reset();
  return 0;
}
