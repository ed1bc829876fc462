#pragma once
// Which lines of a message's body mail readers take for lines of a part's
// header, as reception meets them one by one (it does not take the message
// apart): where a CR inside such a line goes, the part's header must stay
// whole, as the message's own header stays.
#include <string_view>

class PartHeaderLines {
 public:
  // The body's next line, without its line end and with any CR inside
  // read as a blank: whether readers may take it for a line of a part's
  // header. Those are the fields and their continuations that follow a line
  // beginning with "--" (a delimiter, as far as one line tells), or the
  // empty line of a part header that names a forwarded message (whose own
  // header follows), up to the first line that is neither.
  bool Next(std::string_view line);

 private:
  bool in_header_ = false;  // the lines so far may be a part's header
  bool forwarded_ = false;  // ... and it names a forwarded message
};
