// The flat engine functions over the process's core and over created
// instances.
#include "engine/core/engine/core_api.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "engine/core/bases/base_set.h"
#include "engine/core/bases/names_flag.h"
#include "engine/core/engine/zum_av_engine.h"
#include "engine/core/runtime/core.h"
#include "engine/core/scan/matcher.h"
#include "engine/core/scan/names.h"
#include "engine/core/scan/object_scan.h"
#include "engine/core/support/efile.h"

namespace {

// The process's core. Destroying a core raises events; by then no engine
// may be there to answer them, so the event function is dropped first.
struct CoreHolder {
  std::unique_ptr<ScanEngineCore> core;
  ~CoreHolder() {
    if (core) core->on_event = nullptr;
  }
};
CoreHolder g_holder;
// A reference to the holder's member, not a second owner: at process exit the holder's destructor
// body runs first and drops the event function, then the member destroys the core.
std::unique_ptr<ScanEngineCore>& g_core = g_holder.core;
// Objects being processed right now (nested when a host event processes
// another). While one is, the core may not be replaced or reloaded.
int g_processing = 0;

// A scope object rather than plain increments, so the count also falls when an event throws out of
// the scan (EngineEventCallback can).
struct Processing {
  Processing() { ++g_processing; }
  ~Processing() { --g_processing; }
  Processing(const Processing&) = delete;
  Processing& operator=(const Processing&) = delete;
};

// A constructed core wired to the process's event function, or null.
std::unique_ptr<ScanEngineCore> make_core() {
  std::unique_ptr<ScanEngineCore> core;
  try {
    core = std::make_unique<ScanEngineCore>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // Set before core_construct, so an event raised during construction already has a receiver. On
  // failure it is dropped again before the core is destroyed.
  core->on_event = [](uint32_t code, const void* data) { return EngineEventCallback(code, data); };
  if (!core_construct(*core)) {
    core->on_event = nullptr;
    return nullptr;
  }
  // Taken only once construction has succeeded; free_core gives it back. The earlier returns hold
  // nothing to release.
  zumio::block_cache_acquire();
  return core;
}

void free_core(std::unique_ptr<ScanEngineCore>& core) {
  if (!core) return;
  core->on_event = nullptr;
  core.reset();
  zumio::block_cache_release();
}

uint32_t process_object(ScanEngineCore& core, scan::ObjectRecord* record) {
  if (record == nullptr) return 0;
  const Processing processing;
  // A stop left over from before does not carry over: after core_set_stop(1) between two objects,
  // the second still starts with flag 0.
  core.work->set_stop_flag(0);
  core.work->set<uint32_t>(work::kLastArchive, 0);
  core.last_archive_digest = {};
  // With no lent file, or with a handle already in the record, the scan takes the record as it is,
  // and that handle is not closed here.
  if (record->layer_file == nullptr || record->handle != nullptr) return scan::scan_object(core, *record);
  // A lent file of the file layer is scanned through an engine file handle
  // that lives as long as the scan; without one the object cannot be read.
  record->handle = zumio::efile_open(nullptr, 0, 0, nullptr, 0, 0, record->layer_file);
  if (record->handle == nullptr) {
    // Marks the object as unread, which ZumAvEngine::StatusWord reports as kError.
    record->result |= scan::rf::kReadFailed;
    return core.work->stop_flag();
  }
  struct Lent {
    scan::ObjectRecord& record;
    ~Lent() {
      // Clearing the handle matters as much as closing it: a record used again with a stale handle
      // would pass the test above and be scanned through it.
      zumio::efile_close(record.handle);
      record.handle = nullptr;
    }
  } lent{*record};
  return scan::scan_object(core, *record);
}

}  // namespace

uint32_t core_version() { return kCoreVersion; }

int core_create() {
  if (g_processing != 0) return 0;
  // The old core goes before the new one is made, so a failure below leaves the process with no
  // core.
  core_close();
  std::unique_ptr<ScanEngineCore> core = make_core();
  if (!core) return 0;
  g_core = std::move(core);
  return 1;
}

int core_close() {
  if (g_processing != 0) return 0;
  free_core(g_core);
  return 1;
}

int core_load_set(const char* set_path) { return g_core && g_processing == 0 ? load_base_set(*g_core, set_path) : 0; }

bool core_handle_ok(const void* pointer) { return pointer != nullptr; }

uint32_t core_process_object(scan::ObjectRecord* record) { return g_core ? process_object(*g_core, record) : 0; }

int core_probe_entries(scan::ObjectRecord* record, uint8_t subtype_mask) {
  return g_core && record != nullptr ? scan::probe_entries(*g_core, *record, subtype_mask) : 0;
}

uint32_t core_set_stop(uint32_t value) {
  if (g_core) g_core->work->set_stop_flag(value);
  return value;
}

void core_interrupt() {
  if (!g_core) return;
  // The flag is raised before the running call is cut short, so the stop is already visible when
  // control returns to the scan.
  g_core->work->set_stop_flag(1);
  if (g_core->space) g_core->space->interrupt();
}

uint32_t core_set_stop_if(uint32_t condition, uint32_t value) {
  if (condition == 0) return 0;
  return core_set_stop(value);
}

char* core_make_name(char* buffer, const char* name) {
  return g_core && buffer != nullptr ? scan::make_detection_name(*g_core, buffer, name) : nullptr;
}

int core_add_exclude(const char* mask) { return g_core ? scan::mask_list_add(g_core->exclusion_masks, mask) : 0; }
int core_add_include(const char* mask) { return g_core ? scan::mask_list_add(g_core->inclusion_masks, mask) : 0; }

int core_close_current() {
  if (!g_core) return 0;
  const int32_t handle = g_core->work->get<int32_t>(work::kCurrentHandle);
  // Only positive handles are detached. With handle 7, the first call detaches it and stores -1; a
  // second call detaches nothing and still returns 1.
  if (handle > 0) g_core->files.detach(uint32_t(handle));
  g_core->work->set<int32_t>(work::kCurrentHandle, -1);
  return 1;
}

uint8_t* core_save_pages(const uint8_t* page_area) {
  if (page_area == nullptr) return nullptr;
  auto* copy = static_cast<uint8_t*>(std::malloc(page::kSize));
  if (copy != nullptr) std::memcpy(copy, page_area, page::kSize);
  return copy;
}

void core_restore_pages(uint8_t* page_area, uint8_t* saved) {
  if (saved == nullptr) return;
  if (page_area != nullptr) std::memcpy(page_area, saved, page::kSize);
  // Freed even when there is no page area to restore to, so the copy must not be used after this
  // call.
  std::free(saved);
}

// The caller owns the result, null on failure, and must return it through core_free_instance: a
// plain delete would leave the event function set and the block cache held. Its events go to the
// same EngineEventCallback.
ScanEngineCore* core_new_instance() { return make_core().release(); }

int core_free_instance(ScanEngineCore* instance) {
  std::unique_ptr<ScanEngineCore> owned(instance);
  free_core(owned);
  return 1;
}

int core_instance_load_set(ScanEngineCore* instance, const char* set_path) {
  return instance != nullptr ? load_base_set(*instance, set_path) : 0;
}

uint32_t core_instance_process_object(ScanEngineCore* instance, scan::ObjectRecord* record) {
  // Raises the shared processing count too, so core_create, core_close and core_load_set also
  // answer 0 while a separate instance is scanning.
  return instance != nullptr ? process_object(*instance, record) : 0;
}

char* core_instance_make_name(ScanEngineCore* instance, char* buffer, const char* name) {
  return instance != nullptr && buffer != nullptr ? scan::make_detection_name(*instance, buffer, name) : nullptr;
}

// Takes no core, so it can be set before one exists and is not tied to an instance.
void core_set_names_callback_flag(bool flag) { names_callback_flag() = flag; }

void core_set_match_options(uint32_t options) { scan::matcher_options() = options; }

ScanEngineCore* core_current() { return g_core.get(); }
