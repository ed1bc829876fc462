// Base set loads: signed sets, dates, missing exports and files, signature
// failures, corrupt and truncated bases, reloads and forked children.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "common/testing/temp_folder.h"
#include "engine/core/bases/base_object.h"
#include "engine/core/bases/base_set.h"
#include "engine/core/bases/names_flag.h"
#include "engine/core/file/sign_check_file.h"
#include "engine/core/runtime/exec_pages.h"
#include "engine/core/runtime/symbols.h"
#include "engine/core/tests/support/core_fixture.h"

namespace {

using testbase::BaseFile;
using testbase::Block;
using testbase::Bytes;
using testbase::module_object;

// Builds base files in memory, signs them into a temporary folder, names them in zeb.set and runs
// load_base_set on the fixture's core. Each test then reads back the events the host received, the
// load record, the loaded bases and the answers of the entry points. The answers map decides what
// the host returns for an event and throwing makes it throw, so both must be set before the load
// they are meant for. Events pile up over several loads, which is why tests that load in a loop
// clear them first. The last test needs no core and reads a plain file line by line.
const std::vector<std::string> kNamesA = {"# names of file A", "EICAR-Test", ".variant", "Other.Name"};
// Lines that start with # are not counted as names: the four lines of A give 3 and the two lines
// here give 1.
const std::vector<std::string> kNamesB = {"Boot.Sector.Virus", "#comment"};

// A loaded record's resolved name reference, read where the matcher reads it.
uint32_t name_ref(const BaseObject& base, int table, uint32_t index) {
  const uint8_t* record = base.record(table, index);
  if (record == nullptr) return 0;
  uint32_t ref;
  // Copied byte by byte because the field need not be aligned; table4_record puts its name offset
  // at byte 19.
  std::memcpy(&ref, record + kTableLayouts[table].name_offset, 4);
  return ref;
}

// A table-4 record: first check kind 8, sub-type byte 5, quick list 0x123.
Bytes table4_record(uint32_t name_offset, uint8_t subtype, bool quick) {
  Bytes r(34, 0);
  r[0] = 8;
  // The record is later found in quick list 0x123, so the leading 5 of 0x5123 plays no part in
  // choosing the list.
  testbase::put16(r, 3, 0x5123);
  r[5] = subtype;
  // This word decides whether the record qualifies for a quick list: with 0x100 it is entered,
  // with 0x2000 it is not.
  testbase::put16(r, 11, quick ? 0x100 : 0x2000);
  testbase::put16(r, 17, 0xFFFF);
  testbase::put32(r, 19, name_offset);
  return r;
}

// A zero-filled record whose only content is its name offset. The tables differ in size and
// position: table 3 is built here with 34 bytes and the name at 18, table 5 with 23 bytes and the
// name at 19.
Bytes sized_record(size_t size, size_t name_at, uint32_t name_offset) {
  Bytes r(size, 0);
  testbase::put32(r, name_at, name_offset);
  return r;
}

// Supplies the temporary folder, the three sample files and a host that really checks signatures.
// The samples differ in header offset, date and tables, so that totals in the load record can be
// traced back to one file.
class BaseSetTest : public testbase::CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    // The host of this system answers 2048 with the signature check.
    answers[2048] = [](const void* data) { return sign_check_subject(data, nullptr, 0); };
  }

  std::string path(const std::string& name) const { return dir + "/" + name; }

  void write_signed(const std::string& name, const Bytes& data) { testbase::write_signed(path(name), data); }

  // Holds the modules that provide the entry points, two table-4 records named by the second and
  // third lines of kNamesA, and the names themselves. Without with_arch_offs the module lacks
  // _GetArchOffs and its functions answer differently, which lets a test tell the two versions
  // apart.
  BaseFile file_a(bool with_arch_offs = true) {
    BaseFile f;
    f.header_offset = 64;
    f.date = {2004, 5, 3, 8, 0, 0, 0};
    const auto names = testbase::name_offsets(kNamesA);
    f.blocks.push_back(
        testbase::modules_block(0, {module_object(with_arch_offs ? "entries" : "entries_partial")}, true));
    f.blocks.push_back(
        testbase::records_block(4, {table4_record(names[1], 1, true), table4_record(names[2], 2, false)}));
    f.blocks.push_back(testbase::names_block(kNamesA, true));
    return f;
  }
  BaseFile file_b() {
    BaseFile f;
    f.header_offset = 128;
    // The latest of the three sample dates, against 3 May in file_a and 1 May in file_c, so a set
    // holding this file must report day 10.
    f.date = {2004, 5, 10, 12, 30, 15, 250};
    const auto names = testbase::name_offsets(kNamesB);
    f.blocks.push_back(testbase::records_block(3, {sized_record(34, 18, names[0])}, true));
    f.blocks.push_back(testbase::names_block(kNamesB));
    return f;
  }
  // Adds three records in two tables, 5 and 1, and a single name, so the totals cover tables that
  // the other two files leave empty.
  BaseFile file_c() {
    BaseFile f;
    f.header_offset = 144;
    f.date = {2004, 5, 1, 0, 0, 0, 0};
    f.blocks.push_back(testbase::records_block(5, {sized_record(23, 19, 0), sized_record(23, 19, 0)}));
    f.blocks.push_back(testbase::records_block(1, {Bytes(24, 0)}));
    f.blocks.push_back(testbase::names_block({"Heuristic.Generic"}));
    return f;
  }

  void write_set(const std::string& list) { write_signed("zeb.set", Bytes(list.begin(), list.end())); }

  // Must stay declared before dir: members are initialised in declaration order, and dir takes its
  // path from this folder.
  const TempFolder folder_{"engine_bases"};
  std::string dir = folder_.path();
};

TEST_F(BaseSetTest, SignedSetLoadsWithItsFiguresDateAndEntryPoints) {
  const Bytes a = testbase::build(file_a()), b = testbase::build(file_b()), c = testbase::build(file_c());
  write_signed("a.zeb", a);
  write_signed("b.zeb", b);
  write_signed("c.zeb", c);
  // The first line sets the verdict mask to 0x1f although it starts like a comment. The list mixes
  // CRLF and LF ends, an empty line, a comment and an indented name. blank.zeb is never written,
  // yet no 1024 follows, so the indented line is skipped rather than looked up.
  write_set("; verdicts=1f\r\na.zeb\r\n  blank.zeb\n;comment\nb.zeb\n\nc.zeb\n");

  ASSERT_EQ(load_base_set(core, path("zeb.set").c_str()), 1);
  for (uint32_t code : {1024u, 1026u, 1027u, 1029u, 2049u, 2050u}) EXPECT_EQ(count(code), 0u) << code;
  ASSERT_EQ(core.loaded_bases.size(), 3u);

  const LoadRecord& record = load_record();
  EXPECT_EQ(record.verdict_mask, 0x1f);
  EXPECT_EQ(record.files_with_header, 3u);
  // Two records from a.zeb, one from b.zeb and 2 + 1 from c.zeb make 6.
  EXPECT_EQ(record.records_count, 2u + 1u + 2u + 1u);
  EXPECT_EQ(record.records_per_table[4], 2u);
  EXPECT_EQ(record.records_per_table[3], 1u);
  EXPECT_EQ(record.records_per_table[5], 2u);
  EXPECT_EQ(record.records_per_table[1], 1u);
  EXPECT_EQ(record.names_count, 3u + 1u + 1u);
  uint64_t sizes = 0;
  for (const char* name : {"a.zeb", "b.zeb", "c.zeb"}) sizes += std::filesystem::file_size(path(name));
  EXPECT_EQ(record.total_bytes, 2 * sizes) << "counted before the load and again after each file";
  EXPECT_EQ(record.newest.year, 2004);
  EXPECT_EQ(record.newest.month, 5);
  EXPECT_EQ(record.newest.day, 10);
  // Hour, minute, second and hundredths take one byte each, from the top down: 12:30:15 and 250
  // milliseconds give 0x0C1E0F19, the last byte being 250 / 10 = 25.
  EXPECT_EQ(record.newest.time, (12u << 24) | (30u << 16) | (15u << 8) | 25u);
  EXPECT_EQ(texts(2048).size(), 4u) << "the list and each base file are checked";

  const BaseObject& base_a = *core.loaded_bases[0];
  EXPECT_STREQ(base_a.name_text(name_ref(base_a, 4, 0)), "EICAR-Test");
  EXPECT_STREQ(base_a.name_text(name_ref(base_a, 4, 1)), ".variant");
  // One byte for each table-4 record in file order, taken from byte 5 of the record.
  EXPECT_EQ(base_a.table4_bytes, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ((*core.quick_lists)[0x123].size(), 1u) << "only the record that qualifies";
  const BaseObject& base_b = *core.loaded_bases[1];
  EXPECT_STREQ(base_b.name_text(name_ref(base_b, 3, 0)), "Boot.Sector.Virus");

  EXPECT_EQ(core_call_entry(core, kIsProgram, {}), 0x101u);
  EXPECT_EQ(core_call_entry(core, kGetArchOffs, {}), 0x106u);
  const uint32_t args[] = {1, 2, 3, 4, 5};
  // The guest function adds its five arguments, so 15 shows that each of them arrived.
  EXPECT_EQ(core_call_entry(core, kDoStdJump, args), 15u);
  ASSERT_NE(core.psw, 0u);
  EXPECT_EQ(core.space->read_string(core.psw, 64), "secret");

  // Unloading must also undo what the modules left in the core: their symbols, the entry points,
  // which then answer 0, and the psw address.
  unload_bases(core);
  EXPECT_TRUE(core.loaded_bases.empty());
  EXPECT_EQ(core.symbols->find("_IsProgram"), 0u);
  EXPECT_EQ(core_call_entry(core, kIsProgram, {}), 0u);
  EXPECT_EQ(core.psw, 0u);
}

TEST_F(BaseSetTest, NewestDateWinsWhateverTheOrder) {
  write_signed("b.zeb", testbase::build(file_b()));
  write_signed("c.zeb", testbase::build(file_c()));
  // The newer file comes first here, so a loader that simply kept the last date read would report
  // day 1.
  write_set("b.zeb\nc.zeb\n");
  load_base_set(core, path("zeb.set").c_str());
  EXPECT_EQ(load_record().newest.day, 10);
}

TEST_F(BaseSetTest, MissingExportRaises1027) {
  write_signed("a.zeb", testbase::build(file_a(false)));
  write_set("a.zeb\n");
  EXPECT_EQ(load_base_set(core, path("zeb.set").c_str()), 0);
  EXPECT_EQ(texts(1027), std::vector<std::string>{"_GetArchOffs"});
  EXPECT_EQ(core_call_entry(core, kGetArchOffs, {}), 0u) << "the stub answers";
  // The full module answers 0x101, so a plain 1 shows that the partial module was linked and runs
  // in spite of the missing export.
  EXPECT_EQ(core_call_entry(core, kIsProgram, {}), 1u);
}

TEST_F(BaseSetTest, ReloadRunsTheNewCodeAtTheSameAddresses) {
  write_signed("a.zeb", testbase::build(file_a()));
  testbase::write_set_list(dir, {"a.zeb"});
  ASSERT_EQ(load_base_set(core, path("zeb.set").c_str()), 1);
  const uint32_t first = core.entry_points[kDoStdJump];
  const uint32_t args[] = {1, 1, 1, 1, 1};
  // The call has to come before the reload, since it makes the emulator translate the old code;
  // without it there would be nothing stale to catch.
  EXPECT_EQ(core_call_entry(core, kDoStdJump, args), 5u) << "translates the code at the chunk start";
  write_signed("a.zeb", testbase::build(file_a(false)));
  // The result is not checked because this file lacks _GetArchOffs, for which a load returns 0.
  load_base_set(core, path("zeb.set").c_str());
  EXPECT_EQ(core.entry_points[kDoStdJump], first) << "the new chunk reuses the guest addresses";
  // With five ones as arguments the old function gives 5 and the new one 1, so the value tells
  // which code ran at the unchanged address.
  EXPECT_EQ(core_call_entry(core, kDoStdJump, args), 1u) << "no stale translation of the old code";
}

TEST_F(BaseSetTest, SignatureFailureOfABaseFileRaises2049) {
  Bytes data = testbase::build(file_b());
  write_signed("b.zeb", data);
  Bytes signed_file = testbase::read_file(path("b.zeb"));
  signed_file[200] ^= 0x01;  // after signing: the signature no longer verifies
  testbase::write_file(path("b.zeb"), signed_file);
  write_set("b.zeb\n");
  // The exception raised by the host must pass out through load_base_set. The event is recorded
  // before the throw, so its path can still be compared afterwards.
  throwing.insert(2049);
  EXPECT_THROW(load_base_set(core, path("zeb.set").c_str()), testbase::EngineEventError);
  EXPECT_EQ(texts(2049), std::vector<std::string>{path("b.zeb")});
}

// A file swapped in while the host checks: the check runs over the bytes
// that the loader read through its one descriptor, so a signed file renamed
// over the path during the check does not vouch for the tampered one read.
TEST_F(BaseSetTest, TheSignatureIsCheckedOverTheBytesThatAreLoaded) {
  struct Case {
    const char* label;
    std::string checked;  // the file whose check swaps it
    uint32_t refused_event;
  };
  const Case cases[] = {{"base file", "b.zeb", 2049}, {"set list", "zeb.set", 2050}};
  for (const Case& c : cases) {
    events.clear();
    write_signed("b.zeb", testbase::build(file_b()));
    write_set("b.zeb\n");
    // The tampered file at the path when the loader opens it: unsigned.
    const Bytes tampered = c.checked == "zeb.set" ? Bytes{'b', '.', 'z', 'e', 'b', '\n'} : testbase::build(file_b());
    const std::string good = path(c.checked + ".good");
    std::filesystem::rename(path(c.checked), good);
    testbase::write_file(path(c.checked), tampered);
    // Captures the locals of this round by reference, so each round has to install its own answer
    // before it loads.
    answers[2048] = [&](const void* data) {
      const auto* subject = static_cast<const SignCheckSubject*>(data);
      // Puts the signed file back at the path just before the check runs. A check that opened the
      // path again would find a valid signature and raise no event, while the bytes already read
      // are the tampered ones.
      if (subject->path == path(c.checked)) std::filesystem::rename(good, path(c.checked));
      return sign_check_subject(data, nullptr, 0);
    };
    load_base_set(core, path("zeb.set").c_str());
    EXPECT_EQ(texts(c.refused_event), std::vector<std::string>{path(c.checked)}) << c.label;
    // A refused base file leaves nothing loaded. A refused list is still read, because this test
    // sets no answer for 2050, and so its b.zeb loads.
    EXPECT_EQ(core.loaded_bases.size(), c.refused_event == 2049 ? 0u : 1u) << c.label;
  }
}

TEST_F(BaseSetTest, MissingBaseFileAsksTheHostThenReportsNotFound) {
  write_set("gone.zeb\n");
  int asked = 0;
  // A nonzero answer to 2054 makes the loader try the file again: the answers run 1, 1, 0, and
  // only after the 0 does it give up and raise 1024.
  answers[2054] = [&asked](const void*) { return ++asked < 3 ? 1 : 0; };
  load_base_set(core, path("zeb.set").c_str());
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(texts(1024), std::vector<std::string>{path("gone.zeb")});
}

// Corrupt base files (signed as they are, so only the format is wrong).
TEST_F(BaseSetTest, CorruptBasesRaise1026AndKeepWhatLoaded) {
  struct Case {
    const char* what;
    std::function<Bytes()> make;
    int loaded_blocks;  // blocks of the file that stay loaded (-1: file dropped)
    bool format_error;
  };
  // Wraps a change so that it is applied to a freshly built file_b together with its block layout;
  // no case inherits the damage of another.
  auto with_layout = [this](auto mutate) {
    return [this, mutate] {
      std::vector<testbase::Layout> layout;
      Bytes data = testbase::build(file_b(), &layout);
      mutate(data, layout);
      return data;
    };
  };
  // The header of file_b starts at 128 and its block descriptors at 128 + 70 = 198, each 36 bytes
  // long, so the second one starts at 234. Within a descriptor the changes hit the table index at
  // 2, the block offset at 4 and the unpacked size at 12, where 34 becomes 35. In the header they
  // hit the descriptor table's offset at 16 and the descriptor count at 20.
  const Case cases[] = {
      {"flipped byte in the second block", with_layout([](Bytes& d, auto& l) { d[l[1].offset + 2] ^= 0x01; }), 1, true},
      {"truncated last block", with_layout([](Bytes& d, auto& l) { d.resize(l[1].offset + l[1].size - 3); }), 1, true},
      {"unpacked size off by one", with_layout([](Bytes& d, auto&) { testbase::put32(d, 128 + 70 + 12, 35); }), -1,
       true},
      {"no magic", [] { return Bytes(400, 'x'); }, -1, true},
      {"table index above 7", with_layout([](Bytes& d, auto&) { testbase::put16(d, 128 + 70 + 2, 9); }), -1, true},
      {"descriptor count beyond the file",
       with_layout([](Bytes& d, auto&) { testbase::put32(d, 128 + 20, 0x10000000); }), -1, true},
      {"block offset beyond the file",
       with_layout([](Bytes& d, auto&) { testbase::put32(d, 128 + 70 + 36 + 4, 0x7FFFFFF0); }), 1, true},
      {"zero descriptors", with_layout([](Bytes& d, auto&) { testbase::put32(d, 128 + 20, 0); }), -1, false},
      {"descriptors naming one block again and again",
       [this] {
         // A names block longer than the header and the descriptor table, named
         // by a new table three times over: the blocks add up to more than the file.
         BaseFile f = file_b();
         f.blocks[1] = testbase::names_block(std::vector<std::string>(20, std::string(40, 'n')));
         Bytes d = testbase::build(f);
         const Bytes table(d.begin() + 128 + 70, d.begin() + 128 + 70 + 2 * 36);
         // The size must be read before the inserts below: the new descriptor table begins where
         // the file ended. It holds the two old descriptors and then the names descriptor twice
         // more, four in all, and the first two blocks still load.
         testbase::put32(d, 128 + 16, uint32_t(d.size()));
         testbase::put32(d, 128 + 20, 4);
         d.insert(d.end(), table.begin(), table.end());
         d.insert(d.end(), table.begin() + 36, table.end());
         d.insert(d.end(), table.begin() + 36, table.end());
         return d;
       },
       2, true},
  };
  for (const Case& c : cases) {
    events.clear();
    write_signed("b.zeb", c.make());
    write_set("b.zeb\n");
    load_base_set(core, path("zeb.set").c_str());
    EXPECT_EQ(count(1026), c.format_error ? 1u : 0u) << c.what;
    if (c.loaded_blocks < 0) {
      // Empty also means that a base loaded by the case before is gone, as the same core serves
      // all the cases.
      EXPECT_TRUE(core.loaded_bases.empty()) << c.what;
    } else {
      ASSERT_EQ(core.loaded_bases.size(), 1u) << c.what;
      // The table-3 record is in the first block, so it must survive damage that the loader only
      // meets later in the file.
      EXPECT_EQ(core.loaded_bases[0]->counts[3], 1u) << c.what;
    }
  }
}

// Every truncation and every flipped byte of a base file (signed as it is)
// loads what it can or fails with 1026; nothing reads outside the file.
TEST_F(BaseSetTest, TruncatedFilesAreFormatErrorsAndFlipsNeverLoadOtherTables) {
  const Bytes good = testbase::build(file_a());
  testbase::write_set_list(dir, {"a.zeb"});
  std::vector<Bytes> variants;
  for (size_t cut = 1; cut < good.size(); cut += 11) variants.emplace_back(good.begin(), good.begin() + cut);
  // Starts at 64, where the header of file_a lies; the bytes before it are left alone.
  for (size_t at = 64; at < good.size(); at += 3) {
    Bytes flipped = good;
    flipped[at] ^= 0xA5;
    variants.push_back(std::move(flipped));
  }
  write_signed("a.zeb", good);
  load_base_set(core, path("zeb.set").c_str());
  // Copied by value, because each later load writes its own figures to the record that load_record
  // returns.
  const LoadRecord whole = load_record();
  // With a baseline of 0 records the comparisons below would prove nothing.
  ASSERT_GT(whole.records_count, 0u);
  // Flips step by 3 from 64, so their number is the rounded-up third of the rest. For a file of
  // 100 bytes that is (36 + 2) / 3 = 12, and the 9 cuts, 1 to 89 in steps of 11, remain.
  const size_t truncated = variants.size() - (good.size() - 64 + 2) / 3;
  for (size_t i = 0; i < variants.size(); ++i) {
    events.clear();
    write_signed("a.zeb", variants[i]);
    load_base_set(core, path("zeb.set").c_str());
    const bool format_error = texts(1026) == std::vector<std::string>{path("a.zeb")};
    if (i < truncated) {
      // Every block of the file lies before its end: a cut loses part of one.
      EXPECT_TRUE(format_error) << "cut at " << variants[i].size();
    } else if (!format_error) {
      // A flip the format does not notice (a date, an unused field) may load,
      // but never as different tables or names.
      EXPECT_EQ(load_record().records_count, whole.records_count) << "flip " << i - truncated;
      EXPECT_EQ(load_record().names_count, whole.names_count) << "flip " << i - truncated;
    }
  }
  unload_bases(core);
}

TEST_F(BaseSetTest, SetListProblemsGoToTheHost) {
  EXPECT_EQ(load_base_set(core, nullptr), 1) << "nothing to load";
  EXPECT_TRUE(events.empty());

  // zeb.set has not been written yet: the host gets 2055 once, then 1024 with the path, and the
  // load returns 0.
  EXPECT_EQ(load_base_set(core, path("zeb.set").c_str()), 0);
  EXPECT_EQ(count(2055), 1u);
  EXPECT_EQ(texts(1024), std::vector<std::string>{path("zeb.set")});

  events.clear();
  write_signed("a.zeb", testbase::build(file_a()));
  testbase::write_text(path("zeb.set"), "a.zeb\n");  // unsigned
  answers[2050] = [](const void*) { return 1; };
  load_base_set(core, path("zeb.set").c_str());
  EXPECT_EQ(count(2050), 1u);
  EXPECT_TRUE(core.loaded_bases.empty()) << "a nonzero answer to 2050 skips the list";
  answers[2050] = [](const void*) { return 0; };
  // The list is the same unsigned one as before; only the host's answer has changed.
  EXPECT_EQ(load_base_set(core, path("zeb.set").c_str()), 1);
  EXPECT_EQ(core.loaded_bases.size(), 1u) << "answered 0, the list is read anyway";

  answers[273] = [](const void*) { return 1; };
  load_base_set(core, path("zeb.set").c_str());
  EXPECT_TRUE(core.loaded_bases.empty()) << "a nonzero answer to 273 skips the file";
}

TEST_F(BaseSetTest, LoadedEngineWorksInAForkedChild) {
  write_signed("a.zeb", testbase::build(file_a()));
  write_set("a.zeb\n");
  ASSERT_EQ(load_base_set(core, path("zeb.set").c_str()), 1);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const uint32_t args[] = {10, 20, 30, 40, 50};
    // The child makes no assertions, since their results would stay in its own copy of the
    // process; it sends the answers to the parent to be checked there.
    const uint32_t answers_in_child[2] = {core_call_entry(core, kGetFirstEntry, {}),
                                          core_call_entry(core, kDoStdJump, args)};
    // Leaves at once, so the child does not go on into the rest of the test program or clean up
    // the parent's folder. The exit status tells whether the whole array was written.
    _exit(write(pipe_fds[1], answers_in_child, sizeof answers_in_child) == sizeof answers_in_child ? 0 : 1);
  }
  // The parent must close its own write end before reading: if the child dies without writing, the
  // read then returns 0 instead of waiting forever.
  close(pipe_fds[1]);
  uint32_t got[2] = {};
  EXPECT_EQ(read(pipe_fds[0], got, sizeof got), ssize_t(sizeof got));
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got[0], 0x102u);
  EXPECT_EQ(got[1], 150u);
}

TEST_F(BaseSetTest, NamesAreReportedOnlyWithTheFlag) {
  write_signed("a.zeb", testbase::build(file_a()));
  write_set("a.zeb\n");
  load_base_set(core, path("zeb.set").c_str());
  EXPECT_EQ(count(272), 0u);
  names_callback_flag() = true;
  load_base_set(core, path("zeb.set").c_str());
  // The flag outlives the test, so it is put back before anything is checked.
  names_callback_flag() = false;
  EXPECT_EQ(texts(272), (std::vector<std::string>{"EICAR-Test", ".variant", "Other.Name"}));
}

// Linux keeps one directory entry here for each thread of the process, so 1 means the main thread
// alone.
int thread_count() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

TEST_F(BaseSetTest, FailedLinkRaises1029AndTheEmulatorStartsNoThread) {
  BaseFile f = file_a();
  f.blocks.push_back(testbase::modules_block(2, {module_object("unresolved")}, true));
  write_signed("a.zeb", testbase::build(f));
  // The 3 is the verdict mask written to the list, found again in the load record below.
  testbase::write_set_list(dir, {"a.zeb"}, 3);
  const void* link_failure_data = nullptr;
  answers[1029] = [&link_failure_data](const void* data) {
    link_failure_data = data;
    return 0;
  };
  // A module that fails to link does not fail the load, unlike a missing export, for which it
  // returns 0. The sound modules of the same file stay callable, as kGetNextEntry shows.
  EXPECT_EQ(load_base_set(core, path("zeb.set").c_str()), 1);
  EXPECT_EQ(count(1031), 1u);
  EXPECT_EQ(count(1029), 1u);
  // The host is handed the load record itself, not a copy, so the addresses must be equal.
  EXPECT_EQ(link_failure_data, &load_record());
  EXPECT_EQ(load_record().verdict_mask, 3);
  ASSERT_EQ(core.loaded_bases.size(), 1u);
  EXPECT_EQ(core.loaded_bases[0]->modules[2].size(), 1u) << "a module that failed to link stays listed";
  EXPECT_EQ(core_call_entry(core, kGetNextEntry, {}), 0x103u);
  EXPECT_EQ(thread_count(), 1) << "a forked child must not lose an emulator thread";
}

// The engine object throws from event 1031: the base being loaded is dropped
// without a trace in the quick lists, and the code pages are not left writable.
TEST_F(BaseSetTest, HostThrowingDuringTheLoadLeavesNoDanglingState) {
  BaseFile f = file_a();
  f.blocks.push_back(testbase::modules_block(2, {module_object("unresolved")}, true));
  write_signed("a.zeb", testbase::build(f));
  testbase::write_set_list(dir, {"a.zeb"});
  throwing.insert(1031);
  EXPECT_THROW(load_base_set(core, path("zeb.set").c_str()), testbase::EngineEventError);
  EXPECT_TRUE(core.loaded_bases.empty());
  size_t entries = 0;
  for (const auto& list : *core.quick_lists) entries += list.size();
  // file_a has one record that qualifies for quick list 0x123, so 0 is a real result: an entry
  // left behind would outlive its dropped base.
  EXPECT_EQ(entries, 0u);
  ASSERT_NE(core.exec_pages, nullptr);
  EXPECT_EQ(core.exec_pages->mode(), uint32_t(kExecReadExecute));
}

TEST(ReadSetLineTest, LinesEndAtCrLfOrNulAndLongLinesComeInPieces) {
  char name[] = "/tmp/engine_set_XXXXXX";
  const int fd = mkstemp(name);
  // The NUL is added as a single character because a string literal would be cut off at it.
  const std::string text = std::string("one\r\ntwo\n\nthree") + '\0' + "four" + std::string(20, 'x');
  ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  // Writing left the file position at the end, where the reader would find nothing.
  lseek(fd, 0, SEEK_SET);
  std::vector<std::string> lines;
  char buffer[16];
  while (read_set_line(buffer, sizeof buffer, fd) > 0) lines.emplace_back(buffer);
  close(fd);
  unlink(name);
  // Empty lines are skipped instead of ending the loop. The last line has 24 characters and no
  // line end; a 16-byte buffer holds 15 and the NUL, so it comes as 15 and then 9.
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three", "fourxxxxxxxxxxx", "xxxxxxxxx"}));
}

}  // namespace
