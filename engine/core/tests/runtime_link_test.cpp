// Linking modules: relocations, common blocks, exports, unresolved imports,
// corrupt objects, and guest memory never writable and executable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/runtime/exec_pages.h"
#include "engine/core/runtime/link_module.h"
#include "engine/core/runtime/symbols.h"
#include "engine/core/tests/support/core_fixture.h"

namespace {

using testbase::Bytes;
using testbase::module_object;

class LinkTest : public testbase::CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    core.exec_pages = std::make_unique<ExecPages>(*core.space);
    core.exec_pages->init(kExecReadWrite);
  }
  void TearDown() override {
    for (auto& module : modules) module_destroy(*module);
  }

  LinkModule& link(const Bytes& image, int expected) {
    modules.push_back(std::make_unique<LinkModule>());
    module_init(*modules.back(), core);
    EXPECT_EQ(link_module(*modules.back(), image, core), expected);
    return *modules.back();
  }

  uint32_t guest_u32(uint32_t address) {
    uint32_t value = 0;
    const uint8_t* host = core.space->host_ptr(address, 4, 0);
    EXPECT_NE(host, nullptr);
    if (host != nullptr) std::memcpy(&value, host, 4);
    return value;
  }

  std::vector<std::unique_ptr<LinkModule>> modules;
};

TEST_F(LinkTest, RelocationsCommonBlocksAndSectionsWithoutData) {
  LinkModule& module = link(module_object("link_cases"), 1);
  SymbolTable& symbols = *core.symbols;

  EXPECT_EQ(guest_u32(symbols.find("_dir32_site")), core.page.guest(page::kPageA) + 8);
  EXPECT_EQ(guest_u32(symbols.find("_dir32nb_site")), core.page.guest(page::kPageB));
  // call _Header: field = S + field - (field address + 4), with a field of 0.
  const uint32_t field_address = symbols.find("_rel_site") + 1;
  EXPECT_EQ(guest_u32(field_address), core.page.guest(page::kHeader) - (field_address + 4));

  const uint32_t common = symbols.find("_shared_block");
  ASSERT_NE(common, 0u);
  EXPECT_EQ(guest_u32(symbols.find("_use_common")), common);
  EXPECT_GE(core.heap->size_of(common), 64u);
  const uint8_t* block = core.space->host_ptr(common, 64);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::count(block, block + 64, 0), 64);

  const uint8_t* bss = core.space->host_ptr(symbols.find("_bss_area"), 16);
  ASSERT_NE(bss, nullptr);
  EXPECT_EQ(std::count(bss, bss + 16, 0x30), 16);

  EXPECT_EQ(texts(265), std::vector<std::string>{"fake"});
  ASSERT_TRUE(core.exec_pages->protect(kExecReadExecute));
  EXPECT_EQ(call_module(module, core, 0), 1u);
  EXPECT_EQ(call_module(module, core, 1), 2u);
}

// Long section names ("/4") come from the string table: the .debug_*
// sections of a module with debug information are skipped with their
// secrel32 relocations.
TEST_F(LinkTest, DebugSectionsWithLongNamesAreNotLoaded) {
  LinkModule& module = link(module_object("debug_info"), 1);
  EXPECT_EQ(count(1032), 0u) << "no unsupported relocation reported";
  size_t placed = 0;
  for (const ModuleSection& section : module.sections) placed += section.kind != kSectionNone;
  EXPECT_EQ(placed, 3u) << ".text, .data and .bss only";
  ASSERT_TRUE(core.exec_pages->protect(kExecReadExecute));
  EXPECT_EQ(call_module(module, core, 0), 0x51u);
}

// A module compiled from C reads the constants the compiler laid out for
// it, wherever the compiler put them: tables inside functions as at file
// scope, pointers inside read-only data, a jump table, a mutable static.
TEST_F(LinkTest, ModuleInCReadsItsConstantData) {
  LinkModule& module = link(module_object("local_tables"), 1);
  EXPECT_EQ(count(1032), 0u);
  ASSERT_TRUE(core.exec_pages->protect(kExecReadExecute));
  EXPECT_EQ(call_module(module, core, 0), 0x600du);
}

TEST_F(LinkTest, SecondExportOfANameReplacesTheFirst) {
  LinkModule& first = link(module_object("dup_export"), 1);
  LinkModule& second = link(module_object("dup_export"), 1);
  EXPECT_EQ(texts(1030), std::vector<std::string>{"_twice"});
  int found = 0;
  for (const SymbolEntry& entry : core.symbols->entries()) {
    if (entry.name != "_twice") continue;
    ++found;
    EXPECT_EQ(entry.owner, &second);
  }
  EXPECT_EQ(found, 1);
  module_destroy(first);
  EXPECT_NE(core.symbols->find("_twice"), 0u) << "destroying the first module keeps the second's export";
}

TEST_F(LinkTest, UnresolvedImportFailsTheLink) {
  LinkModule& module = link(module_object("unresolved"), 0);
  EXPECT_EQ(texts(1031), std::vector<std::string>{"_No_Such_Symbol"});
  EXPECT_EQ(module.entry, 0u);
  EXPECT_EQ(call_module(module, core, 0), kAnswerNoEntry);
}

TEST_F(LinkTest, UnsupportedRelocationRaises1032) {
  link(module_object("secrel"), 1);
  EXPECT_EQ(texts(1032), std::vector<std::string>{"_Header"});
}

TEST_F(LinkTest, ModuleForAnotherMachineFailsSilently) {
  Bytes image = module_object("link_cases");
  image[0] = 0x64;  // x86-64
  image[1] = 0x86;
  LinkModule& module = link(image, 0);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(module.sections.empty());
}

TEST_F(LinkTest, HostExceptionFromAnEventLeavesTheLink) {
  throwing.insert(1031);
  modules.push_back(std::make_unique<LinkModule>());
  module_init(*modules.back(), core);
  EXPECT_THROW(link_module(*modules.back(), module_object("unresolved"), core), testbase::EngineEventError);
}

// Truncated objects and corrupt counts, offsets and sizes fail the link
// without reading outside the image (which an ASan build checks): no entry,
// no cure, and nothing of the module left in the symbol table once it is
// destroyed. A symbol whose section number lies past the section table is
// skipped, and the module links without it.
TEST_F(LinkTest, CorruptObjectsNeverReadOutsideTheImage) {
  const Bytes good = module_object("link_cases");
  struct Case {
    std::string name;
    Bytes image;
    int linked;
  };
  std::vector<Case> cases;
  for (size_t cut = 0; cut < good.size(); cut += 7) {
    cases.push_back({"cut at " + std::to_string(cut), Bytes(good.begin(), good.begin() + cut), 0});
  }
  const uint32_t symbols = uint32_t(good[8] | good[9] << 8 | good[10] << 16 | good[11] << 24);
  const size_t sections = 20 + size_t(good[16] | good[17] << 8);
  struct Patch {
    const char* name;
    size_t at;
    uint32_t value;
    int width;
    int linked;
  };
  const Patch patches[] = {
      {"section count", 2, 0xFFFF, 2, 0},
      {"symbol table offset", 8, 0xFFFFFFF0, 4, 0},
      {"symbol count", 12, 0x0FFFFFFF, 4, 0},
      {"optional header size", 16, 0xFFFF, 2, 0},
      {"raw size of .text", sections + 16, 0xFFFFFFF0, 4, 0},
      {"raw data offset of .text", sections + 20, 0xFFFFFFF0, 4, 0},
      {"relocation offset of .text", sections + 24, 0xFFFFFFF0, 4, 0},
      {"relocation count of .text", sections + 32, 0xFFFF, 2, 0},
      {"aux count of the first symbol", symbols + 17, 0xFF, 1, 0},
      {"section number of a symbol", symbols + 18 * 11 + 12, 0x7FFF, 2, 1},
  };
  for (const Patch& patch : patches) {
    Bytes image = good;
    for (int i = 0; i < patch.width; ++i) image[patch.at + i] = uint8_t(patch.value >> (8 * i));
    cases.push_back({patch.name, std::move(image), patch.linked});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkModule module;
    module_init(module, core);
    EXPECT_EQ(link_module(module, c.image, core), c.linked);
    if (c.linked == 0) {
      EXPECT_EQ(module.entry, 0u);
      EXPECT_EQ(module.cure, 0u);
      EXPECT_EQ(call_module(module, core, kCallEntry), kAnswerNoEntry);
    } else {
      EXPECT_NE(module.entry, 0u);
    }
    module_destroy(module);
    for (const SymbolEntry& entry : core.symbols->entries()) EXPECT_NE(entry.owner, &module) << entry.name;
  }
}

// A COFF object whose data sections (4 bytes each, no raw data) all name one
// table of DIR32 relocations against the symbol "_x" of the first section.
Bytes shared_relocations_object(uint16_t sections, uint16_t relocations) {
  const uint32_t reloc_at = 20 + 40u * sections;
  const uint32_t symbols_at = reloc_at + 10u * relocations;
  Bytes image(symbols_at + 18 + 4, 0);
  testbase::put16(image, 0, 0x14C);
  testbase::put16(image, 2, sections);
  testbase::put32(image, 8, symbols_at);
  testbase::put32(image, 12, 1);
  for (uint16_t i = 0; i < sections; ++i) {
    const size_t header = 20 + 40u * i;
    std::memcpy(image.data() + header, ".data", 5);
    testbase::put32(image, header + 16, 4);
    testbase::put32(image, header + 24, reloc_at);
    testbase::put16(image, header + 32, relocations);
  }
  for (uint16_t r = 0; r < relocations; ++r) testbase::put16(image, reloc_at + 10u * r + 8, 6);
  std::memcpy(image.data() + symbols_at, "_x", 2);
  testbase::put16(image, symbols_at + 12, 1);
  image[symbols_at + 16] = 2;
  testbase::put32(image, symbols_at + 18, 4);
  return image;
}

// Relocation tables of different sections are different parts of the image;
// sections that share one table (a link whose cost grows with the square of
// the image) fail the link.
TEST_F(LinkTest, SectionsSharingOneRelocationTableFailTheLink) {
  link(shared_relocations_object(1, 8), 1);
  link(shared_relocations_object(4, 8), 0);
}

// Host code reading a guest text outside a module call: bounded by its
// memory, never a fault.
TEST(GuestSpaceTest, BoundedStringStopsAtTheEndOfItsMemory) {
  guest::GuestSpace space;
  const uint32_t chunk = space.map_anywhere(guest::kGuestPage, guest::kRead | guest::kWrite, guest::kHeapWindowBase,
                                            guest::kHeapWindowEnd);
  ASSERT_NE(chunk, 0u);
  uint8_t* host = space.host_ptr(chunk, guest::kGuestPage, guest::kWrite);
  std::memset(host, 'p', guest::kGuestPage);
  std::memcpy(host, "short", 6);
  const uint32_t tail = chunk + guest::kGuestPage - 10;
  const struct {
    uint32_t address;
    std::string text;
  } cases[] = {{chunk, "short"}, {tail, std::string(10, 'p')}, {chunk + 8, std::string(511, 'p')}, {0x1000, ""}};
  for (const auto& c : cases) EXPECT_EQ(space.bounded_string(c.address, 511), c.text) << c.address;
  EXPECT_THROW(space.read_string(tail, 511), guest::GuestFault);
}

// No guest memory is writable and executable at once: such a mapping or
// protection is refused, and the thunk page is writable only while a
// callback's thunk is written into it; a thunk added after calls ran is
// called like the first ones.
TEST(GuestSpaceTest, NoMemoryIsWritableAndExecutable) {
  guest::GuestSpace space;
  constexpr uint32_t kAll = guest::kRead | guest::kWrite | guest::kExec;
  EXPECT_EQ(space.map_anywhere(guest::kGuestPage, kAll, guest::kExecWindowBase, guest::kExecWindowEnd), 0u);
  alignas(4096) static uint8_t host[guest::kGuestPage];
  EXPECT_THROW(space.map_fixed(guest::kExecWindowBase, guest::kGuestPage, kAll, host), std::invalid_argument);
  const uint32_t chunk = space.map_anywhere(guest::kGuestPage, guest::kRead | guest::kWrite, guest::kExecWindowBase,
                                            guest::kExecWindowEnd);
  ASSERT_NE(chunk, 0u);
  EXPECT_FALSE(space.protect(chunk, kAll));
  EXPECT_NE(space.host_ptr(chunk, 1, guest::kWrite), nullptr) << "a refused protection changes nothing";

  const uint32_t first = space.add_callback([](guest::CallFrame&) { return 7u; });
  EXPECT_EQ(space.host_ptr(first, 1, guest::kWrite), nullptr);
  EXPECT_NE(space.host_ptr(first, 1, guest::kExec), nullptr);
  EXPECT_EQ(space.call(first, {}).eax, 7u);
  const uint32_t second = space.add_callback([](guest::CallFrame& frame) { return frame.arg(0) + 1; });
  EXPECT_EQ(space.host_ptr(second, 1, guest::kWrite), nullptr);
  const uint32_t args[] = {41};
  const guest::CallResult answer = space.call(second, args);
  ASSERT_TRUE(answer.ok()) << answer.detail;
  EXPECT_EQ(answer.eax, 42u);
  EXPECT_EQ(space.call(first, {}).eax, 7u);
}

TEST(ExecPagesTest, ChunksGrowAndSwitchProtection) {
  guest::GuestSpace space;
  ExecPages pages(space);
  pages.init(kExecReadWrite);
  const uint32_t a = pages.alloc(100);
  const uint32_t b = pages.alloc(3);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(b, a + 100);
  const uint32_t big = pages.alloc(3 * guest::kGuestPage);
  ASSERT_NE(big, 0u);
  EXPECT_EQ(pages.chunk_count(), 2u);
  EXPECT_NE(space.host_ptr(a, 100, guest::kWrite), nullptr);
  ASSERT_TRUE(pages.protect(kExecReadExecute));
  EXPECT_EQ(space.host_ptr(a, 100, guest::kWrite), nullptr) << "no page is writable and executable";
  EXPECT_NE(space.host_ptr(a, 100, guest::kExec), nullptr);
  pages.destroy();
  EXPECT_EQ(space.host_ptr(a, 1, 0), nullptr);
}

}  // namespace
