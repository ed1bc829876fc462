// Text parts in a charset whose ASCII text is other bytes (UTF-16, UTF-32,
// UTF-7, EBCDIC), through the analyzer with a scripted engine: the text
// converted to UTF-8, as Ruby's mail gem gives it, is checked too; it adds
// an object to check and is never a verdict of its own.
#include <sstream>

#include "gateway/analysis/tests/analysis_fixture.h"
#include "tests/analysis/analysed.h"
#include "gateway/mime/charset_utf8.h"

namespace {

// The text in the charset: code units of either width and order, or the
// bytes of an EBCDIC code page (found through its conversion, whose table
// the MIME tests check against Python's codecs).
std::string InCharset(const std::string& text, const std::string& charset) {
  std::string out;
  const bool big = charset.ends_with("be");
  const size_t width = charset.starts_with("utf-32") ? 4 : charset.starts_with("utf-16") ? 2 : 1;
  for (const char c : text) {
    if (width == 1) {
      for (int byte = 0; byte < 256; ++byte) {
        std::ostringstream read;
        Utf8ConvertingBuffer buffer(*ConvertedCharset(charset), read);
        buffer.sputc(static_cast<char>(byte));
        if (read.str() == std::string(1, c)) out += static_cast<char>(byte);
      }
      continue;
    }
    std::string unit(width, '\0');
    unit[big ? width - 1 : 0] = c;
    out += unit;
  }
  return out;
}

class CharsetReadingTest : public AnalysisFixture {
 protected:
  CBasicAVManager& Manager() override { return manager_; }

  // The status word on the policy group's SCANNED line.
  std::string Status(const std::string& text) {
    Start({Group("policy", "")});
    CEnvelope envelope = Receive(text, {"b@y.test"});
    EXPECT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
    ClearQueued();
    for (const std::string& line : TakeLogLines()) {
      if (line.find("SCANNED, group=\"policy\"") == std::string::npos) continue;
      const size_t from = line.find("status=\"") + 8;
      return line.substr(from, line.find('"', from) - from);
    }
    return "no SCANNED line";
  }

  ScriptedManager manager_;
};

// EICAR in each charset, as an attachment, an inline HTML text and in a
// forwarded message, is found; a clean text in each stays clean; what the
// engine cannot look into in the converted text is no verdict, a check
// that failed on it is one.
TEST_F(CharsetReadingTest, TheConvertedTextIsCheckedAndNeverAVerdictOfItsOwn) {
  const auto attached = [](const std::string& charset, const std::string& content) {
    return Multipart("Content-Type: text/plain; charset=\"" + charset +
                         "\"; name=\"notes.txt\"\r\nContent-Transfer-Encoding: base64\r\n",
                     Encoded(EncodeBase64, InCharset(content, charset)));
  };
  for (const std::string charset : {"utf-16le", "utf-16be", "utf-32le", "utf-32be", "ibm037", "cp500"}) {
    SCOPED_TRACE(charset);
    EXPECT_EQ(Status(attached(charset, kEicar)), "DETECTED");
    EXPECT_EQ(Status(attached(charset, "Minutes: nothing [to] see, {all} fine!\r\n")), "CLEAN");
    EXPECT_EQ(Status(attached(charset, "CORRUPT-ME")), "CLEAN");
    EXPECT_EQ(Status(attached(charset, "ENGINE-DIES")), "ERROR");
    const std::string html = "Subject: page\r\nMIME-Version: 1.0\r\nContent-Type: TEXT/HTML; charset=" + charset +
                             "\r\nContent-Transfer-Encoding: binary\r\n\r\n" + InCharset(kEicar, charset) + "\r\n";
    EXPECT_EQ(Status(html), "DETECTED") << "inline";
    EXPECT_EQ(Status(Multipart("Content-Type: message/rfc822\r\n", "Subject: inner\r\n" + html.substr(15))), "DETECTED")
        << "forwarded";
  }
}

// UTF-16 or UTF-32 of no declared order and no byte order mark: Python's
// email package reads it little-endian, Ruby's mail gem big-endian; the
// text's own bytes pick no order (EICAR in one order padded with units that
// look like the other is found either way). A mark says the order alone.
TEST_F(CharsetReadingTest, AnUnmarkedTextIsReadInBothOrders) {
  // 188 units whose zero bytes stand where the other order puts them.
  const auto padded = [](const std::string& charset, const std::string& content, const std::string& other) {
    return InCharset(content, charset) + InCharset(std::string(188, 'x'), other);
  };
  const auto attached = [](const std::string& declared, const std::string& bytes) {
    return Multipart("Content-Type: text/plain; charset=" + declared +
                         "; name=\"notes.txt\"\r\nContent-Transfer-Encoding: base64\r\n",
                     Encoded(EncodeBase64, bytes));
  };
  const struct {
    const char* what;
    std::string declared, bytes;
    const char* status;
  } cases[] = {
      {"big-endian behind little-endian padding", "utf-16", padded("utf-16be", kEicar, "utf-16le"), "DETECTED"},
      {"little-endian behind big-endian padding", "utf-16", padded("utf-16le", kEicar, "utf-16be"), "DETECTED"},
      {"UTF-32 big-endian", "utf-32", padded("utf-32be", kEicar, "utf-32le"), "DETECTED"},
      {"UTF-32 little-endian", "UTF-32", padded("utf-32le", kEicar, "utf-32be"), "DETECTED"},
      {"ucs-2 big-endian", "ucs-2", padded("utf-16be", kEicar, "utf-16le"), "DETECTED"},
      {"a clean text", "utf-16", padded("utf-16be", "Minutes: nothing to see\r\n", "utf-16le"), "CLEAN"},
      {"what neither order can look into", "utf-16", padded("utf-16le", "CORRUPT-ME", "utf-16be"), "CLEAN"},
      // A mark tells: the other order is no reading (EICAR in it is only
      // CJK text to every reader that takes the mark).
      {"a little-endian mark", "utf-16", "\xff\xfe" + InCharset("Minutes: nothing to see", "utf-16le"), "CLEAN"},
      {"a big-endian mark", "utf-16", "\xfe\xff" + InCharset(kEicar, "utf-16be"), "DETECTED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Status(attached(c.declared, c.bytes)), c.status);
  }
}

}  // namespace
