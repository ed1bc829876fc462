// Registration of the engine's link symbols, and the callbacks that are not
// file or sector transfers.
#include "engine/core/runtime/callbacks.h"

#include <array>
#include <cstring>
#include <string>

#include "engine/core/runtime/callbacks_impl.h"
#include "engine/core/runtime/checksum.h"
#include "engine/core/runtime/core.h"
#include "engine/core/runtime/events.h"
#include "engine/core/runtime/line_search.h"
#include "engine/core/runtime/symbols.h"

namespace {

using Frame = guest::CallFrame;

// Process-wide entry numbers handed out by "_SavePages": -1, -2, ...
int32_t g_save_pages_counter = 0;

// What "__S_Save" keeps for one top-level scan; beyond it the save fails.
constexpr uint64_t kSavedBytesPerScan = 16u << 20;

// Formatting takes the module's values from argument 1 on, after the format itself. The answer is
// the length of the text after guest_format has cut it, so it does not tell a module that
// something was lost.
uint32_t cb_printf(ScanEngineCore& core, Frame& f) {
  const std::string text = guest_format(f, f.arg(0), 1);
  core.raise(ev::kPrintf, text.c_str());
  return uint32_t(text.size());
}

// A length of 0 is answered before the address is looked at, so an empty range may come with any
// address, null included.
uint32_t cb_check_sum(ScanEngineCore& core, Frame& f) {
  const uint32_t length = f.arg(1);
  if (length == 0) return 0;
  const uint8_t* data = core.space->checked_ptr(f.arg(0), length);
  return record_checksum(data, length);
}

// The one argument is the guest address of the module's buffer; the jump itself is worked out in
// do_jump.
uint32_t cb_do_jump(ScanEngineCore& core, Frame& f) { return do_jump(core, f.arg(0)); }

uint32_t cb_s_save(ScanEngineCore& core, Frame& f) {
  const uint32_t length = f.arg(1);
  // With length 0 the address is not checked and stays null; save_state returns before it would
  // read it.
  const uint8_t* data = length == 0 ? nullptr : core.space->checked_ptr(f.arg(0), length);
  return save_state(core, data, length);
}

// The module passes no size: the whole top block is written, so its buffer must hold as many bytes
// as the matching save put in. An empty stack gives 0 and leaves the buffer alone.
uint32_t cb_s_load(ScanEngineCore& core, Frame& f) {
  work::WorkArea& work = *core.work;
  if (work.save_stack.empty()) return 0;
  const std::vector<uint8_t>& top = work.save_stack.back().data;
  // Check the buffer before the block leaves the stack.
  if (!top.empty()) core.space->checked_ptr(f.arg(0), uint32_t(top.size()), guest::kWrite);
  std::vector<uint8_t> block;
  // This call pops the entry that `top` refers to, so from here on only `block` may be used.
  load_state(core, block);
  if (!block.empty())
    std::memcpy(core.space->checked_ptr(f.arg(0), uint32_t(block.size()), guest::kWrite), block.data(), block.size());
  return uint32_t(block.size());
}

// A host that set no hook answers 0, as it does for "__NextVolume".
uint32_t cb_check_ext(ScanEngineCore& core, Frame&) { return core.hooks.check_ext ? core.hooks.check_ext() : 0; }

uint32_t cb_rotate(ScanEngineCore& core, Frame& f) {
  core.raise(f.arg(0) != 0 ? ev::kYield : ev::kYieldEnd, core.current_object);
  // The flags are read after the event, so a stop flag set while the host handles it is already
  // reported by this call.
  return core.work->stop_flag() != 0 || core.work->write_limit_flag() != 0 ? 1 : 0;
}

uint32_t cb_next_volume(ScanEngineCore& core, Frame&) { return core.hooks.next_volume ? core.hooks.next_volume() : 0; }

uint32_t cb_new(ScanEngineCore& core, Frame& f) { return new_block(core, f.arg(0)); }

uint32_t cb_delete(ScanEngineCore& core, Frame& f) {
  delete_block(core, f.arg(0));
  return 0;
}

// "__Find_Line" (data, length, at line start, prefixes, count) → offset: the
// search the bundled mail module walks a file's lines with. A prefix is
// three words: its text, its length and whether letter case does not count.
// Modules search a block of a few dozen KiB at most, for a few prefixes.
constexpr uint32_t kMaxLinePrefixLength = 4096;

// The checks run before the search: the count must fit the fixed array, even when there is no
// data, and each prefix text must lie in guest memory. A violation ends the call with a fault
// instead of an answer.
uint32_t cb_find_line(ScanEngineCore& core, Frame& f) {
  const uint32_t length = f.arg(1), count = f.arg(4);
  if (count > uint32_t(kMaxPrefixes)) throw guest::GuestFault("too many line prefixes");
  if (length == 0) return 0;
  const uint8_t* data = core.space->checked_ptr(f.arg(0), length);
  std::array<LinePrefix, kMaxPrefixes> prefixes;
  for (uint32_t k = 0; k < count; ++k) {
    // Records are 12 bytes apart: for k = 2 the text address is read at offset 24, the length at
    // 28 and the case word at 32.
    const uint32_t record = f.arg(3) + k * 12;
    const uint32_t text = core.space->read_u32(record), text_length = core.space->read_u32(record + 4);
    if (text_length > kMaxLinePrefixLength) throw guest::GuestFault("line prefix too long");
    const uint8_t* bytes = text_length == 0 ? nullptr : core.space->checked_ptr(text, text_length);
    // The view points straight into guest memory and copies nothing, so it serves for this one
    // search only. An empty prefix becomes a null view of length 0, which is valid.
    prefixes[k] = {std::string_view(reinterpret_cast<const char*>(bytes), text_length),
                   core.space->read_u32(record + 8) != 0};
  }
  // Only the first `count` entries are passed on; the rest of the array was never filled.
  return uint32_t(FindLine({data, length}, f.arg(2) != 0, {prefixes.data(), count}));
}

// Built-in sector images: a master boot record with an empty partition table
// and a boot sector of a 1.44 MB floppy; their code only reports a failed boot.
std::array<uint8_t, 512> master_boot_record() {
  // Zero filling is what leaves the partition table empty, since the code covers just the first 13
  // bytes.
  std::array<uint8_t, 512> image{};
  const uint8_t code[] = {0xFA, 0x33, 0xC0, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0xFB, 0xCD, 0x18, 0xEB, 0xFE};
  std::memcpy(image.data(), code, sizeof code);
  image[510] = 0x55;
  image[511] = 0xAA;
  return image;
}

std::array<uint8_t, 512> boot_sector() {
  std::array<uint8_t, 512> image{};
  const uint8_t head[] = {0xEB, 0x3C, 0x90, 'Z',  'E',  'B',  'O',  'O',  'T',  ' ',  ' ',  0x00, 0x02, 0x01,
                          0x01, 0x00, 0x02, 0xE0, 0x00, 0x40, 0x0B, 0xF0, 0x09, 0x00, 0x12, 0x00, 0x02, 0x00};
  std::memcpy(image.data(), head, sizeof head);
  const uint8_t code[] = {0xFA, 0x33, 0xC0, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0xFB, 0xCD, 0x18, 0xEB, 0xFE};
  // The head fills bytes 0 to 27 and the code starts at 62; the bytes between them stay zero.
  std::memcpy(image.data() + 0x3E, code, sizeof code);
  image[510] = 0x55;
  image[511] = 0xAA;
  return image;
}

// Guest addresses of the two built-in images, copied into the callback when it is registered.
struct SectorImages {
  uint32_t mbr = 0;
  uint32_t boot = 0;
};

uint32_t cb_get_sector_image(ScanEngineCore& core, Frame& f, const SectorImages& images) {
  const uint32_t kind = f.arg(0);
  // The host is asked first, and 0 means it has no image of its own. Then kind 16 gets the master
  // boot record and any other kind the boot sector.
  const int32_t answer = core.raise(ev::kSectorImage, &kind);
  if (answer != 0) return uint32_t(answer);  // a guest address the host placed
  return kind == 16 ? images.mbr : images.boot;
}

// No memory image exists on this platform.
uint32_t cb_peek(ScanEngineCore&, Frame&) { return 0; }
uint32_t cb_poke(ScanEngineCore&, Frame&) { return 0; }

uint32_t cb_save_pages(ScanEngineCore& core, Frame&) {
  const int32_t number = --g_save_pages_counter;
  const int32_t old = core.hooks.exchange_entry_number ? core.hooks.exchange_entry_number(number) : 0;
  // Puts the former entry number back on every way out, also when the event throws. The answer of
  // the event is computed before this runs.
  struct Restore {
    ScanEngineCore& core;
    int32_t old;
    ~Restore() {
      if (core.hooks.exchange_entry_number) core.hooks.exchange_entry_number(old);
    }
  } restore{core, old};
  return uint32_t(core.raise(ev::kSavePages, core.page.data()));
}

// The symbol is the guest address of the field itself, so modules work on the page area directly,
// with no callback between.
void add_data(ScanEngineCore& core, const char* name, uint32_t offset) {
  core.symbols->add(name, core.page.guest(offset), nullptr, 0);
}

// The callback keeps a bare pointer to the core, so the core must stay at its address for as long
// as guest code can call the thunk.
void add_function(ScanEngineCore& core, const char* name, uint32_t (*fn)(ScanEngineCore&, Frame&)) {
  ScanEngineCore* owner = &core;
  const uint32_t thunk = core.space->add_callback([owner, fn](Frame& frame) { return fn(*owner, frame); });
  core.symbols->add(name, thunk, nullptr, 0);
}

}  // namespace

// Each block is listed in new_blocks, which is how delete_block knows it later, and the work
// area's count follows the list. A failed allocation gives 0 and is not listed.
uint32_t new_block(ScanEngineCore& core, uint32_t size) {
  const uint32_t block = core.heap->alloc(size);
  if (block == 0) return 0;
  core.work->new_blocks.push_back(block);
  core.work->set<uint32_t>(work::kNewBlocks, uint32_t(core.work->new_blocks.size()));
  return block;
}

// Frees an address only if new_block handed it out and it is still listed. Null, a foreign address
// or a second delete of the same block finds no entry and changes nothing.
void delete_block(ScanEngineCore& core, uint32_t block) {
  auto& blocks = core.work->new_blocks;
  for (auto it = blocks.begin(); it != blocks.end(); ++it) {
    if (*it != block) continue;
    core.heap->free(block);
    blocks.erase(it);
    core.work->set<uint32_t>(work::kNewBlocks, uint32_t(blocks.size()));
    return;
  }
}

uint32_t save_state(ScanEngineCore& core, const uint8_t* data, uint32_t length) {
  if (length == 0) return 0;
  // A save that lands exactly on the limit still passes. Neither load_state nor forget_states
  // lowers saved_bytes, so taking a block back makes no room for another.
  if (core.work->saved_bytes + length > kSavedBytesPerScan) {
    ++core.work->refused_saves;
    return 0;
  }
  // The data is copied, and the block is marked with the object record current now, which
  // forget_states later matches.
  work::SavedBlock block{core.page.u32(page::kObjectRecord), std::vector<uint8_t>(data, data + length)};
  core.work->save_stack.push_back(std::move(block));
  core.work->saved_bytes += length;
  core.work->set<uint32_t>(work::kSaveStack, uint32_t(core.work->save_stack.size()));
  return length;
}

// Last saved, first returned. With nothing saved, `out` keeps what it held.
bool load_state(ScanEngineCore& core, std::vector<uint8_t>& out) {
  auto& stack = core.work->save_stack;
  if (stack.empty()) return false;
  out = std::move(stack.back().data);
  stack.pop_back();
  // Popping alone keeps the vector's capacity; this asks for it to be released once the last block
  // is gone.
  if (stack.empty()) stack.shrink_to_fit();
  core.work->set<uint32_t>(work::kSaveStack, uint32_t(stack.size()));
  return true;
}

// Removes the object's blocks at any depth of the stack; those of other objects keep their order.
void forget_states(ScanEngineCore& core, uint32_t object) {
  auto& stack = core.work->save_stack;
  std::erase_if(stack, [object](const work::SavedBlock& block) { return block.object == object; });
  core.work->set<uint32_t>(work::kSaveStack, uint32_t(stack.size()));
}

// Names reach the symbol table in the order of these lines, with the file and sector callbacks in
// the middle, so moving a line or a table entry changes that order.
void register_engine_symbols(ScanEngineCore& core) {
  const std::pair<const char*, uint32_t> first_data[] = {
      {"_Header", page::kHeader},
      {"_Page_C", page::kPageC},
      {"_Page_A", page::kPageA},
      {"_Page_B", page::kPageB},
      {"_Page_E", page::kPageE},
      {"_Full_Name", page::kFullName},
      {"_Name", page::kName},
      {"_Ext", page::kExt},
      {"_Zip_Name", page::kZipName},
      {"_Object_Type", page::kObjectType},
      {"_Sub_Type", page::kSubType},
      {"_Disk", page::kDisk},
      {"_Drive", page::kDrive},
      {"_RFlags", page::kRFlags},
      {"_File_Length", page::kFileLength},
      {"_Area_Owner", page::kAreaOwner},
  };
  for (const auto& [name, offset] : first_data) add_data(core, name, offset);

  add_function(core, "_Printf", cb_printf);
  add_function(core, "_Check_Sum", cb_check_sum);
  add_function(core, "__DoJump", cb_do_jump);
  for (const NamedCallback& callback : io_callbacks()) add_function(core, callback.name, callback.fn);
  add_function(core, "__S_Save", cb_s_save);
  add_function(core, "__S_Load", cb_s_load);
  add_function(core, "__CheckExt", cb_check_ext);
  add_function(core, "__Rotate", cb_rotate);
  add_function(core, "__NextVolume", cb_next_volume);
  add_function(core, "_New", cb_new);
  add_function(core, "_Delete", cb_delete);

  const std::pair<const char*, uint32_t> second_data[] = {
      {"_P_N", page::kPN},
      {"_AFlags", page::kAFlags},
      {"_Disk_Max_CX", page::kDiskMaxCX},
      {"_Disk_Max_DH", page::kDiskMaxDH},
  };
  for (const auto& [name, offset] : second_data) add_data(core, name, offset);

  const auto mbr = master_boot_record();
  const auto boot = boot_sector();
  // Both images are placed in guest space once, here; a call only hands out one of the two
  // addresses.
  SectorImages images{core.space->add_constant(mbr), core.space->add_constant(boot)};
  ScanEngineCore* owner = &core;
  // This callback needs the image addresses besides the core, which the plain function pointer of
  // add_function cannot carry.
  const uint32_t thunk =
      core.space->add_callback([owner, images](Frame& frame) { return cb_get_sector_image(*owner, frame, images); });
  core.symbols->add("_Get_Sector_Image", thunk, nullptr, 0);
  add_function(core, "_Peek", cb_peek);
  add_function(core, "_Poke", cb_poke);
  add_function(core, "_SavePages", cb_save_pages);
  add_function(core, "__Find_Line", cb_find_line);
}
