// The engine core instance: the loaded bases, the guest address space with
// the page area that base code works on, the link symbol table, the entry
// points of the bases and the host's event function.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/core/runtime/archive_digest.h"
#include "engine/core/runtime/guest_heap.h"
#include "engine/core/runtime/guest_space.h"
#include "engine/core/runtime/module_file.h"
#include "engine/core/runtime/page_area.h"
#include "engine/core/runtime/work_area.h"

class BaseObject;
class ExecPages;
class SymbolTable;

// The engine's numbered events to the host; the answer goes back to the core.
// The host may throw: the core's operation then ends at that point.
using CoreEventFn = std::function<int32_t(uint32_t code, const void* data)>;

enum EntryPoint : int {
  kDoStdJump,
  kIsProgram,
  kGetFirstEntry,
  kGetNextEntry,
  kCureStdFile,
  kCureStdSector,
  kGetArchOffs,
  kEntryPointCount
};
extern const char* const kEntryPointNames[kEntryPointCount];

constexpr int kQuickListCount = 4096;
using QuickLists = std::array<std::vector<const uint8_t*>, kQuickListCount>;

// Services of the object scan and the disk layer that the callbacks reach.
// Unset hooks answer as a platform without the service would.
struct ScanHooks {
  std::function<uint32_t()> check_ext;    // "__CheckExt": 1 extract, 0 skip
  std::function<uint32_t()> next_volume;  // "__NextVolume"
  // "_SavePages": gives the current object the entry number, returns the old one.
  std::function<int32_t(int32_t)> exchange_entry_number;
  // Sector transfers of "__Read_13"/"__Write_13" and "__Read_25"/"__Write_26".
  std::function<bool(uint16_t cx, uint16_t head, uint16_t count, uint8_t* buffer, uint32_t size, bool write)>
      sectors_chs;
  std::function<bool(uint32_t first, uint16_t count, uint8_t* buffer, uint32_t size, bool write)> sectors_lba;
  uint32_t sector_size = 512;
};

// Data of events 16384 (module call begins) and 16385 (it ended).
struct ModuleCallEvent {
  const struct LinkModule* module;
  int32_t value;
};

class ScanEngineCore {
 public:
  ScanEngineCore();
  ~ScanEngineCore();
  ScanEngineCore(const ScanEngineCore&) = delete;
  ScanEngineCore& operator=(const ScanEngineCore&) = delete;

  int32_t raise(uint32_t code, const void* data = nullptr) { return on_event ? on_event(code, data) : 0; }

  bool valid = false;
  bool constructed = false;
  uint32_t handle = 0;  // the 32-bit value of "_Area_Owner" for this core
  std::vector<std::unique_ptr<BaseObject>> loaded_bases;
  // The base file being loaded, whose detection names the loader reports (event 272).
  const BaseObject* loading_base = nullptr;
  std::vector<std::string> exclusion_masks;
  std::vector<std::string> inclusion_masks;
  std::unique_ptr<QuickLists> quick_lists;  // null when their allocation failed
  char set_path[512] = {};
  std::unique_ptr<ExecPages> exec_pages;
  std::array<uint32_t, kEntryPointCount> entry_points{};  // guest addresses
  uint32_t psw = 0;                                       // guest address of "_Psw", or 0

  std::unique_ptr<guest::GuestSpace> space;
  std::unique_ptr<guest::GuestHeap> heap;
  std::unique_ptr<SymbolTable> symbols;
  page::PageArea page;
  std::unique_ptr<work::WorkArea> work;
  rt::FileTable files;
  ScanHooks hooks;
  CoreEventFn on_event;

  // The object being scanned (the scan's object record) and its mode flags.
  void* current_object = nullptr;
  uint32_t current_mode = 0;
  // Why the last module call failed, for diagnostics.
  std::string last_fault;
  // Module calls that failed so far: an object during whose scan this grows
  // was not completely checked.
  uint64_t failed_calls = 0;
  // The digest of the archive that the last-archive marker of the work area
  // names.
  ArchiveDigest last_archive_digest;
  // The bytes of temporary files alive at once for one top-level object may
  // not pass its write limit, nor max_temp_bytes: a nest of archives would
  // otherwise keep a copy of every level at the same time. Set when a
  // top-level object starts (0: no ceiling); temp_bytes_at_start is what was
  // alive then.
  static constexpr uint64_t kDefaultMaxTempBytes = uint64_t(512) << 20;
  uint64_t max_temp_bytes = kDefaultMaxTempBytes;
  uint64_t temp_ceiling = 0;
  uint64_t temp_bytes_at_start = 0;

 private:
  friend bool core_construct(ScanEngineCore& core);
  friend void core_destruct(ScanEngineCore& core);
  uint8_t* page_host_ = nullptr;
};

// Makes the core (valid tells whether it succeeded).
bool core_construct(ScanEngineCore& core);
void core_destruct(ScanEngineCore& core);
// Runs guest code with cdecl arguments. A guest fault, an invalid access, a
// run past the budget or a nesting too deep gives no answer; the reason is
// kept in last_fault.
std::optional<uint32_t> core_run(ScanEngineCore& core, uint32_t function, std::span<const uint32_t> args);
// Calls an entry point with cdecl arguments; the stub answers 0 at once, and
// so does a failed call.
uint32_t core_call_entry(ScanEngineCore& core, EntryPoint which, std::span<const uint32_t> args);
// Frees the "_New" blocks and saved states at the end of a top-level scan.
void core_end_top_level_scan(ScanEngineCore& core);
