// The flat engine interface: plain functions over the process-wide engine
// core, and the same over separately created instances.
#pragma once

#include <cstdint>

#include "engine/core/scan/object_record.h"

class ScanEngineCore;

constexpr uint32_t kCoreVersion = 0x30000;

uint32_t core_version();
// Closes any existing core and makes a new one; returns the construction flag.
// While an object is being processed (a host event calling back in) the core
// in use is neither replaced, closed nor reloaded: these three answer 0 and
// change nothing.
int core_create();
int core_close();
int core_load_set(const char* set_path);
bool core_handle_ok(const void* pointer);
// Scans one object; returns the stop flag as it stood at the end.
uint32_t core_process_object(scan::ObjectRecord* record);
int core_probe_entries(scan::ObjectRecord* record, uint8_t subtype_mask);
uint32_t core_set_stop(uint32_t value);
// Stops the scan from outside (a cancellation, a time-out): the stop flag,
// and the module call running now, if any, ends at once instead of when it
// next looks at the flag. Safe in a signal handler and from another thread.
void core_interrupt();
uint32_t core_set_stop_if(uint32_t condition, uint32_t value);
// Builds the full detection name (buffer of 512 bytes); null without a core.
char* core_make_name(char* buffer, const char* name);
int core_add_exclude(const char* mask);
int core_add_include(const char* mask);
int core_close_current();
// A heap copy of the page area (null when memory runs out), and its restore.
uint8_t* core_save_pages(const uint8_t* page_area);
void core_restore_pages(uint8_t* page_area, uint8_t* saved);
ScanEngineCore* core_new_instance();
int core_free_instance(ScanEngineCore* instance);
int core_instance_load_set(ScanEngineCore* instance, const char* set_path);
uint32_t core_instance_process_object(ScanEngineCore* instance, scan::ObjectRecord* record);
char* core_instance_make_name(ScanEngineCore* instance, char* buffer, const char* name);
void core_set_names_callback_flag(bool flag);
void core_set_match_options(uint32_t options);

// The process's core (null without one).
ScanEngineCore* core_current();
