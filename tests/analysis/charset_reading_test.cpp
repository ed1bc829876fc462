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

}  // namespace
