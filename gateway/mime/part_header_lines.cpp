// PartHeaderLines: a body line by line, telling which lines readers take
// for a part's header.
#include "gateway/mime/part_header_lines.h"

#include <string>

#include "gateway/core/strings.h"
#include "gateway/mime/mime_header.h"

bool PartHeaderLines::Next(std::string_view line) {
  if (in_header_) {
    if (line.empty()) {
      // After a header that named a forwarded message, the next lines are that message's own
      // header; clearing the flag lets the next empty line end it.
      in_header_ = forwarded_;
      forwarded_ = false;
      return false;
    }
    const bool continuation = line[0] == ' ' || line[0] == '\t';
    if (continuation || HeaderFieldColon(line) != std::string_view::npos) {
      if (!continuation && EqualsNoCase(HeaderFieldName(line), "Content-Type") &&
          ToLowerString(line).find("message/") != std::string::npos) {
        forwarded_ = true;
      }
      return true;
    }
    in_header_ = forwarded_ = false;
  }
  // The line that just ended a header is tested here too, so a delimiter directly behind fields
  // opens the next header.
  in_header_ = line.starts_with("--");
  return false;
}
