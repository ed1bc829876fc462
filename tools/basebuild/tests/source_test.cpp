// Base sources: what a record line becomes, and errors that name the line.
#include <gtest/gtest.h>

#include "engine/core/runtime/checksum.h"
#include "tools/basebuild/source.h"

namespace {

using basebuild::BaseFile;
using basebuild::Bytes;

// Sources written as string literals go through read_source, and the resulting blocks or error
// texts are compared with expected values. The module loader here gives back the file name as the
// object's bytes, so no object files are needed. One test reads a finished record byte by byte;
// the other expects each bad source to throw, with the right line at the start of the message.
Bytes fake_module(const std::string& file) { return Bytes(file.begin(), file.end()); }

// The pointer leads into file, so file must outlive it; null means there is no such block.
const basebuild::Block* find_block(const BaseFile& file, uint16_t type, uint16_t index) {
  for (const auto& block : file.blocks) {
    if (block.type == type && block.index == index) return &block;
  }
  return nullptr;
}

uint32_t u32(const Bytes& data, size_t at) {
  // Low byte first. The top byte is widened to unsigned before the shift, as a value of 0x80 or
  // more would not fit a signed int.
  return uint32_t(data[at] | data[at + 1] << 8 | data[at + 2] << 16 | uint32_t(data[at + 3]) << 24);
}

TEST(BaseSource, RecordLinesSplitTheirBytesIntoTheTwoChecks) {
  const std::string text =
      "# sample\n"
      "date 2026-12-14 10:20:30\n"
      "pack on\n"
      "module 7 zip zip.o\n"
      "module 7 gz \"gz.o\"\n"
      "record 4 Test.Name at=0x400 first=3 subtype=1 text=\"ABC\\x44EF\"\n"
      "record 7 GZ hex=1f8b module=gz   # trailing comment\n";
  const BaseFile file = basebuild::read_source(text, "sample.base", fake_module);
  EXPECT_EQ(file.date.year, 2026);
  EXPECT_EQ(file.date.second, 30);

  const auto* modules = find_block(file, basebuild::kLinkModules, 7);
  ASSERT_NE(modules, nullptr);
  EXPECT_EQ(modules->count, 2u);
  EXPECT_TRUE(modules->packed);

  const auto* files = find_block(file, basebuild::kRecordTable, 4);
  ASSERT_NE(files, nullptr);
  // 34 bytes is one table 4 record; the data is still plain although pack is on, so the offsets
  // below can be read directly.
  ASSERT_EQ(files->data.size(), 34u);
  const Bytes& r = files->data;
  const uint8_t check[] = {'A', 'B', 'C', 'D', 'E', 'F'};
  EXPECT_EQ(r[0], 3);                           // first check kind
  EXPECT_EQ(r[1] | r[2] << 8, 0x400);           // its offset
  EXPECT_EQ(r[3] | r[4] << 8, 'A' | 'B' << 8);  // its word
  EXPECT_EQ(r[5], 1);                           // sub-type mask
  EXPECT_EQ(u32(r, 6), record_checksum(check, 3));
  EXPECT_EQ(r[10], 3);  // second length
  EXPECT_EQ(r[11] | r[12] << 8, 0x403);
  EXPECT_EQ(u32(r, 13), record_checksum(check + 3, 3));
  EXPECT_EQ(r[17] | r[18] << 8, 0xFFFF);  // no module
  EXPECT_EQ(u32(r, 19), 18u);             // after "# detection names\n"

  const auto* archives = find_block(file, basebuild::kRecordTable, 7);
  ASSERT_NE(archives, nullptr);
  EXPECT_EQ(archives->data[17], 1);  // the second module of table 7
  const auto* names = find_block(file, basebuild::kNames, 0);
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(std::string(names->data.begin(), names->data.end()), "# detection names\nTest.Name\nGZ\n");
}

TEST(BaseSource, ErrorsNameTheLine) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"date 2026-13-01 00:00:00\n", "sample.base:1: bad date"},
      {"\nfrobnicate\n", "sample.base:2: unknown keyword"},
      {"record 4 X text=\"ABCDEF\" modul=z\n", "sample.base:1: unknown field modul"},
      {"record 7 X hex=504b module=zip\n", "sample.base:1: no module zip in table 7"},
      {"record 4 X text=\"AB\" first=2\n", "sample.base:1: a file record without a module needs"},
      {"record 6 X text=\"unterminated\n", "sample.base:1: unterminated quote"},
      {"record 3 X hex=00\n", "sample.base:1: record lines make tables 4 to 7"},
      {"header 100\n", "sample.base:1: the header stands at"},
      {"record 5 X hex=0g\n", "sample.base:1: bad hex bytes"},
      {"\nrecord 7 X hex=00 @line=x\n", "sample.base:2: unknown field @line"},
  };
  for (const auto& c : cases) {
    try {
      basebuild::read_source(c.text, "sample.base", fake_module);
      ADD_FAILURE() << c.text;
    } catch (const basebuild::SourceError& e) {
      // rfind from position 0 can match at the start alone, so the text after the expected part
      // may vary.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

}  // namespace
