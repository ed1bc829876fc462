// Loading one base file: header search, descriptors, blocks (checked,
// descrambled and decompressed), link modules, record tables and names.
// Every offset, count and size taken from the file is checked against the
// data it points into; a violation is a format error (event 1026).
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/core/bases/base_header.h"
#include "engine/core/bases/base_object.h"
#include "engine/core/bases/base_set.h"
#include "engine/core/bases/names_flag.h"
#include "engine/core/bases/unpack.h"
#include "engine/core/runtime/checksum.h"
#include "engine/core/runtime/core.h"
#include "engine/core/runtime/events.h"
#include "engine/core/runtime/field.h"
#include "engine/core/runtime/symbols.h"

namespace {

// Turns the bytes of one base file into the link modules, record tables and names text of a
// BaseObject, and reports progress through the core's events. Both load_base_file overloads end in
// BaseFileLoader::run, which finds the header, reads the descriptors and loads the blocks in
// descriptor order. Only then does it cut the names text into lines and turn the name offsets in
// the records into indexes, since names may be stored after the records that use them. A
// FormatError ends these steps early, but what was already stored stays in the base.
constexpr auto& kMagic = base_header::kMagic;
constexpr uint32_t kHeaderSize = base_header::kSize;
constexpr uint32_t kFirstRead = 198;
constexpr auto& kHeaderOffsets = base_header::kOffsets;
// The fields read from an entry end at byte 28; the rest of the 36 bytes is skipped.
constexpr uint32_t kDescriptorSize = 36;
constexpr uint16_t kTypeRecords = 0;
constexpr uint16_t kTypeModules = 2;
constexpr uint16_t kTypeNames = 0x100;
// The path the load record names; kept here so that it outlives a base
// object that is dropped after its load.
std::string g_current_file;

// The decompressor produces at most 256 bytes per 26 bits of input; a larger
// unpacked size in a descriptor is corrupt, whatever the stream says.
constexpr uint64_t kMaxExpansion = 80;

// Carries no detail: it is caught in run, which raises the bad-format event with the path.
struct FormatError {};

// The meaning of count depends on type: modules, records or lines of names. The unpacked size is
// used only when packed is not zero, and index picks the table for modules and records.
struct Descriptor {
  uint16_t type;
  uint16_t index;
  uint32_t offset;
  uint32_t stored;
  uint32_t unpacked;
  uint16_t packed;
  uint32_t count;
  uint32_t checksum;
};

class BaseFileLoader {
 public:
  BaseFileLoader(BaseObject& base, ScanEngineCore& core, LoadRecord& record)
      : base_(base), core_(core), record_(record) {}
  int run(const char* path, const FileBytes* bytes);

 private:
  bool read_at(uint64_t offset, void* buffer, uint32_t size) const;
  // Returns false when loading stops with nothing more to do (no error).
  bool read_header();
  void read_descriptors();
  void load_block(const Descriptor& d);
  void load_modules(const Descriptor& d, const std::vector<uint8_t>& block, uint32_t size);
  void load_records(const Descriptor& d, std::vector<uint8_t> block, uint32_t size);
  void load_names(const Descriptor& d, const std::vector<uint8_t>& block, uint32_t size);
  void walk_names();
  void resolve_names();

  BaseObject& base_;
  ScanEngineCore& core_;
  LoadRecord& record_;
  // A view of the caller's bytes, not a copy; they must stay alive until run returns.
  std::span<const uint8_t> data_;
  uint64_t file_size_ = 0;
  uint8_t header_[kHeaderSize] = {};
  std::vector<Descriptor> descriptors_;
  uint32_t names_stored_ = 0;  // size of the names block as stored
  uint64_t stored_read_ = 0;   // stored bytes of the blocks read so far
  bool names_loaded_ = false;
  int blocks_ = 0;
};

bool BaseFileLoader::read_at(uint64_t offset, void* buffer, uint32_t size) const {
  // The offset is checked first so that the subtraction cannot wrap. With a file of 100 bytes,
  // offset 90 and size 20 fail because only 10 bytes remain.
  if (offset > file_size_ || size > file_size_ - offset) return false;
  if (size != 0) std::memcpy(buffer, data_.data() + offset, size);
  return true;
}

bool BaseFileLoader::read_header() {
  uint8_t first[kFirstRead] = {};
  const uint32_t first_size = file_size_ < kFirstRead ? uint32_t(file_size_) : kFirstRead;
  if (!read_at(0, first, first_size)) throw FormatError{};
  record_.bytes_done = first_size;
  bool found = false;
  for (uint32_t at : {kHeaderOffsets[0], kHeaderOffsets[1]}) {
    // The whole header must lie in the bytes really read; in a short file the rest of the buffer
    // is only zeros.
    if (at + kHeaderSize <= first_size && std::memcmp(first + at, kMagic, 4) == 0) {
      std::memcpy(header_, first + at, kHeaderSize);
      found = true;
      break;
    }
  }
  if (!found) {
    if (!read_at(kHeaderOffsets[2], header_, kHeaderSize)) throw FormatError{};
    record_.bytes_done = kHeaderSize;
    if (std::memcmp(header_, kMagic, 4) != 0) throw FormatError{};
  }
  if (!base_header::has_records(header_)) return false;

  ++record_.files_with_header;
  BasesDate& date = record_.current;
  const base_header::Date given = base_header::date_of(header_);
  date.year = given.year;
  date.month = given.month;
  date.day = given.day;
  // One byte each for hour, minute, second and hundredths, so that later times are larger numbers:
  // 12:30:05.250 becomes 0x0C1E0519.
  date.time = uint32_t(given.hour) << 24 | uint32_t(given.minute) << 16 | uint32_t(given.second) << 8 |
              uint32_t(given.milliseconds / 10);
  // A handler that answers nonzero stops this file before its descriptors are read, and its date
  // does not count towards newest.
  if (core_.raise(ev::kBaseHeader, &record_) != 0) return false;
  core_.raise(ev::kLoadProgress, &record_);
  core_.raise(ev::kYield);
  if (record_.newest < date) record_.newest = date;
  return true;
}

void BaseFileLoader::read_descriptors() {
  const uint32_t table = rt::field<uint32_t>(header_, 16);
  const uint32_t count = rt::field<uint32_t>(header_, 20);
  // Bounds the count before memory is allocated for it: a file of 3600 bytes can have at most 100
  // descriptors.
  if (uint64_t(count) * kDescriptorSize > file_size_) throw FormatError{};
  std::vector<uint8_t> raw(size_t(count) * kDescriptorSize);
  if (!read_at(table, raw.data(), uint32_t(raw.size()))) throw FormatError{};
  descriptors_.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* d = raw.data() + size_t(i) * kDescriptorSize;
    using rt::field;
    descriptors_[i] = {field<uint16_t>(d, 0),  field<uint16_t>(d, 2),  field<uint32_t>(d, 4),  field<uint32_t>(d, 8),
                       field<uint32_t>(d, 12), field<uint16_t>(d, 16), field<uint32_t>(d, 20), field<uint32_t>(d, 24)};
  }
}

void BaseFileLoader::load_block(const Descriptor& d) {
  core_.raise(ev::kYield);
  // Counted before the type is looked at, so blocks of other types, which are skipped without an
  // error, still move the progress on.
  record_.bytes_done += d.stored;
  if (d.type != kTypeRecords && d.type != kTypeModules && d.type != kTypeNames) return;
  if (d.type != kTypeNames && d.index >= kTableCount) throw FormatError{};
  if (uint64_t(d.offset) + d.stored > file_size_) throw FormatError{};
  // Blocks are separate parts of the file, so together the blocks read are
  // never larger than the file. Descriptors that name the same bytes again
  // and again would make the load cost grow with the square of the file size.
  if (d.stored > file_size_ - stored_read_) throw FormatError{};
  stored_read_ += d.stored;

  // The extra byte stays zero and keeps the buffer from being empty when a block has no stored
  // bytes.
  std::vector<uint8_t> block(size_t(d.stored) + 1);
  if (!read_at(d.offset, block.data(), d.stored)) throw FormatError{};
  // The checksum covers the bytes as stored, so it has to be taken before descrambling changes
  // them in place.
  if (record_checksum(block.data(), d.stored) != d.checksum) throw FormatError{};
  core_.raise(ev::kYield);
  uint32_t size = d.stored;
  if (d.packed != 0) {
    // Limits the allocation below: 100 stored bytes may claim at most 100 * 80 + 64 = 8064
    // unpacked ones.
    if (d.unpacked > uint64_t(d.stored) * kMaxExpansion + 64) throw FormatError{};
    descramble_block(std::span<uint8_t>(block.data(), d.stored));
    std::vector<uint8_t> unpacked(size_t(d.unpacked) + 1);
    const int64_t produced =
        unpack_block(std::span<const uint8_t>(block.data(), d.stored), std::span<uint8_t>(unpacked.data(), d.unpacked),
                     [this] { core_.raise(ev::kYield); });
    if (produced != int64_t(d.unpacked)) throw FormatError{};
    block = std::move(unpacked);
    size = d.unpacked;
  }
  core_.raise(ev::kYield);
  // Counted before the contents are parsed, so a block that turns out malformed is included in the
  // result of run.
  ++blocks_;
  switch (d.type) {
    case kTypeModules:
      load_modules(d, block, size);
      break;
    case kTypeRecords:
      load_records(d, std::move(block), size);
      break;
    default:
      load_names(d, block, size);
      break;
  }
  core_.raise(ev::kLoadProgress, &record_);
}

// Modules lie back to back, each with its total size, the size of a head part, that head and then
// the image. With total 100 and head 12, the image starts 20 bytes in and is 80 bytes long.
void BaseFileLoader::load_modules(const Descriptor& d, const std::vector<uint8_t>& block, uint32_t size) {
  uint64_t at = 0;
  for (uint32_t i = 0; i < d.count; ++i) {
    core_.raise(ev::kYield);
    if (at + 8 > size) throw FormatError{};
    const uint32_t total = rt::field<uint32_t>(block.data(), at);
    const uint32_t head = rt::field<uint32_t>(block.data(), at + 4);
    // The first test also makes total at least 8, so the image size cannot go below zero and every
    // turn moves forward.
    if (uint64_t(head) + 8 > total || at + total > size) throw FormatError{};
    auto module = std::make_unique<LinkModule>();
    module_init(*module, core_);
    LinkModule& placed = *module;
    // The base owns the module before it is linked. Moving the pointer leaves the module where it
    // is, so placed stays valid, and a module that fails to link remains in the list.
    base_.modules[d.index].push_back(std::move(module));
    const std::span<const uint8_t> image(block.data() + at + 8 + head, total - 8 - head);
    if (link_module(placed, image, core_) == 0) core_.raise(ev::kLinkFailed, &record_);
    at += total;
  }
}

void BaseFileLoader::load_records(const Descriptor& d, std::vector<uint8_t> block, uint32_t size) {
  const int index = d.index;
  const uint32_t record_size = index == 1 ? kJumpRecordSize : kTableLayouts[index].record_size;
  if (record_size != 0 && uint64_t(d.count) * record_size > size) throw FormatError{};
  std::vector<uint8_t>& table = base_.tables[index];
  // Must come before the assignment below, while the address range still belongs to the old
  // table's records.
  if (index == 4 && !table.empty()) quick_lists_forget(core_, table.data(), table.data() + table.size());
  table = std::move(block);
  // A second block for the same table replaces the first one's records and count, whereas the
  // totals in record_ add up both.
  base_.counts[index] = d.count;
  if (index == 4) {
    base_.table4_bytes.resize(d.count);
    for (uint32_t i = 0; i < d.count; ++i) {
      const uint8_t* record = table.data() + size_t(i) * record_size;
      base_.table4_bytes[i] = record[5];
      quick_list_add(core_, record);
    }
  }
  record_.records_count += d.count;
  record_.records_per_table[index] += d.count;
}

void BaseFileLoader::load_names(const Descriptor& d, const std::vector<uint8_t>& block, uint32_t size) {
  // One line-end byte in front, so that every line has one before it, and a
  // closing NUL after the last line.
  base_.names.assign(size_t(size) + 2, '\0');
  base_.names[0] = '\n';
  std::memcpy(base_.names.data() + 1, block.data(), size);
  base_.names_lines = d.count;
  // For a packed block this is the size after unpacking; the line walk and the check of name
  // offsets both use it as their limit.
  names_stored_ = size;
  names_loaded_ = true;
}

// Cuts the text in place into NUL-terminated lines, so offsets into it stay valid. For "ab\n#c"
// the text runs from index 1 to 5 and end is 6: the first line gets its NUL at 3, the second at 6,
// and the walk stops.
void BaseFileLoader::walk_names() {
  if (!names_loaded_) return;
  char* text = base_.names.data();
  const size_t end = size_t(names_stored_) + 1;
  size_t at = 1;
  for (uint32_t line = 0; line < base_.names_lines && at < end; ++line) {
    char* start = text + at;
    char* feed = static_cast<char*>(std::memchr(start, '\n', end - at));
    const size_t length = feed != nullptr ? size_t(feed - start) : end - at;
    start[length] = '\0';
    at += length + 1;
    // Such a line uses up one of names_lines but is neither counted as a name nor reported.
    if (start[0] == '#') continue;
    ++record_.names_count;
    core_.raise(ev::kYield);
    if (names_callback_flag() && core_.work->stop_flag() == 0) core_.raise(ev::kDetectionName, start);
  }
}

// Rewrites each name offset in place, so it may run only once per load: offset 0 becomes 1, and a
// second pass would make it 2.
void BaseFileLoader::resolve_names() {
  for (int index = 2; index < kTableCount; ++index) {
    const TableLayout layout = kTableLayouts[index];
    for (uint32_t i = 0; i < base_.counts[index]; ++i) {
      uint8_t* field = base_.tables[index].data() + size_t(i) * layout.record_size + layout.name_offset;
      const uint32_t offset = rt::field<uint32_t>(field, 0);
      // A name must lie inside the names block; the reference is its index
      // in the names text, which has one byte in front.
      if (!names_loaded_ || offset >= names_stored_) throw FormatError{};
      const uint32_t ref = offset + 1;
      std::memcpy(field, &ref, 4);
    }
  }
}

int BaseFileLoader::run(const char* path, const FileBytes* bytes) {
  base_.path = path;
  base_.core = &core_;
  if (bytes == nullptr) {
    core_.raise(ev::kNotFound, path);
    return 0;
  }
  data_ = *bytes;
  file_size_ = data_.size();
  // The record keeps a bare pointer into this string, which holds until the next load assigns
  // another path.
  g_current_file = base_.path;
  record_.current_file = g_current_file.c_str();
  record_.bytes_done = 0;
  record_.file_size = uint32_t(file_size_);
  try {
    if (read_header()) {
      read_descriptors();
      for (const Descriptor& d : descriptors_) load_block(d);
      walk_names();
      resolve_names();
    }
  } catch (const FormatError&) {
    core_.raise(ev::kBadFormat, path);
  } catch (const std::bad_alloc&) {
    // A size that passes the checks can still be more than memory allows; it is reported like a
    // malformed file.
    core_.raise(ev::kBadFormat, path);
  }
  // Reached after success, an early stop and a format error alike, so listeners get the closing
  // events in all three cases.
  record_.total_bytes += uint32_t(file_size_);
  record_.bytes_done = uint32_t(file_size_);
  core_.raise(ev::kLoadProgress, &record_);
  core_.raise(ev::kBaseDone, &record_);
  descriptors_.clear();
  data_ = {};
  core_.raise(ev::kYieldEnd);
  // The number of blocks taken up, which can be above zero even when the load ended in a format
  // error.
  return blocks_;
}

}  // namespace

int load_base_file(BaseObject& base, const char* path, SymbolTable& symbols, ScanEngineCore& core) {
  (void)symbols;  // modules link against the core's table, which is this one
  const std::optional<FileBytes> bytes = read_file_bytes(path, kMaxBaseFileBytes);
  // The optional lives until the call returns, so the loader's view stays valid; a failed read is
  // passed on as null and raises the not-found event.
  return load_base_file(base, path, bytes ? &*bytes : nullptr, core);
}

int load_base_file(BaseObject& base, const char* path, const FileBytes* bytes, ScanEngineCore& core) {
  BaseFileLoader loader(base, core, load_record());
  // Clears loading_base on every way out, including an exception that run does not catch.
  struct Loading {
    ScanEngineCore& core;
    ~Loading() { core.loading_base = nullptr; }
  } loading{core};
  core.loading_base = &base;
  return loader.run(path, bytes);
}
