// The current object, events, entry-point calls and page-area texts shared
// by the scan steps.
#include "engine/core/scan/scan_internal.h"

#include <cstring>
#include <memory>
#include <vector>

#include "engine/core/file/file_layer.h"
#include "engine/core/scan/object_scan.h"

namespace scan {

// The initializer list lives only until the end of the full expression in the caller. The span
// merely points into it, so the arguments are valid for the duration of this call and no longer.
uint32_t call_entry(ScanEngineCore& core, EntryPoint which, std::initializer_list<uint32_t> args) {
  return core_call_entry(core, which, std::span<const uint32_t>(args.begin(), args.size()));
}

const char* page_text(ScanEngineCore& core, uint32_t reference) {
  const uint32_t base = core.page.guest(0);
  // An offset equal to page::kSize is already outside, so past this line at least one byte is left
  // for memchr to search.
  if (reference < base || reference - base >= page::kSize) return "";
  // Modules may point the reference anywhere in the page area: the text
  // must end before the area does.
  const char* text = reinterpret_cast<const char*>(core.page.data() + (reference - base));
  return std::memchr(text, '\0', page::kSize - (reference - base)) != nullptr ? text : "";
}

// Copies up to the first null byte or max bytes, whichever comes first. The offset is not checked,
// so offset + max must stay inside the page area.
std::string page_string(ScanEngineCore& core, uint32_t offset, size_t max) {
  const char* text = reinterpret_cast<const char*>(core.page.data() + offset);
  return std::string(text, strnlen(text, max));
}

// The capacity counts the terminator and must be at least 1, since 0 would wrap in capacity - 1.
// With capacity 8, a text of 10 characters keeps its first 7. memmove allows the text to overlap
// its destination in the page area.
void set_page_string(ScanEngineCore& core, uint32_t offset, const char* text, size_t capacity) {
  char* out = reinterpret_cast<char*>(core.page.data() + offset);
  const size_t length = strnlen(text, capacity - 1);
  std::memmove(out, text, length);
  out[length] = '\0';
}

int64_t EFileModuleFile::read(void* buffer, uint32_t count) {
  uint32_t done = 0;
  return zumio::efile_read(file_, buffer, count, &done) ? int64_t(done) : -1;
}

int64_t EFileModuleFile::write(const void* buffer, uint32_t count) {
  uint32_t done = 0;
  return zumio::efile_write(file_, buffer, count, &done) ? int64_t(done) : -1;
}

int64_t EFileModuleFile::seek(int64_t offset, int origin) {
  // The file layer takes the offset as one unsigned 32-bit word, so a negative move is passed in
  // two's complement: -4 becomes 0xFFFFFFFC. Offsets that would be cut by the cast are refused
  // here.
  if (offset < INT32_MIN || offset > UINT32_MAX) return -1;
  const uint32_t at = zumio::efile_seek(file_, uint32_t(offset), origin);
  return at == zumio::kEFileError ? -1 : int64_t(at);
}

int64_t EFileModuleFile::size() {
  const uint32_t size = zumio::efile_size(file_);
  return size == zumio::kEFileError ? -1 : int64_t(size);
}

bool EFileModuleFile::truncate(uint32_t length) {
  // efile_truncate gets no length, so the position must be put at the new end first. If the seek
  // lands elsewhere, the file is not cut.
  return zumio::efile_seek(file_, length, 0) == length && zumio::efile_truncate(file_);
}

AttachedFile::AttachedFile(ScanEngineCore& core, zumio::EFile* file, bool owned)
    : core_(core), file_(file), owned_(owned), adapter_(file) {
  // The file table gets the address of adapter_, which is why this object can't be copied. A null
  // file attaches nothing and keeps id 0.
  if (file_ != nullptr) id_ = core_.files.attach(&adapter_);
}

void AttachedFile::reset() {
  // Detached before the close, so that the table never offers a closed handle. Clearing id_ and
  // file_ makes a second call, such as the destructor's, do nothing.
  if (id_ != 0) core_.files.detach(id_);
  id_ = 0;
  if (owned_ && file_ != nullptr) zumio::efile_close(file_);
  file_ = nullptr;
}

zumio::EFile* open_read_only(const char* path) {
  return zumio::efile_open(path, zumio::GENERIC_READ, 0, nullptr, zumio::OPEN_EXISTING, 0, nullptr);
}

zumio::EFile* open_read_write(const char* path, uint32_t creation) {
  return zumio::efile_open(path, zumio::GENERIC_READ | zumio::GENERIC_WRITE, 0, nullptr, creation, 0, nullptr);
}

std::string temp_name(ScanEngineCore& core) {
  const char* folder = reinterpret_cast<const char*>(core.work->data() + work::kTempFolder);
  if (folder[0] == '\0') return {};
  char name[page::kFullNameSize];
  // Terminated beforehand, so that a call that writes nothing still gives an empty string.
  name[0] = '\0';
  zumio::GetTempFileName(folder, "ZEB", 0, name, sizeof name);
  return name;
}

void flush_file(zumio::EFile* file) {
  if (file != nullptr) zumio::efile_flush(file);
}

uint32_t scan_nested(ScanEngineCore& core, ObjectRecord& nested) {
  // Nested scans reuse the page area and the work area's per-object fields.
  std::vector<uint8_t> pages(core.page.data(), core.page.data() + page::kSize);
  // Of the work area only these two fields are put back; other changes by the nested scan stay.
  const uint32_t warning_kind = core.work->get<uint32_t>(work::kWarningKind);
  const int32_t current_handle = core.work->get<int32_t>(work::kCurrentHandle);
  void* object = core.current_object;
  const uint32_t object_mode = core.current_mode;
  const uint32_t stop = scan_object(core, nested);
  // This also brings back the outer "_RFlags", so the nested findings reach the caller through
  // nested.result and the stop flag, not through the page area.
  std::memcpy(core.page.data(), pages.data(), page::kSize);
  core.work->set<uint32_t>(work::kWarningKind, warning_kind);
  core.work->set<int32_t>(work::kCurrentHandle, current_handle);
  core.current_object = object;
  core.current_mode = object_mode;
  return stop;
}

}  // namespace scan
