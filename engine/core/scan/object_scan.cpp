// The object scan: the top-level steps common to every object, its finish
// (deletion, the last reports), and the probe of entries.
#include "engine/core/scan/object_scan.h"

#include <sys/stat.h>

#include <cstring>

#include "engine/core/file/file_layer.h"
#include "engine/core/runtime/callbacks.h"
#include "engine/core/runtime/events.h"
#include "engine/core/scan/archive.h"
#include "engine/core/scan/file_scan.h"
#include "engine/core/scan/object_file.h"
#include "engine/core/scan/scan_internal.h"
#include "engine/core/scan/scan_steps.h"
#include "engine/core/scan/sector_scan.h"
#include "engine/core/support/disk.h"

namespace scan {
namespace {

uint32_t g_next_object_tag = 0;

bool is_symbolic_link(const char* path) {
  struct stat st {};
  return ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

void delete_top_level_file(ScanEngineCore& core, ObjectRecord& record) {
  const char* path = record.alternate_path != nullptr ? record.alternate_path : record.name;
  // Removing a link would leave the infected file it points to: a deletion
  // through a link fails, like any other that did not happen.
  bool deleted = !is_symbolic_link(path) && zumio::DeleteFile(path);
  if (!deleted && !is_symbolic_link(path) && (zumio::GetFileAttributes(path) & zumio::FILE_ATTRIBUTE_READONLY) != 0) {
    zumio::SetFileAttributes(path, 0);
    deleted = zumio::DeleteFile(path);
  }
  if (!deleted) {
    record.result |= rf::kCureFailed;
    return;
  }
  record.result = (record.result | rf::kDeleted) & ~rf::kCureFailed;
  raise(core, sev::kDeleted, &record);
}

void finish(ScanEngineCore& core, ObjectRecord& record, bool top, uint64_t failed_calls_before) {
  merge_step(core, record);
  // A module that faulted or ran out of its budget answered "no" and the scan
  // went on; what it was to look at was not looked at.
  if (core.failed_calls != failed_calls_before) record.result |= rf::kNotCompletelyChecked;
  if ((record.result & rf::kDeleteRequested) != 0 && record.object_type == kObjectFile) {
    if (top)
      delete_top_level_file(core, record);
    else if (record.entry_depth > 0 && (record.mode & mode::kDeleteEntries) == 0)
      record.result &= ~rf::kDeleteRequested;
    if (record.unpack_depth > 0 && (record.result & rf::kDeleteRequested) != 0) record.result |= rf::kByParts;
  }
  // Content that expanded past the limits was not all checked: never clean.
  if (core.work->write_limit_flag() != 0 || core.work->write_limit_exhausted()) record.result |= rf::kWriteLimit;
  // An object only an extra reading found is checked for what it holds; that
  // it does not parse as the format it begins with is no verdict.
  if (record.extra_reading) record.result &= ~rf::kCorrupted;
  if (top && (record.result & rf::kCureFailed) != 0) raise(core, sev::kNotCured, &record);
  raise(core, sev::kObjectDone, &record);
  if (top) core_end_top_level_scan(core);
}

}  // namespace

uint32_t scan_object(ScanEngineCore& core, ObjectRecord& record) {
  const bool top = record.unpack_depth == 0 && record.entry_depth == 0;
  const uint64_t failed_calls_before = core.failed_calls;
  record.name[kNameSize - 1] = '\0';
  raise(core, sev::kObjectBegin, &record);
  if (top) {
    core.work->set_stop_flag(0);
    // The limit of the scan before must not count against this one: an
    // object that ends before its own limit is set (an empty file) would
    // read as past it.
    core.work->set_write_limit(0);
    core.work->set<uint32_t>(work::kLastArchive, 0);
    core.last_archive_digest = {};
    core.page.clear();
    install_scan_hooks(core);
  }
  set_page_string(core, page::kFullName, record.name, page::kFullNameSize);
  core.page.set_u32(page::kAreaOwner, core.handle);
  core.page.set_u32(page::kObjectRecord, ++g_next_object_tag == 0 ? ++g_next_object_tag : g_next_object_tag);
  core.current_object = &record;
  core.current_mode = record.mode;
  if (record.object_type == kObjectMasterBoot) record.drive = record.disk;
  core.page.set<uint8_t>(page::kDisk, record.disk);
  core.page.set<uint8_t>(page::kDrive, record.drive);
  core.page.set<uint16_t>(page::kObjectType, record.object_type);
  core.page.set<uint8_t>(page::kSubType, 0xFF);
  core.page.set_u32(page::kRFlags, 0);
  core.work->set<uint32_t>(work::kWarningKind, 0);
  core.work->set_write_limit_flag(0);
  zumio::GetTempPath(page::kFullNameSize, reinterpret_cast<char*>(core.work->data() + work::kTempFolder));

  switch (record.object_type) {
    case kObjectMasterBoot:
    case kObjectBoot:
    case kObjectMemory:
      scan_sectors(core, record);
      break;
    case kObjectNested:
      record.mode &= ~0x70000u;
      core.current_mode = record.mode;
      scan_file(core, record);
      break;
    case kObjectFile:
      scan_file(core, record);
      break;
    default:
      record.result |= rf::kUnknownType;
      return core.work->stop_flag();
  }
  finish(core, record, top, failed_calls_before);
  return core.work->stop_flag();
}

void scan_memory(ScanEngineCore&) {
  // The platform's memory readers deliver no image of low memory, so the
  // memory records (table 2) have nothing to match.
}

int probe_entries(ScanEngineCore& core, ObjectRecord& record, uint8_t subtype_mask) {
  core.page.clear();
  install_scan_hooks(core);
  core.current_object = &record;
  core.current_mode = record.mode;
  set_page_string(core, page::kFullName, record.name, page::kFullNameSize);
  set_name_references(core, true);
  ObjectFile file(core);
  if (!file.open(record)) {
    record.result |= rf::kReadFailed;
    return 1;
  }
  const uint32_t length = zumio::efile_size(file.file());
  core.page.set_u32(page::kFileLength, length);
  uint32_t got = 0;
  zumio::efile_read(file.file(), core.page.data() + page::kHeader, kHeaderRead, &got);
  zumio::efile_seek(file.file(), 0, 0);
  int count = 0;
  for (uint32_t more = call_entry(core, kGetFirstEntry, {core.page.guest(0)}); more != 0 && ++count < kMaxEntries;
       more = call_entry(core, kGetNextEntry, {core.page.guest(0)})) {
    if ((core.page.get<uint8_t>(page::kSubType) & subtype_mask) != 0) break;
  }
  return 0;
}

void install_scan_hooks(ScanEngineCore& core) {
  ScanEngineCore* owner = &core;
  core.hooks.check_ext = [owner] { return check_entry_name(*owner); };
  core.hooks.next_volume = [owner] { return next_volume(*owner); };
  core.hooks.exchange_entry_number = [owner](int32_t number) {
    ObjectRecord* record = current_record(*owner);
    if (record == nullptr) return int32_t(0);
    const int32_t old = record->entry_number;
    record->entry_number = number;
    return old;
  };
  // The buffer was checked for `size` bytes; the device's sectors may be larger.
  auto fits = [](uint16_t count, uint32_t size) {
    return uint64_t(count) * zumio::disk_current_geometry().sector_size <= size;
  };
  core.hooks.sectors_chs = [fits](uint16_t cx, uint16_t head, uint16_t count, uint8_t* buffer, uint32_t size,
                                  bool write) {
    if (!fits(count, size)) return false;
    return write ? zumio::disk_write_chs(0, cx, uint8_t(head), count, buffer)
                 : zumio::disk_read_chs(0, cx, uint8_t(head), count, buffer);
  };
  core.hooks.sectors_lba = [fits](uint32_t first, uint16_t count, uint8_t* buffer, uint32_t size, bool write) {
    if (!fits(count, size)) return false;
    return write ? zumio::disk_write_lba(0, first, count, buffer) : zumio::disk_read_lba(0, first, count, buffer);
  };
  const uint32_t sector_size = zumio::disk_current_geometry().sector_size;
  core.hooks.sector_size = sector_size != 0 ? sector_size : 512;
}

}  // namespace scan
