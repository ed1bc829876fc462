// ScanEngineCore: the core made and torn down, and calls of the bases'
// entry points.
#include "engine/core/runtime/core.h"

#include <sys/mman.h>

#include <exception>

#include "engine/core/bases/base_object.h"
#include "engine/core/bases/base_set.h"
#include "engine/core/runtime/callbacks.h"
#include "engine/core/runtime/events.h"
#include "engine/core/runtime/exec_pages.h"
#include "engine/core/runtime/symbols.h"

// Brings an engine core up step by step, takes it down again, and runs guest functions on it.
// core_construct maps a host buffer, shows it to the guest through the new space, builds the heap
// on that space, then registers symbols and points the entries at the zero stub. core_destruct
// unloads the bases while space and heap still exist, and drops those two only afterwards.
// core_run turns a failed guest call into an empty result and a count, which core_call_entry
// flattens to 0.
const char* const kEntryPointNames[kEntryPointCount] = {
    "_DoStdJump", "_IsProgram", "_GetFirstEntry", "_GetNextEntry", "_CureStdFile", "_CureStdSector", "_GetArchOffs",
};

namespace {

uint32_t g_next_core_handle = 1;
// Rounded up to whole guest pages, the unit of mapping; each munmap of the area must use this same
// length.
constexpr uint32_t kPageAreaMapped = (page::kSize + guest::kGuestPage - 1) / guest::kGuestPage * guest::kGuestPage;

}  // namespace

ScanEngineCore::ScanEngineCore() = default;

ScanEngineCore::~ScanEngineCore() {
  if (constructed) core_destruct(*this);
}

bool core_construct(ScanEngineCore& core) {
  // Set before anything can fail, so the destructor also tears down a core whose construction an
  // exception cut short.
  core.constructed = true;
  core.symbols = std::make_unique<SymbolTable>(core);
  core.valid = false;
  core.exec_pages.reset();
  try {
    core.work = std::make_unique<work::WorkArea>();
    void* host = mmap(nullptr, kPageAreaMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (host == MAP_FAILED) throw std::bad_alloc();
    core.page_host_ = static_cast<uint8_t*>(host);
    core.space = std::make_unique<guest::GuestSpace>();
    // The space records this region as not its own, so the core itself must unmap page_host_ once
    // the space is gone.
    core.space->map_fixed(guest::kPageAreaBase, kPageAreaMapped, guest::kRead | guest::kWrite, core.page_host_);
    core.heap = std::make_unique<guest::GuestHeap>(*core.space);
  } catch (const std::exception&) {
    // The heap goes first because its destructor unmaps chunks through the space.
    core.heap.reset();
    core.space.reset();
    if (core.page_host_ != nullptr) munmap(core.page_host_, kPageAreaMapped);
    core.page_host_ = nullptr;
    core.work.reset();
    return false;
  }
  core.page = page::PageArea(core.page_host_, guest::kPageAreaBase);
  core.valid = true;
  core.page.clear();
  core.work->clear();
  core.handle = g_next_core_handle++;
  core.page.set_u32(page::kAreaOwner, core.handle);

  try {
    core.quick_lists = std::make_unique<QuickLists>();
    // Only bad_alloc is caught here; another exception from the host's event function leaves
    // core_construct.
    for (int i = 0; i < kQuickListCount; ++i) core.raise(ev::kYield);
  } catch (const std::bad_alloc&) {
    core.quick_lists.reset();
  }
  core.exclusion_masks.clear();
  core.inclusion_masks.clear();
  core.loaded_bases.clear();
  core.set_path[0] = '\0';

  register_engine_symbols(core);
  core.entry_points.fill(core.space->zero_stub());
  core.psw = 0;
  return core.valid;
}

void core_destruct(ScanEngineCore& core) {
  if (!core.constructed) return;
  // Cleared first, so a second call, such as the destructor's after an explicit teardown, returns
  // at once.
  core.constructed = false;
  if (core.symbols) core.symbols->clear();
  if (core.space) unload_bases(core);
  if (core.quick_lists) {
    for (int i = 0; i < kQuickListCount; ++i) core.raise(ev::kYield);
    core.quick_lists.reset();
  }
  core.exclusion_masks.clear();
  core.inclusion_masks.clear();
  core.loaded_bases.clear();
  if (core.work) {
    core.work->save_stack.clear();
    core.work->new_blocks.clear();
  }
  core.work.reset();
  if (core.symbols) core.symbols->clear();
  core.exec_pages.reset();
  core.heap.reset();
  core.space.reset();
  if (core.page_host_ != nullptr) munmap(core.page_host_, kPageAreaMapped);
  core.page_host_ = nullptr;
  core.page = page::PageArea();
  core.valid = false;
}

std::optional<uint32_t> core_run(ScanEngineCore& core, uint32_t function, std::span<const uint32_t> args) {
  guest::CallResult result = core.space->call(function, args);
  if (!result.ok()) {
    // The text stays until the next failure; a later successful call does not clear it.
    core.last_fault = std::move(result.detail);
    ++core.failed_calls;
    return std::nullopt;
  }
  return result.eax;
}

uint32_t core_call_entry(ScanEngineCore& core, EntryPoint which, std::span<const uint32_t> args) {
  const uint32_t entry = core.entry_points[which];
  if (entry == 0 || entry == core.space->zero_stub()) return 0;
  // Every caller of an entry point reads 0 as "none" or "no".
  return core_run(core, entry, args).value_or(0);
}

void core_end_top_level_scan(ScanEngineCore& core) {
  if (!core.work) return;
  for (uint32_t block : core.work->new_blocks) core.heap->free(block);
  core.work->new_blocks.clear();
  core.work->save_stack.clear();
  core.work->saved_bytes = 0;
  // Zeroed together with the host lists, so the work area keeps no value that refers to freed
  // blocks.
  core.work->set<uint32_t>(work::kNewBlocks, 0);
  core.work->set<uint32_t>(work::kSaveStack, 0);
}
