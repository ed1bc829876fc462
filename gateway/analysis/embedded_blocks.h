#pragma once
// Blocks of a body that some mail readers decode as parts of their own: the
// text behind a body line "Content-Transfer-Encoding: <name>" and the empty
// line that follows it, decoded with that encoding.
#include <cstddef>
#include <functional>
#include <ios>
#include <string>
#include <string_view>
#include <vector>

// Readers that look for part headers in any body (a text that quotes a
// message, a message whose header lost its Content-Type) decode what follows
// such a field up to the next line that begins with "--" or the next such
// field, so the gateway checks each of those blocks as they decode it, beside
// the body itself.
class CEmbeddedBlocks {
 public:
  struct Block {
    std::streamoff start = 0;
    std::streamoff end = kToTheEnd;  // where the block ends in the body's file
    std::string encoding;
  };
  static constexpr std::streamoff kToTheEnd = -1;
  // The blocks one body is checked for; a body with more is not checked
  // whole (overflowed).
  static constexpr size_t kMaxBlocks = 64;

  void Clear();
  // Where the line being read starts in the body's file; asked only where a
  // block begins or ends.
  using Position = std::function<std::streamoff()>;
  // One body line as read (with its line end), before it is written.
  void Line(std::string_view line, const Position& here);

  const std::vector<Block>& blocks() const { return blocks_; }
  bool overflowed() const { return overflowed_; }

 private:
  void CloseAt(const Position& here);

  std::vector<Block> blocks_;
  std::string pending_;   // the encoding named by a field whose empty line has not come yet
  std::string starting_;  // the encoding of the block that begins with the next line
  bool open_ = false;    // the last block has no end yet
  bool overflowed_ = false;
};
