#pragma once
// A message behind the start of a file: mail readers handed a file that does
// not begin as a message (an .exe, a .txt, a saved .eml) read on past lines
// that are no fields (a program's stub, "%PDF", "<html>", junk) and blank
// lines to the first header they find, and take the file apart from there.
#include <cstddef>
#include <string>
#include <string_view>

#include "bases/modules/readings.h"

// How far into a file any header is looked for (the readings' table); past
// it, one whose first field is a content field (MessageBehindSearch).
inline constexpr size_t kMessageBehindSearch = READING_BOUND_BEHIND_SEARCH;
// The most of a header found past the head that is read: as much as a
// header may hold (the readings' table).
inline constexpr size_t kMessageBehindHeaderBound = READING_BOUND_READ_ON_BYTES;

// The offset in `head` (a file's first bytes) of the first header behind its
// first line that is fields and their continuations up to its empty line and
// names what readers take apart or decode (a multipart or a forwarded
// message, a transfer encoding), or of a content field on the first line
// behind bytes glued in front of its name (a byte order mark, NUL, ^A: up
// to READING_GLUED_MAX of them, no name byte among them); npos when there
// is none. A text whose lines merely hold a field or two (an HTTP
// response, a log) is no message.
size_t MessageBehindStart(std::string_view head);

// The same search over the whole of a file, fed in blocks as a decoder
// writes it, as the mail module searches: any header in the first
// kMessageBehindSearch bytes (MessageBehindStart); past them, the first
// header that begins at a line that begins with a content field's name, to
// the file's end. One pass, each byte looked at once: only the head, the
// first bytes of the line under way and the header under way are kept.
// What the lines of a header so far name: what readers take apart or decode
// (`any`), and whether the field under way is a Content-Type.
struct HeaderNames {
  bool any = false;
  bool in_type = false;
};

class MessageBehindSearch {
 public:
  // The next bytes of the file; false once more would change nothing (a
  // message found, or the bound reached).
  bool Add(std::string_view bytes);
  // The end of the file: where the message starts, or npos.
  size_t Finish();
  // A header under way ran past kMessageBehindHeaderBound: it was not read,
  // and the file is not completely checked.
  bool bounded() const { return bounded_; }

 private:
  bool Decided() const;
  void TakeHead(std::string_view bytes);
  // Bytes of the line under way (no line end among them).
  void TakeLineBytes(std::string_view bytes);
  void EndLine();
  // Whether the line under way, kept whole, begins a header.
  void StartHeader();

  std::string head_;
  size_t head_start_ = std::string_view::npos;
  bool head_done_ = false;
  size_t offset_ = 0;      // bytes taken so far
  size_t line_start_ = 0;  // where the line under way starts
  bool first_line_ = true;
  bool after_cr_ = false;  // the last line ended at a CR: an LF next is that line end's
  std::string line_;       // the line under way: its first bytes, or whole where it may be a header's
  bool whole_ = false;     // line_ is kept whole
  bool passed_ = false;    // the line under way begins no header: none of it is kept
  bool in_header_ = false;
  HeaderNames names_;  // what the header under way names
  size_t header_start_ = 0;
  size_t header_bytes_ = 0;  // the header's lines before the line under way
  size_t found_ = std::string_view::npos;
  bool bounded_ = false;
};
