// Link modules: i386 COFF objects of the bases, placed into guest memory and
// resolved against the link symbol table.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

class ScanEngineCore;
class SymbolTable;

enum SectionKind : uint8_t { kSectionNone = 0, kSectionHeap = 1, kSectionExec = 2 };

struct ModuleSection {
  uint32_t address = 0;  // guest address
  SectionKind kind = kSectionNone;
};

struct LinkModule {
  std::vector<ModuleSection> sections;
  SymbolTable* symbols = nullptr;
  ScanEngineCore* core = nullptr;
  uint32_t entry = 0;  // "_decode" or "_jmp"
  uint32_t cure = 0;   // "_cure"
};

// Binds an empty module to the core's symbol table.
void module_init(LinkModule& module, ScanEngineCore& core);
// Frees the module's heap sections, removes its symbols, forgets its functions.
void module_destroy(LinkModule& module);
// Places and resolves a COFF object; 1 linked, 0 failed.
int link_module(LinkModule& module, std::span<const uint8_t> image, ScanEngineCore& core);

// Answers of call_module when the module is not run.
constexpr uint32_t kAnswerNestedHandle = 10;
constexpr uint32_t kAnswerNoEntry = 2;
constexpr uint32_t kAnswerNoCure = 4;
// The module call failed (guest fault, invalid access, budget): no caller
// takes it for a positive answer (entry extracted, format confirmed, packer
// done, record matched, cured).
constexpr uint32_t kAnswerFailed = 0xFFFFFFFF;
// Runs the module's entry function (kCallEntry) or cure function (kCallCure).
constexpr int kCallEntry = 0;
constexpr int kCallCure = 1;
uint32_t call_module(LinkModule& module, ScanEngineCore& core, int mode);
