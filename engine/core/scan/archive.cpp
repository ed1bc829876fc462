// Packed executables and archives taken apart into nested objects, their
// cures written back, and the volumes and entry names of the callbacks.
#include "engine/core/scan/archive.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/bases/base_object.h"
#include "engine/core/file/file_layer.h"
#include "engine/core/runtime/checksum.h"
#include "engine/core/runtime/link_module.h"
#include "engine/core/sign/sha1.h"
#include "engine/core/scan/matcher.h"
#include "engine/core/scan/names.h"
#include "engine/core/scan/object_file.h"
#include "engine/core/scan/object_scan.h"
#include "engine/core/scan/scan_internal.h"

namespace scan {
namespace {

constexpr uint32_t kHeaderRead = 64;
constexpr uint32_t kPassedBits = 0x2E020;
constexpr uint32_t kEntryNotScanned = 0x800;
constexpr uint32_t kEntryCureStart = 0x40000;
constexpr size_t kEntryLimit = 488;
constexpr size_t kCutAt = 482;
constexpr size_t kBothLimit = 495;
constexpr char kCutMark[] = " ... ";
constexpr uint32_t kCopyChunk = 65536;

// Volumes opened by "__NextVolume" during the current archive step.
std::vector<std::unique_ptr<AttachedFile>> g_volumes;

bool top_level(const ObjectRecord& record) { return record.unpack_depth == 0 && record.entry_depth == 0; }

// The digest of the file's bytes from `offset` to its end; unknown when
// they cannot be read. The file is left where it stood.
ArchiveDigest digest_from(zumio::EFile* file, uint32_t offset) {
  ArchiveDigest digest;
  const uint32_t position = zumio::efile_seek(file, 0, 1);
  if (zumio::efile_seek(file, offset, 0) == offset) {
    zumsign::Sha1State state;
    zumsign::sha1_init(&state);
    std::vector<uint8_t> chunk(zumsign::kSha1Chunk);
    for (;;) {
      uint32_t got = 0;
      if (!zumio::efile_read(file, chunk.data(), uint32_t(chunk.size()), &got)) break;
      if (got == 0) {
        zumsign::sha1_final(&state);
        std::memcpy(digest.bytes, state.digest, sizeof digest.bytes);
        digest.known = true;
        break;
      }
      zumsign::sha1_update(&state, chunk.data(), got);
    }
  }
  zumio::efile_seek(file, position, 0);
  return digest;
}

// Whether the candidate (its digest made once, when first needed) is the
// archive met before, whose digest is made now when it was not yet (and
// kept).
bool same_archive(ArchiveDigest& candidate, ArchiveDigest& before) {
  if (!before.known && before.source != nullptr) before = digest_from(before.source, before.offset);
  if (!before.known) return false;
  if (!candidate.known && candidate.source != nullptr) candidate = digest_from(candidate.source, candidate.offset);
  return candidate.known && std::memcmp(candidate.bytes, before.bytes, sizeof before.bytes) == 0;
}

void set_marker(ScanEngineCore& core, uint32_t identity, const ArchiveDigest& digest) {
  core.work->set<uint32_t>(work::kLastArchive, identity);
  core.last_archive_digest = digest;
}

// At the end of an archive step its file may change or go: a digest not
// made from it by then stays unknown.
void forget_source(ArchiveDigest& digest, const zumio::EFile* file) {
  if (!digest.known && digest.source == file) digest = {};
}

// A temporary file of one container step, deleted at its end.
class TempFile {
 public:
  explicit TempFile(ScanEngineCore& core) : name_(temp_name(core)) {
    if (name_.empty()) return;
    zumio::EFile* file = open_read_write(name_.c_str(), zumio::CREATE_ALWAYS);
    if (file != nullptr) attached_ = std::make_unique<AttachedFile>(core, file, true);
  }
  ~TempFile() {
    attached_.reset();
    if (!name_.empty()) zumio::DeleteFile(name_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  bool ok() const { return attached_ != nullptr; }
  uint32_t id() const { return attached_->id(); }
  zumio::EFile* file() const { return attached_->file(); }

 private:
  std::string name_;
  std::unique_ptr<AttachedFile> attached_;
};

// The three handles of the page area, restored at the end of a step.
class SavedHandles {
 public:
  explicit SavedHandles(ScanEngineCore& core, ObjectFile& object)
      : core_(core),
        object_(object),
        second_(core.page.u32(page::kSecondHandle)),
        output_(core.page.u32(page::kOutputHandle)) {}
  ~SavedHandles() {
    core_.page.set_u32(page::kSecondHandle, second_);
    core_.page.set_u32(page::kOutputHandle, output_);
    object_.make_current();
  }
  SavedHandles(const SavedHandles&) = delete;
  SavedHandles& operator=(const SavedHandles&) = delete;

 private:
  ScanEngineCore& core_;
  ObjectFile& object_;
  uint32_t second_;
  uint32_t output_;
};

void flush_event(ScanEngineCore& core, ObjectRecord& record, uint32_t code,
                 std::initializer_list<zumio::EFile*> files) {
  if ((record.mode & mode::kFlushEvents) == 0) return;
  for (zumio::EFile* file : files) flush_file(file);
  raise(core, code, &record);
}

void raise_named(ScanEngineCore& core, uint32_t code, ObjectRecord& record, const char* name) {
  record.detection_name = name;
  raise(core, code, &record);
}

void take_nested_names(ObjectRecord& record, const ObjectRecord& nested) {
  if ((nested.result & rf::kDetected) != 0) record.detection_name = nested.detection_name;
  if ((nested.result & rf::kWarning) != 0) record.warning_name = nested.warning_name;
  if ((nested.result & rf::kSuspicion) != 0) record.suspicion_name = nested.suspicion_name;
}

// Writes cured unpacked content back into the object it came from.
void write_back(ObjectRecord& record, ObjectFile& object, zumio::EFile* cured) {
  const uint32_t length = zumio::efile_size(cured);
  if (record.handle != nullptr) {
    if (copy_handle(cured, record.handle) != int64_t(length)) record.result |= rf::kReadFailed | rf::kCureFailed;
    return;
  }
  const std::string path = object.path();
  object.close();
  const bool read_only = (record.attributes & zumio::FILE_ATTRIBUTE_READONLY) != 0;
  if (read_only) zumio::SetFileAttributes(path.c_str(), record.attributes & ~zumio::FILE_ATTRIBUTE_READONLY);
  if (!copy_to_path(cured, path.c_str())) record.result |= rf::kReadFailed | rf::kCureFailed;
  if (read_only) zumio::SetFileAttributes(path.c_str(), record.attributes);
  object.reopen(false);
}

// Step 7 of an archive step: the archiver's own cure of an entry left uncured.
void cure_archive(ScanEngineCore& core, ObjectRecord& record, ObjectFile& object, LinkModule& archiver) {
  auto ask_delete = [&] {
    if (raise(core, sev::kCureFailed, &record) == kAnswerDelete) record.result |= rf::kDeleteRequested;
  };
  if (!top_level(record)) {
    record.result |= rf::kCureFailed;
    raise(core, sev::kNotCured, &record);
    ask_delete();
    return;
  }
  if (record.handle == nullptr) {
    const bool read_only = (record.attributes & zumio::FILE_ATTRIBUTE_READONLY) != 0;
    if (read_only) zumio::SetFileAttributes(object.path().c_str(), record.attributes & ~zumio::FILE_ATTRIBUTE_READONLY);
    if (!object.reopen(true)) {
      record.result |= rf::kReadFailed;
      object.reopen(false);
    }
    if (read_only) zumio::SetFileAttributes(object.path().c_str(), record.attributes);
    core.page.set_u32(page::kSecondHandle, object.id());
  }
  switch (call_module(archiver, core, kCallCure)) {
    case cure_answer::kCured:
      record.result = (record.result & ~rf::kCureFailed) | rf::kCured;
      raise(core, sev::kCured, &record);
      return;
    case cure_answer::kIncurable:
      record.result |= rf::kIncurable;
      ask_delete();
      return;
    default:
      record.result |= rf::kCureFailed;
      raise(core, sev::kNotCured, &record);
      ask_delete();
      return;
  }
}

// The first 64 bytes of the object at `offset` into the page header,
// zeros after its end; false when they cannot be read.
bool read_header_at(ObjectFile& object, uint32_t offset, uint8_t* header) {
  uint32_t got = 0;
  if (zumio::efile_seek(object.file(), offset, 0) != offset ||
      !zumio::efile_read(object.file(), header, kHeaderRead, &got)) {
    return false;
  }
  std::memset(header + got, 0, kHeaderRead - got);
  return true;
}

// Found and neither cured nor to be deleted: no further reading changes
// the verdict.
bool found_uncured(const ObjectRecord& record) {
  return (record.result & rf::kDetected) != 0 && (record.result & (rf::kCured | rf::kDeleteRequested)) == 0;
}

// One archiver's reading of the archive at `offset`: its entries scanned
// as nested objects. True when an entry was scanned.
bool take_apart(ScanEngineCore& core, ObjectRecord& record, ObjectFile& object, uint32_t offset, uint32_t identity,
                const Match& archiver) {
  record.archive_identity = identity;
  record.archive_digest = {};
  record.archive_digest.source = object.file();
  record.archive_digest.offset = offset;
  // The marker names this archive while its entries are scanned, so that an
  // entry that is the archive itself is recognised.
  set_marker(core, identity, record.archive_digest);
  struct ForgetSource {
    ScanEngineCore& core;
    ObjectRecord& record;
    ~ForgetSource() {
      forget_source(record.archive_digest, record.archive_digest.source);
      forget_source(core.last_archive_digest, core.last_archive_digest.source);
    }
  } forget_source_at_end{core, record};
  record.result |= rf::kInArchive;
  record.entry_number = int32_t(offset);
  record.archive_offset = offset;
  const int32_t skip = [&] {
    record.detection_name = archiver.name;
    return raise(core, sev::kArchive, &record);
  }();
  raise(core, sev::kObjectMessage, record.name);

  bool scanned = false;
  if (skip == 0) {
    SavedHandles saved(core, object);
    TempFile current(core);
    // Also when the host throws from an event: no volume outlives the step.
    struct ForgetVolumes {
      ~ForgetVolumes() { g_volumes.clear(); }
    } forget_volumes;
    if (!current.ok()) {
      record.result |= rf::kTempFailed;
    } else {
      core.page.set_u32(page::kFileHandle, current.id());
      core.page.set_u32(page::kSecondHandle, object.id());
      raise(core, sev::kArchiveBegin, &record);
      for (int entries = 0;; ++entries) {
        if (entries == kMaxEntries) {
          // Entries past the cap would go unchecked.
          record.result |= rf::kNotCompletelyChecked;
          break;
        }
        core.page.set_u32(page::kPN, 1);
        const uint32_t answer = call_module(*archiver.module, core, kCallEntry);
        uint32_t step = core.page.u32(page::kRFlags);
        const bool extra_reading = (step & rf::kExtraReading) != 0;
        if (extra_reading) {
          step &= ~rf::kExtraReading;
          core.page.set_u32(page::kRFlags, step);
        }
        if (answer == 0) {
          raise(core, sev::kEntry, core.page.data());
          flush_event(core, record, sev::kArchiveFlush, {current.file()});
          if (core.work->stop_flag() != 0) break;
          ObjectRecord nested = record;
          nested.disk = nested.drive = 0;
          nested.alternate_path = nullptr;
          nested_entry_name(record.name, page_string(core, page::kZipName, kNameSize - 1).c_str(), nested.name);
          nested.entry_depth = uint16_t(record.entry_depth + 1);
          nested.handle = current.file();
          nested.result = 0;
          nested.size = zumio::efile_size(current.file());
          nested.archive_identity = core.work->get<uint32_t>(work::kLastArchive);
          nested.archive_digest = core.last_archive_digest;
          nested.extra_reading = record.extra_reading || extra_reading;
          scanned = true;
          if ((step & kEntryNotScanned) != 0) {
            core.page.set_u32(page::kRFlags, step & ~kEntryNotScanned);
            nested.result = step;
            raise(core, sev::kObjectBegin, &nested);
            raise(core, sev::kObjectDone, &nested);
          } else if (archiver.module->cure == 0) {
            if (raise(core, sev::kNestedQuery, &nested) == 0) scan_nested(core, nested);
          } else {
            nested.result = kEntryCureStart;
            scan_nested(core, nested);
          }
          set_marker(core, nested.archive_identity, nested.archive_digest);
          record.result |= nested.result & ~(rf::kByParts | kEntryCureStart | rf::kCorrupted);
          take_nested_names(record, nested);
          if ((nested.result & rf::kCureFailed) != 0 && top_level(record)) break;
          // The entry and what was nested in it are checked: its copy goes
          // now, not when the next entry is extracted over it.
          zumio::efile_seek(current.file(), 0, 0);
          zumio::efile_truncate(current.file());
          continue;
        }
        if (answer == 1) {
          if ((step & rf::kWriteLimit) != 0) {
            record.result |= rf::kTempFailed;
          } else {
            flush_event(core, record, sev::kArchiveFlush, {current.file()});
            if ((step & kPassedBits) == 0) raise_named(core, sev::kContainerDone, record, archiver.name);
          }
        } else if (answer == 3) {
          record.result |= rf::kTempFailed;
        } else if (core.work->write_limit_exhausted()) {
          // Past the limit every read of the archive fails, which its archiver
          // takes for damage: the archive was cut short, not corrupted, and
          // reads as not completely checked.
          core.page.set_u32(page::kRFlags, step & ~rf::kCorrupted);
          record.result |= step & kPassedBits & ~rf::kCorrupted;
        } else {
          record.result |= step & kPassedBits;
        }
        break;
      }
      if ((record.result & rf::kCureFailed) != 0 && archiver.module->cure != 0) {
        cure_archive(core, record, object, *archiver.module);
      }
    }
  }
  record.entry_number = int32_t(offset);
  raise_named(core, sev::kArchiveEnd, record, archiver.name);
  return scanned;
}

}  // namespace

void nested_entry_name(const char* object_name, const char* entry_name, char* out) {
  std::string entry(entry_name, strnlen(entry_name, kNameSize - 1));
  if (entry.size() > kEntryLimit) entry = entry.substr(0, kCutAt) + kCutMark;
  std::string object(object_name, strnlen(object_name, kNameSize - 1));
  if (object.size() + entry.size() > kBothLimit && object.size() > kCutAt) object = object.substr(0, kCutAt) + kCutMark;
  // Both parts cut still exceed the name field; the field keeps its first 511 bytes.
  const std::string name = (object + "/" + entry).substr(0, kNameSize - 1);
  std::memcpy(out, name.c_str(), name.size() + 1);
}

int unpack_object(ScanEngineCore& core, ObjectRecord& record, ObjectFile& object) {
  if (record.unpack_depth > kMaxDepth) {
    core.work->set_write_limit(-1);
    core.work->set_stop_flag(1);
  }
  if (core.work->stop_flag() != 0 || !object.is_open()) return 0;
  zumio::efile_seek(object.file(), 0, 0);
  const std::optional<Match> packer = match_records(core, table::kPackers);
  if (!packer || packer->module == nullptr) return 0;
  record.result &= ~rf::kSuspicion;
  core.page.set_u32(page::kRFlags, core.page.u32(page::kRFlags) & ~rf::kSuspicion);
  raise_named(core, sev::kPacker, record, packer->name);

  bool scanned = false;
  {
    SavedHandles saved(core, object);
    TempFile output(core);
    TempFile current(core);
    if (!output.ok() || !current.ok()) {
      record.result |= rf::kTempFailed;
      return 0;
    }
    core.page.set_u32(page::kOutputHandle, output.id());
    core.page.set_u32(page::kFileHandle, current.id());
    core.page.set_u32(page::kSecondHandle, object.id());
    raise(core, sev::kUnpackBegin, &record);
    core.page.set_u32(page::kPN, 1);
    switch (call_module(*packer->module, core, kCallEntry)) {
      case 1:
        if ((core.page.u32(page::kRFlags) & rf::kWriteLimit) != 0) {
          record.result |= rf::kTempFailed;
          break;
        }
        raise_named(core, sev::kContainerDone, record, packer->name);
        flush_event(core, record, sev::kUnpackFlush, {output.file(), current.file()});
        break;
      case 0: {
        set_page_string(core, page::kZipName, packer->name != nullptr ? packer->name : "", page::kFullNameSize);
        raise(core, sev::kUnpacked, &record);
        flush_event(core, record, sev::kUnpackFlush, {output.file(), current.file()});
        ObjectRecord nested = record;
        nested.unpack_depth = uint16_t(record.unpack_depth + 1);
        nested.result = 0;
        nested.disk = nested.drive = 0;
        nested.handle = current.file();
        nested.size = zumio::efile_size(current.file());
        if (raise(core, sev::kNestedQuery, &nested) == 0) {
          scan_nested(core, nested);
          scanned = true;
        }
        record.result |= nested.result;
        take_nested_names(record, nested);
        if ((nested.result & rf::kCured) != 0) write_back(record, object, current.file());
        break;
      }
      case 3:
        record.result |= rf::kTempFailed;
        break;
      default:
        break;
    }
  }
  raise_named(core, sev::kUnpackEnd, record, packer->name);
  core.page.set_u32(page::kRFlags, core.page.u32(page::kRFlags) & ~rf::kUnpacking);
  record.result &= ~rf::kUnpacking;
  return scanned ? 1 : 0;
}

int scan_archive(ScanEngineCore& core, ObjectRecord& record, ObjectFile& object, uint32_t offset) {
  // Entries below the nesting limit are not taken apart: the limit stops the
  // scan here rather than after the deeper levels were scanned.
  if (record.entry_depth >= kMaxDepth) {
    core.work->set_write_limit(-1);
    core.work->set_stop_flag(1);
    return 0;
  }
  core.page.set_u32(page::kPN, offset);
  if (const int32_t answer = raise(core, sev::kArchiveQuery, core.page.data()); answer != 0) return answer;
  if (!object.is_open()) return 0;
  uint8_t* header = core.page.data() + page::kHeader;
  if (!read_header_at(object, offset, header)) return 0;
  // An archive met before (one that holds itself, or the same bytes again)
  // is not taken apart a second time. The checksum only picks candidates:
  // an entry can be made to match it, so the bytes must be the same. What
  // is skipped was not checked here, so the object never reads clean.
  const uint32_t identity = record_checksum(header, kHeaderRead) ^ (core.page.u32(page::kFileLength) - offset);
  const bool as_marker = identity == core.work->get<uint32_t>(work::kLastArchive);
  if (identity != 0 && (as_marker || identity == record.archive_identity)) {
    ArchiveDigest digest;
    digest.source = object.file();
    digest.offset = offset;
    if ((as_marker && same_archive(digest, core.last_archive_digest)) ||
        (identity == record.archive_identity && same_archive(digest, record.archive_digest))) {
      record.result |= rf::kByParts | rf::kNotCompletelyChecked;
      return 2;
    }
  }
  // Every format that recognises the file takes it apart, one after the
  // other: a file can be a TAR or a GZIP and a ZIP (found by its end
  // record) at once, and readers of each kind extract what their format
  // holds.
  bool scanned = false;
  std::optional<Match> archiver;
  for (;;) {
    // The records check "_Header" through its prefix sums: at an offset
    // other than 0 they must be those of the bytes at the offset, which
    // the archiver before may have read over.
    if (archiver && !read_header_at(object, offset, header)) {
      record.result |= rf::kNotCompletelyChecked;
      break;
    }
    zumio::efile_seek(object.file(), offset, 0);
    compute_page_sums(core);
    archiver =
        archiver ? match_records_after(core, table::kArchives, *archiver) : match_records(core, table::kArchives);
    if (!archiver || archiver->module == nullptr) break;
    scanned |= take_apart(core, record, object, offset, identity, *archiver);
    if (found_uncured(record) || core.work->stop_flag() != 0) break;
  }
  return scanned ? 1 : 0;
}

uint32_t next_volume(ScanEngineCore& core) {
  ObjectRecord* record = current_record(core);
  if (record == nullptr || !top_level(*record)) return 0;
  const std::string path = page_string(core, page::kFullName, page::kFullNameSize - 1);
  zumio::EFile* file = open_read_only(path.c_str());
  if (file == nullptr) return 0;
  auto volume = std::make_unique<AttachedFile>(core, file, true);
  if (raise(core, sev::kNextVolume, record) == 0 && !g_volumes.empty()) g_volumes.pop_back();
  core.page.set_u32(page::kSecondHandle, volume->id());
  core.page.set_u32(page::kFileLength, zumio::efile_size(file));
  std::memcpy(record->name, path.c_str(), path.size() + 1);
  g_volumes.push_back(std::move(volume));
  return 1;
}

uint32_t check_entry_name(ScanEngineCore& core) {
  ObjectRecord* record = current_record(core);
  if (record == nullptr) return 0;
  if (raise(core, sev::kEntry, core.page.data()) != 0) return 0;
  char* zip = reinterpret_cast<char*>(core.page.data() + page::kZipName);
  zip[kNameSize - 1] = '\0';
  std::replace(zip, zip + std::strlen(zip), '\\', '/');
  const char* kept = record->detection_name;
  record->detection_name = zip;
  const int32_t skip = raise(core, sev::kEntryName, record);
  record->detection_name = kept;
  if (skip != 0) return 0;
  const char* slash = std::strrchr(zip, '/');
  if (!name_masks_allow(core, slash != nullptr ? slash + 1 : zip)) return 0;
  int64_t limit = core.work->write_limit();
  if (limit > 0) {
    limit -= 4 * int64_t(std::strlen(zip)) + 2048;
    core.work->set_write_limit(limit <= 0 ? -1 : limit);
  }
  char full[kNameSize];
  nested_entry_name(record->name, zip, full);
  return raise(core, sev::kObjectMessage, full) == 0x11 ? 0 : 1;
}

int64_t copy_handle(zumio::EFile* source, zumio::EFile* destination) {
  if (source == nullptr || destination == nullptr) return -1;
  if (zumio::efile_seek(source, 0, 0) != 0 || zumio::efile_seek(destination, 0, 0) != 0) return -1;
  std::vector<uint8_t> chunk(kCopyChunk);
  uint64_t total = 0;
  for (;;) {
    uint32_t got = 0;
    if (!zumio::efile_read(source, chunk.data(), kCopyChunk, &got)) return -1;
    if (got == 0) break;
    uint32_t written = 0;
    if (!zumio::efile_write(destination, chunk.data(), got, &written) || written != got) return -1;
    total += got;
    if (total > 0xFFFFFFFFu) return -1;
  }
  if (!zumio::efile_truncate(destination)) return -1;
  return int64_t(total);
}

bool copy_to_path(zumio::EFile* source, const char* path) {
  zumio::EFile* destination = open_read_write(path, zumio::CREATE_ALWAYS);
  if (destination == nullptr) return false;
  const int64_t copied = copy_handle(source, destination);
  const bool closed = zumio::efile_close(destination);
  return copied == int64_t(zumio::efile_size(source)) && closed;
}

}  // namespace scan
