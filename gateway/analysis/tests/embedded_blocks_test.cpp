// Which blocks of a body other readers decode as parts of their own.
#include "gateway/analysis/embedded_blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Found {
  std::streamoff start;
  std::streamoff end;
  std::string encoding;
  bool operator==(const Found&) const = default;
};

// The blocks of a body given as its lines; a line's position is where it
// starts in the body.
std::vector<Found> BlocksOf(const std::vector<std::string>& lines, CEmbeddedBlocks& blocks) {
  blocks.Clear();
  std::streamoff at = 0;
  for (const std::string& line : lines) {
    blocks.Line(line, [&] { return at; });
    at += static_cast<std::streamoff>(line.size());
  }
  std::vector<Found> found;
  for (const CEmbeddedBlocks::Block& block : blocks.blocks()) found.push_back({block.start, block.end, block.encoding});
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
      {"to the body's end", {"hi\r\n", "Content-Transfer-Encoding: base64\r\n", "\r\n", "QUJD\r\n"}, {{41, kEnd, "base64"}}},
      {"any letter case, text between field and empty line",
       {"CONTENT-TRANSFER-ENCODING:  Quoted-Printable\n", "x\n", "\n", "a=3D\n"},
       {{48, kEnd, "Quoted-Printable"}}},
      {"up to a delimiter line, then the next block",
       {"Content-Transfer-Encoding: base64\r\n", "\r\n", "QUJD\r\n", "--b\r\n",
        "Content-Transfer-Encoding: x-uuencode\r\n", "\r\n", "begin 644 a\r\n"},
       {{37, 43, "base64"}, {89, kEnd, "x-uuencode"}}},
      {"an encoding that adds nothing", {"Content-Transfer-Encoding: 7bit\r\n", "\r\n", "text\r\n"}, {}},
      {"a field quoted or inside a line", {"> Content-Transfer-Encoding: base64\r\n", "\r\n", "QUJD\r\n"}, {}},
      {"a field with no empty line after it", {"Content-Transfer-Encoding: base64\r\n", "QUJD\r\n"}, {}},
      {"the empty line is the last", {"Content-Transfer-Encoding: base64\r\n", "\r\n"}, {}},
  };
  for (const auto& c : cases) {
    CEmbeddedBlocks blocks;
    EXPECT_EQ(BlocksOf(c.lines, blocks), c.blocks) << c.name;
    EXPECT_FALSE(blocks.overflowed()) << c.name;
  }
}

TEST(EmbeddedBlocks, MoreBlocksThanTheLimitOverflow) {
  std::vector<std::string> lines;
  for (size_t i = 0; i <= CEmbeddedBlocks::kMaxBlocks; ++i) {
    lines.insert(lines.end(), {"Content-Transfer-Encoding: base64\r\n", "\r\n", "QUJD\r\n"});
  }
  CEmbeddedBlocks blocks;
  EXPECT_EQ(BlocksOf(lines, blocks).size(), CEmbeddedBlocks::kMaxBlocks);
  EXPECT_TRUE(blocks.overflowed());
  blocks.Clear();
  EXPECT_FALSE(blocks.overflowed());
  EXPECT_TRUE(blocks.blocks().empty());
}

}  // namespace
