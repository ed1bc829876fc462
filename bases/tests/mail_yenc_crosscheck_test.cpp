// Cross-check of the mail module's readings of yEnc and xxencode against the
// gateway's decoders: at the edges where their readers part, each block is
// taken apart through the engine, under the encoding field and in a text
// (as it stands and in base64), and every reading the gateway's decoders
// make of it must be among the entries the module hands over, byte for
// byte, and the module must hand over no other reading of it.
#include <set>
#include <sstream>

#include "bases/tests/capturing_engine.h"
#include "bases/tests/mime_base64.h"
#include "gateway/mime/mime_codecs.h"
#include "gateway/mime/tests/uudeview_text.h"
#include "gateway/mime/tests/yenc_edges.h"

namespace bundled {
namespace {

using Decoder = void (*)(std::istream&, std::ostream&);

std::string DecodedBy(Decoder decoder, const std::string& text) {
  std::istringstream input(text);
  std::ostringstream output;
  decoder(input, output);
  return output.str();
}

// A message of a text part and the part given (header, empty line, body).
std::string MessageWith(const std::string& part) {
  return "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
         "Content-Type: text/plain\r\n\r\nhello\r\n--b\r\n" +
         part + "\r\n--b--\r\n";
}

class MailYencCrossCheck : public BundledBasesTest {
 protected:
  // The contents of the entries the module hands over for the message.
  std::set<std::string> Entries(const std::string& message) {
    CapturingEngine* capture = UseCapturingEngine(engine);
    WriteFile("m.eml", message);
    uint32_t status = 1;
    Scan("m.eml", &status);
    std::set<std::string> contents;
    for (const auto& [name, content] : capture->entries) contents.insert(content);
    return contents;
  }

  // The block's readings as the gateway makes them (none empty) are among
  // the entries, and the entries hold no other reading of it: what is no
  // reading of it is one of `others` (the part as it stands) or the text
  // part in front.
  void ExpectSameReadings(const std::string& message, const std::set<std::string>& readings,
                          const std::set<std::string>& others) {
    const std::set<std::string> entries = Entries(message);
    for (const std::string& reading : readings) {
      EXPECT_TRUE(reading.empty() || entries.count(reading)) << "a reading was not handed over";
    }
    for (const std::string& entry : entries) {
      EXPECT_TRUE(entry.empty() || entry.starts_with("hello") || readings.count(entry) || others.count(entry))
          << "another reading: " << entry;
    }
  }
};

TEST_F(MailYencCrossCheck, YencReadsAsTheGatewayReadsIt) {
  const std::string kText = "Content-Type: text/plain\r\n\r\n";
  for (const YencEdge& edge : YencEdges()) {
    SCOPED_TRACE(edge.name);
    std::set<std::string> readings;
    for (const Decoder decoder : {DecodeYenc, DecodeYencLineEndsFirst, DecodeYencStream}) {
      readings.insert(DecodedBy(decoder, edge.block));
    }
    EXPECT_EQ(readings, (std::set<std::string>{edge.uudeview, edge.line_ends_first, edge.stream}));
    const std::string text = "see below\r\n" + edge.block;
    ExpectSameReadings(
        MessageWith("Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: x-yenc\r\n\r\n" + edge.block),
        readings, {edge.block, edge.block + "\r\n"});
    ExpectSameReadings(MessageWith(kText + text), readings, {text, text + "\r\n"});
    ExpectSameReadings(
        MessageWith("Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n" + MimeBase64(text)),
        readings, {text});
  }
}

TEST_F(MailYencCrossCheck, XxencodeReadsAsTheGatewayReadsIt) {
  std::string lines;
  for (const char c : XxText(kEicar).substr(sizeof "begin 644 e.com\n" - 1)) {
    lines += c == '\n' ? "\r\n" : std::string(1, c);
  }
  for (const std::string& in_front : {std::string(), std::string("hello, the file follows\r\n"),
                                      std::string("  \r\n`\r\n"), "M" + std::string(60, '#') + "\r\n"}) {
    SCOPED_TRACE(in_front);
    const std::string block = "begin 644 e.com\r\n" + in_front + lines;
    ExpectSameReadings(
        MessageWith("Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: x-xxencode\r\n\r\n" + block),
        {DecodedBy(DecodeXxencode, block), DecodedBy(DecodeXxencodeFromData, block)}, {block, block + "\r\n"});
    // In a text, beside the readings of uuencode: the one of xxencode.
    const std::set<std::string> entries = Entries(MessageWith("Content-Type: text/plain\r\n\r\n" + block));
    const std::string told = DecodedBy(DecodeXxencodeTold, block);
    EXPECT_TRUE(told.empty() || entries.count(told));
    EXPECT_EQ(told.empty(), in_front.starts_with("M"));
  }
}

}  // namespace
}  // namespace bundled
