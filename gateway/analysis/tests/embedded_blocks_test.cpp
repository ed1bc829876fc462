// Which blocks of a body other readers decode as parts of their own.
#include "gateway/analysis/embedded_blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Found {
  std::streamoff start;
  std::streamoff end;
  std::string encodings;  // "key=value;" for each of the block's parameters
  bool operator==(const Found&) const = default;
};

// The blocks of a body given as its lines; a line's position is where it
// starts in the body.
std::vector<Found> BlocksOf(const std::vector<std::string>& lines, CEmbeddedBlocks& blocks, bool hunt = false) {
  blocks.Clear(hunt);
  std::streamoff at = 0;
  for (const std::string& line : lines) {
    blocks.Line(line, [&] { return at; });
    at += static_cast<std::streamoff>(line.size());
  }
  std::vector<Found> found;
  for (const CEmbeddedBlocks::Block& block : blocks.blocks()) {
    std::string encodings;
    for (const auto& [key, value] : block.parameters) encodings += key + "=" + value + ";";
    found.push_back({block.start, block.end, encodings});
  }
  return found;
}

TEST(EmbeddedBlocks, BlocksBehindAnEncodingFieldAndItsEmptyLine) {
  constexpr std::streamoff kEnd = CEmbeddedBlocks::kToTheEnd;
  const struct {
    const char* name;
    std::vector<std::string> lines;
    std::vector<Found> blocks;
  } cases[] = {
      {"plain text", {"hello\r\n", "\r\n", "world\r\n"}, {}},
      {"to the body's end",
       {"hi\r\n", "Content-Transfer-Encoding: base64\r\n", "\r\n", "QUJD\r\n"},
       {{41, kEnd, "encoding=base64;"}}},
      {"any letter case, text between field and empty line",
       {"CONTENT-TRANSFER-ENCODING:  Quoted-Printable\n", "x\n", "\n", "a=3D\n"},
       {{48, kEnd, "encoding=Quoted-Printable;"}}},
      {"up to a delimiter line, then the next block",
       {"Content-Transfer-Encoding: base64\r\n", "\r\n", "QUJD\r\n", "--b\r\n",
        "Content-Transfer-Encoding: x-uuencode\r\n", "\r\n", "begin 644 a\r\n"},
       {{37, 43, "encoding=base64;"}, {89, kEnd, "encoding=x-uuencode;"}}},
      // ripmime writes out what follows a header written out in any body
      // (its content fields, Subject, From, Date) as it stands: a file that
      // begins there.
      {"an encoding that decodes nothing", {"Content-Transfer-Encoding: 7bit\r\n", "\r\n", "MZ\r\n"}, {{35, kEnd, ""}}},
      {"a type, as it stands, up to a delimiter line",
       {"hi\r\n", "--IN\r\n", "Content-Type : application/octet-stream\r\n", "\r\n", "MZ\r\n", "--IN--\r\n"},
       {{53, 57, ""}}},
      {"a quoted message's fields", {"From: a@x.test\r\n", "SUBJECT: hi\r\n", "\r\n", "MZ\r\n"}, {{31, kEnd, ""}}},
      {"the encoding of the header, a type after it",
       {"Content-Transfer-Encoding: base64\r\n", "Content-Type: text/plain\r\n", "\r\n", "QUJD\r\n"},
       {{63, kEnd, "encoding=base64;"}}},
      {"a field none of them reads", {"X-Note: hi\r\n", "\r\n", "MZ\r\n"}, {}},
      // ripmime decodes base64 wherever the field names it, MIME-tools
      // BinHex.
      {"base64 behind another word",
       {"Content-Transfer-Encoding: 7bit base64\r\n", "\r\n", "QUJD\r\n"},
       {{42, kEnd, "reader_encoding=base64;"}}},
      {"BinHex",
       {"Content-Transfer-Encoding: binhex40\r\n", "\r\n", ":x:\r\n"},
       {{39, kEnd, "reader_encoding=binhex;"}}},
      {"a field quoted or inside a line",
       {"> Content-Transfer-Encoding: base64\r\n", "> Content-Type: text/plain\r\n", "\r\n", "QUJD\r\n"},
       {}},
      {"a field with no empty line after it", {"Content-Transfer-Encoding: base64\r\n", "QUJD\r\n"}, {}},
      {"the empty line is the last", {"Content-Transfer-Encoding: base64\r\n", "\r\n"}, {}},
  };
  for (const auto& c : cases) {
    CEmbeddedBlocks blocks;
    EXPECT_EQ(BlocksOf(c.lines, blocks), c.blocks) << c.name;
  }
}

// MIME-tools hunts a text for uuencode from every line that begins with
// "begin" ("beginning" too) to the next that begins with "end", and for
// BinHex from its comment line on; in a body it does not hunt in, nothing.
TEST(EmbeddedBlocks, UuencodeAndBinHexHuntedInAText) {
  constexpr std::streamoff kEnd = CEmbeddedBlocks::kToTheEnd;
  const std::vector<std::string> lines = {
      "hello\n", "beginning\n", "M=\n", "end of it\n", "(This file must be converted with BinHex 4.0)\n", ":x:\n"};
  const std::vector<Found> expected = {{6, 19, "reader_encoding=x-uue;"}, {29, kEnd, "reader_encoding=binhex;"}};
  CEmbeddedBlocks blocks;
  EXPECT_EQ(BlocksOf(lines, blocks, true), expected);
  EXPECT_TRUE(BlocksOf(lines, blocks, false).empty());
  // A block that never ends runs to the body's end; "Begin" is no start.
  EXPECT_EQ(BlocksOf({"Begin\n", "begin 644 x\n", "M=\n"}, blocks, true),
            (std::vector<Found>{{6, kEnd, "reader_encoding=x-uue;"}}));
  // A BinHex or yEnc block ends where the next of its kind begins, not
  // at a block of another kind.
  EXPECT_EQ(BlocksOf({"=ybegin a\n", "(This file must be converted with BinHex 4.0)\n", "=ybegin b\n", "x\n",
                      "(this file must be converted with binhex 4.0)\n", "=ybegin c\n"},
                     blocks, true),
            (std::vector<Found>{{0, 56, "reader_encoding=x-yenc;"},
                                {10, 68, "reader_encoding=binhex;"},
                                {56, 114, "reader_encoding=x-yenc;"},
                                {68, kEnd, "reader_encoding=binhex;"},
                                {114, kEnd, "reader_encoding=x-yenc;"}}));
}

TEST(EmbeddedBlocks, ABodyKeepsABoundedNumberOfBlocks) {
  std::vector<std::string> lines;
  for (size_t i = 0; i <= CEmbeddedBlocks::kMaxBlocks; ++i) {
    lines.insert(lines.end(), {"Content-Transfer-Encoding: base64\r\n", "\r\n", "QUJD\r\n"});
  }
  CEmbeddedBlocks blocks;
  EXPECT_EQ(BlocksOf(lines, blocks).size(), CEmbeddedBlocks::kMaxBlocks);
  blocks.Clear();
  EXPECT_TRUE(blocks.blocks().empty());
}

}  // namespace
