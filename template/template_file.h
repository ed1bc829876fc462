#pragma once
// Reading a template file whole: the one reader of the daemon's configuration
// and of tplverify, so that both judge the same bytes and refuse the same files.
//
// A template is taken byte for byte, however long its lines, or refused with
// why. Refused are a file that does not open, anything but a regular file (a
// folder, a FIFO, a device; a symbolic link is followed to what it names), a
// read that fails, an empty file, a file that holds a NUL byte and one that
// holds no text outside comments and tags (holds_text): an empty template
// would make every notice an empty message, and a NUL would end the text
// early in one reader and not in another (and no next hop takes a NUL in
// mail).
#include <string>

namespace vorn {

// Why a template file is refused.
enum class template_file_fault {
  none = 0,     // read whole
  missing,      // no such file (also a link that leads nowhere)
  cannot_open,  // it does not open (permission, a loop of links): error
  folder,       // a folder stands in the template's place
  not_regular,  // a FIFO, a socket or a device
  cannot_read,  // a read failed: error
  empty,        // not one byte
  nul,          // a NUL byte, in line `line`
  no_text,      // nothing but comments, tags, blanks and line ends
};

// The outcome of reading one template file.
struct template_file {
  std::string text;  // the whole file; empty unless ok()
  template_file_fault fault = template_file_fault::none;
  int error = 0;           // the errno of cannot_open and cannot_read
  unsigned long line = 0;  // the line (from 1) of the first NUL byte

  bool ok() const { return fault == template_file_fault::none; }
  // True for the faults found before a byte was read (the file did not
  // open as a regular file); false for those of its content or its reading.
  bool not_opened() const;
  // Why it is refused, in words that follow "...: ": "No such file or
  // directory", "Permission denied", "it is a folder", "it is empty", "it
  // holds a NUL character in line 3", "it holds no text outside comments and
  // tags"; empty when ok().
  std::string why() const;
};

// Reads the file that path names (links followed) through the file layer
// (OpenGivenFile): the open does not wait, so a FIFO in a template's place
// cannot stall a start or a reload; it is refused by its kind, as any other
// file but a regular one.
template_file read_template_file(const std::string& path);

// The checks of the bytes alone (empty, NUL, no text), as read_template_file
// makes them after reading: the text is kept when they pass.
template_file template_from_bytes(std::string bytes);

}  // namespace vorn
