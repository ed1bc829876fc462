// The search for a message behind a file's start over the whole file, fed
// in blocks as a decoder writes it: past the head, a header that begins
// with a content field, wherever it stands and however the blocks cut it.
#include <gtest/gtest.h>

#include <string>

#include "gateway/mime/message_behind.h"

namespace {

// Lines of prose, no colon among them, of at least `size` bytes.
std::string Prose(size_t size) {
  const std::string line = "The committee met on Monday and went through the figures.\r\n";
  std::string text;
  while (text.size() < size) text += line;
  return text;
}

struct Searched {
  size_t start;
  bool bounded;
};

Searched Search(const std::string& text, size_t block) {
  MessageBehindSearch search;
  for (size_t at = 0; at < text.size(); at += block) {
    if (!search.Add(std::string_view(text).substr(at, block))) break;
  }
  const size_t start = search.Finish();
  return {start, search.bounded()};
}

TEST(MessageBehindSearch, PastTheHeadAHeaderThatBeginsWithAContentField) {
  constexpr size_t npos = std::string::npos;
  const std::string multipart = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n";
  const std::string prose = Prose(40000);
  const std::string mark = "xx\r\n";
  const std::string failing = "Content-Type: multipart/mixed\r\nno field\r\n\r\n";
  std::string long_header = "Content-Type: multipart/mixed; boundary=b\r\n";
  while (long_header.size() < 40000) long_header += "X-Pad: " + std::string(70, 'p') + "\r\n";
  const struct {
    const char* name;
    std::string text;
    size_t start;
    bool bounded;
  } cases[] = {
      {"in the head, any header", "xx\r\nFrom: a\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJD", 4, false},
      {"in the head, a type folded", "xx\r\nContent-Type:\r\n multipart/mixed\r\n\r\n", 4, false},
      {"behind 40 KB of prose", prose + multipart, prose.size(), false},
      {"behind 3 MB of prose", Prose(3 << 20) + multipart, Prose(3 << 20).size(), false},
      {"a forwarded message, folded", prose + "content-type:\r\n message/rfc822\r\n\r\n", prose.size(), false},
      {"an encoding behind another field",
       prose + "Content-Disposition: inline\r\nContent-Transfer-Encoding: "
               "base64\r\n\r\n",
       prose.size(), false},
      {"lines ended by a CR alone", prose + "Content-Type: multipart/mixed\rX-A: 1\r\r--b", prose.size(), false},
      {"a header that began in the head and ends past it", mark + long_header + "\r\n", mark.size(), false},
      {"a header that fails, then one that reads", prose + failing + "Content-Transfer-Encoding: base64\r\n\r\n",
       prose.size() + failing.size(), false},
      // Past the head a header is read from its first content field on.
      {"past the head, another field first", prose + "From: a\r\n" + multipart, prose.size() + 9, false},
      {"a header of no structure", prose + "Content-Type: text/plain\r\n\r\nhello\r\n", npos, false},
      {"no empty line before the end", prose + "Content-Type: multipart/mixed\r\n", npos, false},
      {"a content field inside a line", prose + "see Content-Type: multipart/mixed\r\n\r\n", npos, false},
      {"a continuation first", prose + " Content-Type: multipart/mixed\r\n\r\n", npos, false},
      // A header longer than a header may be is not read: the part is not
      // completely checked.
      {"a header past the bound", prose + "Content-Type: multipart/mixed\r\nX-A: " + std::string(1 << 21, 'a'), npos,
       true},
      {"a line past the bound", prose + "Content-Type: " + std::string(1 << 21, 'a'), npos, true},
      {"a long line of no header", prose + "Contents: " + std::string(1 << 21, 'a') + "\r\n" + multipart,
       prose.size() + 10 + (1 << 21) + 2, false},
  };
  for (const auto& c : cases) {
    for (const size_t block : {size_t{1}, size_t{7}, size_t{4096}, c.text.size()}) {
      if (block == 1 && c.text.size() > 100000) continue;
      const Searched got = Search(c.text, block);
      EXPECT_EQ(got.start, c.start) << c.name << ", blocks of " << block;
      EXPECT_EQ(got.bounded, c.bounded) << c.name << ", blocks of " << block;
    }
  }
}

}  // namespace
