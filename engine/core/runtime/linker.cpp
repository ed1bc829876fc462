// The COFF i386 linker of link modules. Every offset, count and size of the
// object is checked against the image before it is used: a corrupt module
// fails its link, it never reads or writes outside the image or its sections.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/runtime/core.h"
#include "engine/core/runtime/events.h"
#include "engine/core/runtime/exec_pages.h"
#include "engine/core/runtime/link_module.h"
#include "engine/core/runtime/symbols.h"

namespace {

// Values and record sizes of the COFF format. The records are packed, 18 bytes a symbol and 10 a
// relocation, so fields are read by byte offset rather than through a struct.
constexpr uint16_t kMachineI386 = 0x14C;
constexpr size_t kFileHeaderSize = 20;
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kSymbolSize = 18;
constexpr size_t kRelocSize = 10;
constexpr uint8_t kClassFile = 0x67;
constexpr uint16_t kRelDir32 = 6;
constexpr uint16_t kRelDir32Nb = 7;
constexpr uint16_t kRelRel32 = 0x14;
constexpr uint8_t kNoRawDataFill = 0x30;

// Bounds-checked reads of the object image.
class Image {
 public:
  // Only views the bytes, so the object image must outlive the link.
  explicit Image(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool has(uint64_t offset, uint64_t length) const {
    // Compares by subtraction, so a huge length cannot wrap: in an image of 100 bytes, offset 90
    // with length 20 fails because only 10 remain.
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }
  template <typename T>
  T get(uint64_t offset) const {
    // A read that would leave the image gives 0, not an error; where 0 would mislead, the caller
    // checks with `has` first. The memcpy allows unaligned offsets.
    T value{};
    if (has(offset, sizeof value)) std::memcpy(&value, bytes_.data() + offset, sizeof value);
    return value;
  }
  // Unchecked: the caller must already have proved the range with `has`.
  const uint8_t* at(uint64_t offset) const { return bytes_.data() + offset; }
  size_t size() const { return bytes_.size(); }

 private:
  std::span<const uint8_t> bytes_;
};

struct SectionInfo {
  bool loaded = false;
  uint32_t address = 0;
  uint32_t size = 0;
  uint32_t reloc_offset = 0;
  uint16_t reloc_count = 0;
};

// Links one object in a fixed order: find the string table, place the sections, give every symbol
// a value, then patch the sections with those values. Each step relies on the bounds and tables
// left by the one before. Any step may fail the link; what was placed by then stays recorded in
// the module, for module_destroy to release.
class Linker {
 public:
  Linker(LinkModule& module, Image image, ScanEngineCore& core) : module_(module), image_(image), core_(core) {}
  bool run();

 private:
  std::optional<std::string> string_at(uint32_t offset) const;
  std::string section_name(uint64_t header) const;
  std::optional<std::string> symbol_name(uint64_t symbol) const;
  bool locate_string_table();
  bool load_sections();
  bool resolve_symbols();
  bool apply_relocations();

  LinkModule& module_;
  Image image_;
  ScanEngineCore& core_;
  uint16_t section_count_ = 0;
  uint32_t symbol_table_ = 0;
  uint32_t symbol_count_ = 0;
  uint64_t string_table_ = 0;
  uint32_t string_table_size_ = 0;
  std::vector<SectionInfo> sections_;
  // Indexed by raw symbol table index, auxiliary entries included, because relocations name
  // symbols that way. Slots that are skipped stay 0.
  std::vector<uint32_t> values_;  // value of each symbol table index
  std::vector<std::string> names_;
};

std::optional<std::string> Linker::string_at(uint32_t offset) const {
  // Offsets count from the table's own 4-byte size field, so the first string is at 4. With no
  // table the size is 0 and every offset fails.
  if (offset < 4 || offset >= string_table_size_) return std::nullopt;
  const char* start = reinterpret_cast<const char*>(image_.at(string_table_ + offset));
  const size_t room = string_table_size_ - offset;
  const void* nul = std::memchr(start, 0, room);
  if (nul == nullptr) return std::nullopt;
  return std::string(start, static_cast<const char*>(nul) - start);
}

std::string Linker::section_name(uint64_t header) const {
  // An eight-character name fills its field without a NUL; the ninth byte ends it.
  char raw[9] = {};
  std::memcpy(raw, image_.at(header), 8);
  std::string name(raw);
  // Long section names are "/" and a decimal offset into the string table.
  if (name.size() > 1 && name[0] == '/') {
    // At most seven digits follow the slash, so the offset cannot overflow. If it leads to no
    // string, the raw name is used.
    uint32_t offset = 0;
    for (size_t i = 1; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) offset = offset * 10 + (name[i] - '0');
    if (auto text = string_at(offset)) return *text;
  }
  return name;
}

std::optional<std::string> Linker::symbol_name(uint64_t symbol) const {
  // Four zero bytes mark a long name, whose string table offset is in the next four; otherwise the
  // name is stored inline.
  if (image_.get<uint32_t>(symbol) == 0) return string_at(image_.get<uint32_t>(symbol + 4));
  char raw[9] = {};
  std::memcpy(raw, image_.at(symbol), 8);
  return std::string(raw);
}

bool Linker::load_sections() {
  // The section table follows the file header and the optional header, whose size is the field at
  // 16.
  const uint64_t table = kFileHeaderSize + image_.get<uint16_t>(16);
  if (!image_.has(table, uint64_t(section_count_) * kSectionHeaderSize)) return false;
  sections_.resize(section_count_);
  // Replaces the section list without freeing anything, so the module must hold no sections when
  // it is linked. Skipped sections keep an empty slot, so section numbers still index the list.
  module_.sections.assign(section_count_, ModuleSection{});
  for (uint16_t i = 0; i < section_count_; ++i) {
    const uint64_t header = table + uint64_t(i) * kSectionHeaderSize;
    const std::string name = section_name(header);
    if (name.starts_with(".drect") || name.starts_with(".debug")) continue;
    core_.raise(ev::kYield);
    const uint32_t raw_size = image_.get<uint32_t>(header + 16);
    const uint32_t raw_pointer = image_.get<uint32_t>(header + 20);
    const uint32_t characteristics = image_.get<uint32_t>(header + 36);
    // An empty section still gets one byte, and so an address of its own.
    const uint32_t size = raw_size == 0 ? 1 : raw_size;
    if (raw_pointer != 0 && !image_.has(raw_pointer, raw_size)) return false;

    ModuleSection& placed = module_.sections[i];
    // Either bit of the mask sends the section to the executable pages; all others go to the guest
    // heap.
    if ((characteristics & 0x1020) != 0) {
      if (!core_.exec_pages) return false;
      placed.address = core_.exec_pages->alloc(size);
      placed.kind = kSectionExec;
    } else {
      placed.address = core_.heap->alloc(size);
      placed.kind = kSectionHeap;
    }
    if (placed.address == 0) {
      // Keeps module_destroy from freeing address 0.
      placed.kind = kSectionNone;
      return false;
    }
    // The host fills code pages before they become executable.
    uint8_t* host = core_.space->host_ptr(placed.address, size, 0);
    if (host == nullptr) return false;
    if (raw_pointer != 0) {
      std::memcpy(host, image_.at(raw_pointer), raw_size);
    } else {
      std::memset(host, kNoRawDataFill, size);
    }
    SectionInfo& info = sections_[i];
    info.loaded = true;
    info.address = placed.address;
    info.size = size;
    info.reloc_offset = image_.get<uint32_t>(header + 24);
    info.reloc_count = image_.get<uint16_t>(header + 32);
  }
  return true;
}

// The string table follows the symbol table; long section names need it
// before the sections are placed.
bool Linker::locate_string_table() {
  // Also bounds the symbol count by the image size before the tables of resolve_symbols are sized
  // from it. The products are 64-bit, so they cannot wrap.
  if (!image_.has(symbol_table_, uint64_t(symbol_count_) * kSymbolSize)) return false;
  string_table_ = symbol_table_ + uint64_t(symbol_count_) * kSymbolSize;
  if (image_.has(string_table_, 4)) {
    string_table_size_ = image_.get<uint32_t>(string_table_);
    if (!image_.has(string_table_, string_table_size_)) return false;
  }
  return true;
}

bool Linker::resolve_symbols() {
  values_.assign(symbol_count_, 0);
  names_.assign(symbol_count_, std::string());
  SymbolTable& table = *core_.symbols;
  for (uint32_t i = 0; i < symbol_count_; ++i) {
    if (i != 0 && i % 20 == 0) core_.raise(ev::kYield);
    const uint64_t symbol = symbol_table_ + uint64_t(i) * kSymbolSize;
    const uint32_t value = image_.get<uint32_t>(symbol + 8);
    const uint16_t section = image_.get<uint16_t>(symbol + 12);
    const uint16_t type = image_.get<uint16_t>(symbol + 14);
    const uint8_t storage = image_.get<uint8_t>(symbol + 16);
    const uint8_t aux = image_.get<uint8_t>(symbol + 17);
    const uint32_t index = i;
    i += aux;  // auxiliary entries are skipped
    // The auxiliary entries must lie inside the table: with 10 symbols, index 9 with one auxiliary
    // entry gives 10 and fails.
    if (uint64_t(index) + aux >= symbol_count_ && aux != 0) return false;

    if (storage == kClassFile) {
      const uint64_t aux_size = uint64_t(aux) * kSymbolSize;
      const char* text = reinterpret_cast<const char*>(image_.at(symbol + kSymbolSize));
      // The file name fills the auxiliary entries and need not end in a NUL, hence the bounded
      // length.
      const std::string file(text, strnlen(text, aux_size));
      core_.raise(ev::kModuleFileName, file.c_str());
    }
    // File entries stop here too, as 0x67 has both mask bits set. COFF's negative section numbers
    // read as large unsigned ones, such as 0xFFFF for -1, and so exceed the section count.
    if ((storage & 0x60) != 0 || section > section_count_) continue;
    std::optional<std::string> name = symbol_name(symbol);
    if (!name) return false;
    names_[index] = *name;

    if (section > 0) {
      // Section numbers start at 1. A section at 0x10000000 and a value of 0x20 give 0x10000020.
      const uint32_t resolved = sections_[section - 1].address + value;
      values_[index] = resolved;
      // Names without a leading underscore serve this module's relocations but are not published
      // to other modules.
      if (resolved == 0 || !name->starts_with("_")) continue;
      if (*name == "_cure") {
        // The entry and cure functions are kept in the module, not the shared table, so modules do
        // not clash over these names.
        module_.cure = resolved;
      } else if (*name == "_decode" || *name == "_jmp") {
        module_.entry = resolved;
      } else {
        table.add(*name, resolved, &module_, 0);
      }
      continue;
    }
    if (value != 0 && (type & 0x20) == 0) {
      // A common block: one zeroed block shared by every module that names it.
      values_[index] = table.add(*name, 0, &module_, value);
      if (values_[index] == 0) return false;
      continue;
    }
    // The name must already be in the table, so a module that defines it has to be linked earlier.
    // A missing one fails the link even if no relocation uses it.
    values_[index] = table.find(*name);
    if (values_[index] == 0) {
      core_.raise(ev::kSymbolUnresolved, name->c_str());
      return false;
    }
  }
  return true;
}

bool Linker::apply_relocations() {
  uint64_t reloc_bytes = 0;
  for (const SectionInfo& info : sections_) {
    if (!info.loaded || info.reloc_count == 0) continue;
    if (!image_.has(info.reloc_offset, uint64_t(info.reloc_count) * kRelocSize)) return false;
    // Every section has its own relocations, so together they fit in the
    // image; sections sharing one table would make the link cost grow with
    // the square of the image size.
    reloc_bytes += uint64_t(info.reloc_count) * kRelocSize;
    if (reloc_bytes > image_.size()) return false;
    uint8_t* host = core_.space->host_ptr(info.address, info.size, 0);
    for (uint32_t r = 0; r < info.reloc_count; ++r) {
      if (r != 0 && r % 20 == 0) core_.raise(ev::kYield);
      const uint64_t reloc = info.reloc_offset + uint64_t(r) * kRelocSize;
      const uint32_t offset = image_.get<uint32_t>(reloc);
      const uint32_t symbol = image_.get<uint32_t>(reloc + 4);
      const uint16_t type = image_.get<uint16_t>(reloc + 8);
      if (symbol >= symbol_count_) return false;
      if (type != kRelDir32 && type != kRelDir32Nb && type != kRelRel32) {
        core_.raise(ev::kRelocUnsupported, names_[symbol].c_str());
        // An unsupported type is reported and its field left as it was; the link goes on.
        continue;
      }
      // Testing the size first keeps the subtraction from wrapping. In a section of 10 bytes the
      // last valid offset is 6.
      if (info.size < 4 || offset > info.size - 4) return false;
      uint32_t field;
      std::memcpy(&field, host + offset, 4);
      const uint32_t target = values_[symbol];
      if (type == kRelRel32) {
        // The CPU adds the displacement to the address after the field. For a field holding 0 at
        // 0x10000010 and a target of 0x10000100, the result is 0x100000EC - 0x10000000 = 0xEC.
        // Backward targets rely on unsigned wrap.
        field = target + field - (info.address + offset + 4);
      } else {
        // The stored field is an addend: 8 with target 0x10000020 becomes 0x10000028.
        field += target;
      }
      std::memcpy(host + offset, &field, 4);
    }
  }
  return true;
}

bool Linker::run() {
  section_count_ = image_.get<uint16_t>(2);
  symbol_table_ = image_.get<uint32_t>(8);
  symbol_count_ = image_.get<uint32_t>(12);
  if (!locate_string_table() || !load_sections() || !resolve_symbols() || !apply_relocations()) return false;
  core_.raise(ev::kYieldEnd);
  return true;
}

}  // namespace

void module_init(LinkModule& module, ScanEngineCore& core) {
  // Overwrites the module without releasing anything, so call it only on one that holds nothing.
  module = LinkModule{};
  module.core = &core;
  module.symbols = core.symbols.get();
}

void module_destroy(LinkModule& module) {
  if (module.core != nullptr) {
    for (const ModuleSection& section : module.sections) {
      if (section.kind == kSectionHeap && module.core->heap) module.core->heap->free(section.address);
    }
  }
  // Symbols are owned by the module's address, so a linked module must stay where it is until it
  // is destroyed. Its core and symbol table pointers are kept, which allows another link without
  // module_init.
  if (module.symbols != nullptr) module.symbols->remove_owned(&module);
  module.sections.clear();
  module.entry = 0;
  module.cure = 0;
}

// Pass the core the module was bound to: sections are allocated from this one, but module_destroy
// frees them through module.core.
int link_module(LinkModule& module, std::span<const uint8_t> image, ScanEngineCore& core) {
  Image view(image);
  if (image.size() < kFileHeaderSize || view.get<uint16_t>(0) != kMachineI386) {
    module_destroy(module);
    return 0;
  }
  Linker linker(module, view, core);
  if (linker.run()) return 1;
  // Leaves no function of a half-linked module to call. Sections and symbols already added remain
  // until module_destroy.
  module.entry = 0;
  module.cure = 0;
  return 0;
}
