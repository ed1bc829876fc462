#pragma once
// yEnc blocks at the edges where its readers part, with the bytes each
// reading of the readings' table gives (uudeview's, as decoders that take
// the line ends out first, as those that read one stream): for the tests of
// the gateway's decoders and of the mail module's readings, which must give
// the same bytes.
#include <string>
#include <string_view>
#include <vector>

// The bytes a text without "=" decodes to: each less 42.
inline std::string YencRaw(std::string_view text) {
  std::string out;
  for (const char c : text) out += static_cast<char>(static_cast<unsigned char>(c) - 42);
  return out;
}

// The byte an "=" and `c` give.
inline std::string YencEscaped(char c) {
  return std::string(1, static_cast<char>(static_cast<unsigned char>(c) - 106));
}

// The encoded bytes of a text of letters (none needs an escape).
inline std::string YencLetters(std::string_view data) {
  std::string out;
  for (const char c : data) out += static_cast<char>(static_cast<unsigned char>(c) + 42);
  return out;
}

struct YencEdge {
  const char* name;
  std::string block;  // from the "=ybegin" line to the "=yend" line
  std::string uudeview, line_ends_first, stream;
};

inline std::vector<YencEdge> YencEdges() {
  const std::string begin = "=ybegin line=128 size=3 name=e.com\r\n";
  const std::string end = "=yend size=3\r\n";
  const std::string ab = YencLetters("ab"), c = YencLetters("c"), abc = YencLetters("abc");
  const std::string nul(1, '\0');
  return {
      {"an ordinary block", begin + abc + "\r\n" + end, "abc", "abc", "abc"},
      {"a NUL in a line", begin + ab + nul + "JUNK\r\n" + c + "\r\n" + end, "abc", "ab" + YencRaw(nul + "JUNK") + "c",
       "ab" + YencRaw(nul + "JUNK") + "c"},
      {"an = in front of CR LF", begin + ab + "=\r\n" + c + "\r\n" + end, "ab" + YencEscaped('\n') + "c", "abc",
       "ab" + YencEscaped('\r') + "c"},
      {"an = in front of LF", begin + ab + "=\n" + c + "\r\n" + end, "ab" + YencEscaped('\n') + "c", "abc",
       "ab" + YencEscaped('\n') + "c"},
      {"an = in front of a NUL", begin + ab + "=" + nul + "J\r\n" + c + "\r\n" + end, "abc",
       "ab" + YencEscaped('\0') + YencRaw("J") + "c", "ab" + YencEscaped('\0') + YencRaw("J") + "c"},
      {"a =yextra line", begin + ab + "\r\n=yextra\r\n" + c + "\r\n" + end,
       "ab" + YencEscaped('y') + YencRaw("extra") + "c", "abc", "ab"},
      {"=yend without a blank", begin + ab + "\r\n=yend\r\n" + c + "\r\n" + end,
       "ab" + YencEscaped('y') + YencRaw("end") + "c", "ab", "ab"},
      {"=ypart behind a part's =ybegin",
       "=ybegin part=1 line=128 size=3 name=e.com\r\n=ypart begin=1 end=3\r\n" + abc + "\r\n=yend size=3 part=1\r\n",
       "abc", "abc", "abc"},
      {"=ypart behind a =ybegin without a part", begin + "=ypart begin=1 end=3\r\n" + abc + "\r\n" + end,
       YencEscaped('y') + YencRaw("part begin") + YencEscaped('1') + YencRaw(" end") + YencEscaped('3') + "abc", "abc",
       "abc"},
      {"=yend behind a CR alone", begin + ab + "\r=yend size=2\r\n" + c + "\r\n" + end, "ab",
       "ab" + YencEscaped('y') + YencRaw("end size") + YencEscaped('2') + "c",
       "ab" + YencEscaped('y') + YencRaw("end size") + YencEscaped('2') + "c"},
  };
}
