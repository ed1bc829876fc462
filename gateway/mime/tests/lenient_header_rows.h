#pragma once
// The first lines of a message's own header as lenient readers read them,
// one table for the tests of the gateway's reading and the mail bases'.
#include <string>
#include <vector>

struct LenientHeaderRow {
  const char* label;
  std::string first;  // the message's first lines, in front of its type
};

// An encoding named with blanks inside or by one letter (reformime, PHP's
// mailparse, MHonArc; GNU Mailutils), a byte order mark glued to the first
// field (ripmime, MIME-tools): each reads a base64 body decoded.
inline std::vector<LenientHeaderRow> LenientHeaderRows() {
  const std::string bom = "\xef\xbb\xbf";
  return {
      {"base 64", "Content-Transfer-Encoding: base 64\r\n"},
      {"b a s e 6 4", "Subject: x\r\nContent-Transfer-Encoding: b a s e 6 4\r\n"},
      {"base64 inside comments", "Subject: x\r\nContent-Transfer-Encoding: (x) base(y)64\r\n"},
      {"B", "Subject: x\r\nContent-Transfer-Encoding: B\r\n"},
      {"a byte order mark glued to the first field", bom + "Content-Transfer-Encoding: base64\r\n"},
      {"... and a blank in the name", bom + "Content-Transfer-Encoding: base 64\r\n"},
      {"... NUL glued", std::string(1, '\0') + "Content-Transfer-Encoding: base64\r\n"},
      {"... ^A glued",
       "\x01"
       "Content-Transfer-Encoding: base64\r\n"},
  };
}
