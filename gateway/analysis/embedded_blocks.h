#pragma once
// Blocks of a body that some mail readers decode as parts of their own: the
// text behind a header written out in it (a body line "Content-Type: ...",
// "Content-Transfer-Encoding: <name>" and the like, and the empty line that
// follows it), as it stands or decoded with the encoding named; and in a
// plain text, the uuencoded and BinHex blocks MIME-tools hunts for.
#include <cstddef>
#include <functional>
#include <ios>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/mime/mime_parser.h"

// Readers that look for part headers in any body (a text that quotes a
// message, a message whose header lost its Content-Type) read what follows
// such a header up to the next line that begins with "--" or the next such
// header, so the gateway checks each of those blocks as they read it, beside
// the body itself: a file that begins there is another file than the body
// (READING_WRITTEN_FIELD_NAMES in bases/modules/readings.h). MIME-tools, asked to extract uuencode, decodes a text
// (text/plain, shown as it stands) from each line that begins with "begin"
// ("beginning" too) to the next that begins with "end", and a BinHex block
// from its "(This file must be converted with BinHex" line on; uudeview a
// yEnc block from its "=ybegin" line on. A BinHex or yEnc block ends where
// the next of its kind begins (a reader starts another file there), so
// that each byte is read once in each kind of block.
class CEmbeddedBlocks {
 public:
  struct Block {
    std::streamoff start = 0;
    std::streamoff end = kToTheEnd;  // where the block ends in the body's file
    // The encodings it is decoded with: "encoding" and "reader_encoding"
    // as the parser stores them for a part.
    MimeParameters parameters;
  };
  static constexpr std::streamoff kToTheEnd = -1;
  // The blocks one body keeps; more are not kept. Their checks are bounded
  // for the whole message (see the analyzer), so that a text of thousands
  // of them costs no more than a message of as many parts.
  static constexpr size_t kMaxBlocks = kMaxMimeParts;

  // A new body; hunt: MIME-tools looks for uuencode and BinHex in it.
  void Clear(bool hunt = false);
  // Where the line being read starts in the body's file; asked only where a
  // block begins or ends.
  using Position = std::function<std::streamoff()>;
  // One body line as read (with its line end), before it is written.
  void Line(std::string_view line, const Position& here);

  const std::vector<Block>& blocks() const { return blocks_; }
  // False when the body held more blocks than it keeps.
  bool all_kept() const { return all_kept_; }

 private:
  void CloseAt(const Position& here);
  // A BinHex or yEnc block begins here, and the one of its kind open
  // (`open`) ends.
  void OpenBlock(size_t& open, const char* encoding, const Position& here);
  // Room for one more block; when there is none, all_kept_ goes false.
  bool Room();

  std::vector<Block> blocks_;
  // The encodings named by a header written out whose empty line has not
  // come yet (none: the block is read as it stands), and those of the
  // block that begins with the next line.
  std::optional<MimeParameters> pending_;
  std::optional<MimeParameters> starting_;
  size_t written_open_ = SIZE_MAX;  // the written-out block with no end yet
  bool hunt_ = false;
  size_t uuencode_open_ = SIZE_MAX;  // the hunted uuencoded block with no end yet
  size_t binhex_open_ = SIZE_MAX;    // the BinHex block with no end yet
  size_t yenc_open_ = SIZE_MAX;      // the yEnc block with no end yet
  bool all_kept_ = true;
};
