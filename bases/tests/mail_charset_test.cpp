// Text parts declared in a charset whose ASCII text is other bytes (UTF-16,
// UTF-32, UTF-7, EBCDIC), through the bundled mail-format module: Ruby's
// mail gem converts them to UTF-8 before it gives them out, so that reading
// is checked too. Each charset's text is written by Python's codecs (or
// glibc's iconv, for the code pages Python has not).
#include "bases/tests/bundled_fixture.h"
#include "bases/tests/mime_base64.h"

namespace bundled {
namespace {

const std::string kClean = "Minutes of the meeting: nothing to see here, [all] {fine} ~ 100% done!\r\n";

class MailCharsetTest : public BundledBasesTest {
 protected:
  // The text in the charset, as `tool` ("python" or "iconv") writes it
  // under `codec`.
  std::string Encoded(const std::string& text, const std::string& tool, const std::string& codec) {
    WriteFile("text", text);
    if (tool == "iconv") {
      Run("iconv -f UTF-8 -t " + codec + " text > encoded");
    } else {
      Run(std::string(VESTRA_PYTHON) +
          " -c \"import sys; sys.stdout.buffer.write(open('text', "
          "encoding='utf-8').read().encode('" +
          codec + "'))\" > encoded");
    }
    return ReadFile("encoded");
  }

  uint32_t VerdictOf(const std::string& name) {
    uint32_t status = 0;
    Scan(name, &status);
    return Verdict(status);
  }
};

// EICAR written in each charset is found where the part declares it: a
// message that is the text, a text/html attachment, and that message
// zipped. The same placements of a clean text stay clean: nothing of the
// conversion is damage or a verdict of its own.
TEST_F(MailCharsetTest, EicarInEachCharsetIsFoundAndCleanTextStaysClean) {
  const struct {
    const char* declared;
    const char* tool;
    const char* codec;
  } charsets[] = {
      {"utf-16le", "python", "utf-16-le"}, {"UTF-16BE", "python", "utf-16-be"}, {"utf-16", "python", "utf-16"},
      {"utf-16", "python", "utf-16-be"},   {"utf-32le", "python", "utf-32-le"}, {"UTF-32BE", "python", "utf-32-be"},
      {"utf-32", "python", "utf-32"},      {"utf-7", "python", "utf-7"},        {"ibm037", "python", "cp037"},
      {"\"IBM500\"", "python", "cp500"},   {"cp1140", "python", "cp1140"},      {"ebcdic-cp-us", "python", "cp037"},
      {"IBM273", "python", "cp273"},       {"ibm1047", "iconv", "IBM1047"},     {"ibm1143", "iconv", "IBM1143"},
      {"cp1149", "iconv", "IBM1149"},
  };
  for (const auto& c : charsets) {
    for (const auto& [text, expected] : {std::pair{kEicar, kDetected}, std::pair{kClean, 0u}}) {
      const std::string body = MimeBase64(Encoded(text, c.tool, c.codec));
      const std::string label = std::string(c.declared) + " (" + c.codec + ")" + (expected ? ", EICAR" : ", clean");
      const std::string type = std::string("; charset=") + c.declared + "\r\nContent-Transfer-Encoding: base64\r\n";
      WriteFile("text.eml",
                "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: text/plain" + type + "\r\n" + body);
      EXPECT_EQ(VerdictOf("text.eml"), expected) << label << ", the message's text";
      WriteFile("attached.eml",
                "From: a@example.org\r\nMIME-Version: 1.0\r\n"
                "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n"
                "Content-Type: text/plain\r\n\r\nsee the page\r\n--B\r\n"
                "Content-Type: text/html" +
                    type + "Content-Disposition: attachment; filename=\"page.htm\"\r\n\r\n" + body + "--B--\r\n");
      EXPECT_EQ(VerdictOf("attached.eml"), expected) << label << ", an attachment";
      std::filesystem::remove(Path("zipped.zip"));
      Run(kMakeArchives + "zip zipped.zip m.eml=attached.eml");
      EXPECT_EQ(VerdictOf("zipped.zip"), expected) << label << ", a zipped message";
    }
  }
}

// UTF-16 or UTF-32 of no declared order and no byte order mark: Python's
// email package reads it little-endian, Ruby's mail gem big-endian; the
// text's bytes pick no order (EICAR in one order padded with 188 units that
// look like the other is found either way).
TEST_F(MailCharsetTest, AnUnmarkedTextIsReadInBothOrders) {
  const struct {
    const char* declared;
    const char* codec;
    const char* padding;
  } cases[] = {
      {"utf-16", "utf-16-be", "utf-16-le"},
      {"utf-16", "utf-16-le", "utf-16-be"},
      {"UTF-32", "utf-32-be", "utf-32-le"},
      {"ucs-2", "utf-16-be", "utf-16-le"},
  };
  for (const auto& c : cases) {
    for (const auto& [text, expected] : {std::pair{kEicar, kDetected}, std::pair{kClean, 0u}}) {
      const std::string bytes = Encoded(text, "python", c.codec) + Encoded(std::string(188, 'x'), "python", c.padding);
      WriteFile("text.eml", std::string("From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; "
                                        "charset=") +
                                c.declared + "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + MimeBase64(bytes));
      EXPECT_EQ(VerdictOf("text.eml"), expected) << c.declared << " in " << c.codec << (expected ? ", EICAR" : "");
    }
  }
}

// A text in a charset whose ASCII text stays as it is is read once: the
// conversion costs nothing there.
TEST_F(MailCharsetTest, ATextInACharsetThatKeepsAsciiIsReadOnce) {
  for (const char* charset : {"iso-8859-1", "utf-8", "windows-1252", "us-ascii"}) {
    WriteFile("sample.eml",
              std::string("From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=") + charset +
                  "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + MimeBase64(kEicar));
    EXPECT_EQ(VerdictOf("sample.eml"), kDetected) << charset;
    for (const auto& [object, status] : engine->done) {
      EXPECT_EQ(object.find("other readers"), std::string::npos) << charset << ": " << object;
    }
  }
}

}  // namespace
}  // namespace bundled
