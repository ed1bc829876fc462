// Helpers shared by the object scan, the record matcher and the container
// steps: the current object, events with an object, entry-point calls and the
// files that link modules see through the page area.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "engine/core/runtime/core.h"
#include "engine/core/runtime/module_file.h"
#include "engine/core/scan/object_record.h"
#include "engine/core/support/efile.h"

namespace scan {

// Events of the object scan (the host's answers are read where noted).
namespace sev {
constexpr uint32_t kCureQuery = 263;      // answer: 0 leave, 1 cure, 2 delete
constexpr uint32_t kCureFailed = 266;     // answer 2: delete
constexpr uint32_t kObjectMessage = 268;  // answer 0x11: skip the object
constexpr uint32_t kObjectDone = 512;
constexpr uint32_t kDetected = 514;
constexpr uint32_t kCured = 515;
constexpr uint32_t kWarning = 516;
constexpr uint32_t kSuspicion = 517;
constexpr uint32_t kPacker = 518;
constexpr uint32_t kArchive = 519;
constexpr uint32_t kDeleted = 520;
constexpr uint32_t kContainerDone = 521;
constexpr uint32_t kNotCured = 522;
constexpr uint32_t kObjectBegin = 523;
constexpr uint32_t kArchiveEnd = 524;
constexpr uint32_t kEntryName = 525;
constexpr uint32_t kHeuristic = 528;
constexpr uint32_t kCorrupted = 529;
constexpr uint32_t kEntry = 530;
constexpr uint32_t kUnpacked = 531;
constexpr uint32_t kUnpackBegin = 532;
constexpr uint32_t kArchiveBegin = 533;
constexpr uint32_t kUnpackEnd = 576;
constexpr uint32_t kObjectQuery = 577;  // bit 0: skip, bit 1: no containers
constexpr uint32_t kArchiveQuery = 782;
constexpr uint32_t kNestedQuery = 783;  // answer 0: scan the nested object
constexpr uint32_t kEntryFlush = 4113;
constexpr uint32_t kUnpackFlush = 4114;
constexpr uint32_t kArchiveFlush = 4115;
constexpr uint32_t kMatchNotice = 8192;
constexpr uint32_t kNextVolume = 12288;
constexpr uint32_t kPassword = 20480;
}  // namespace sev

constexpr int kMaxDepth = 512;
// Entries of one object, one sector object or one archive step. Real formats
// stay far below; a module that never says "no more" stops here.
constexpr int kMaxEntries = 65536;
// The suspicion name of content that expands without bound.
inline constexpr const char* kMailBombName = "Mail Bomb";

inline ObjectRecord* current_record(ScanEngineCore& core) { return static_cast<ObjectRecord*>(core.current_object); }
inline int32_t raise(ScanEngineCore& core, uint32_t code, const void* data) { return core.raise(code, data); }

uint32_t call_entry(ScanEngineCore& core, EntryPoint which, std::initializer_list<uint32_t> args);

// Host text of a page-area reference (a guest address inside the page area);
// empty when it is not one or its text runs past the area.
const char* page_text(ScanEngineCore& core, uint32_t reference);
std::string page_string(ScanEngineCore& core, uint32_t offset, size_t max);
void set_page_string(ScanEngineCore& core, uint32_t offset, const char* text, size_t capacity);

// An engine file handle as link modules see it.
class EFileModuleFile : public rt::ModuleFile {
 public:
  explicit EFileModuleFile(zumio::EFile* file) : file_(file) {}
  int64_t read(void* buffer, uint32_t count) override;
  int64_t write(const void* buffer, uint32_t count) override;
  int64_t seek(int64_t offset, int origin) override;
  int64_t size() override;
  bool truncate(uint32_t length) override;

 private:
  zumio::EFile* file_;
};

// An engine file handle attached to the core's file table; closed at the end
// when owned.
class AttachedFile {
 public:
  AttachedFile(ScanEngineCore& core, zumio::EFile* file, bool owned);
  ~AttachedFile() { reset(); }
  AttachedFile(const AttachedFile&) = delete;
  AttachedFile& operator=(const AttachedFile&) = delete;
  uint32_t id() const { return id_; }
  zumio::EFile* file() const { return file_; }
  // Detaches; closes the file when owned.
  void reset();

 private:
  ScanEngineCore& core_;
  zumio::EFile* file_;
  bool owned_;
  EFileModuleFile adapter_;
  uint32_t id_ = 0;
};

zumio::EFile* open_read_only(const char* path);
zumio::EFile* open_read_write(const char* path, uint32_t creation);

// A fresh temporary name in the work area's temporary folder (empty on failure).
std::string temp_name(ScanEngineCore& core);

// Writes back the open files of a step before a flush event.
void flush_file(zumio::EFile* file);

// Scans a nested object: the page area and the core's current object are
// saved around it and restored afterwards.
uint32_t scan_nested(ScanEngineCore& core, ObjectRecord& nested);

}  // namespace scan
