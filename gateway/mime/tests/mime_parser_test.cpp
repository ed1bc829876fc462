// The MIME parser's events for well-formed, malformed and ambiguous
// messages, and the places other readers could read a part differently.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <tuple>
#include <algorithm>

#include "gateway/mime/message_behind.h"
#include "gateway/mime/mime_header.h"
#include "gateway/mime/mime_line.h"
#include "gateway/mime/tests/mime_test_support.h"

namespace {

using Events = std::vector<std::string>;

TEST(MimeParserEvents, SinglePartMessage) {
  const RecordingParser r = ParseText(
      "Subject: hi\r\n"
      "Content-Type: text/plain; charset=us-ascii\r\n"
      "\r\n"
      "line one\r\n"
      "\r\n"
      "last  \r\n");
  const Events expected = {
      "BeginMessage",
      "HeaderLine:Subject: hi\n",
      "HeaderLine:Content-Type: text/plain; charset=us-ascii\n",
      "HeaderLine:\n",
      "BeginBody:charset=us-ascii;mime_type=text/plain;",
      // Body lines as they stand, blanks before the line end kept.
      "BodyLine:line one\r\n",
      "BodyLine:\r\n",
      "BodyLine:last  \r\n",
      "EndMessage:|5",
      "FinishMessage",
  };
  EXPECT_EQ(r.events, expected);
}

TEST(MimeParserEvents, MultipartWithPreambleTwoPartsAndEpilogue) {
  const RecordingParser r = ParseText(
      "Message-Id: <a@b>\n"
      "Content-Type: multipart/mixed;\n"
      "\tboundary=\"XX\"\n"
      "\n"
      "preamble\n"
      "--XX\n"
      "Content-Type: text/plain\n"
      "\n"
      "one\n"
      "--XX\n"
      "Content-Type: application/octet-stream; name=\"a b.bin\"\n"
      "Content-Transfer-Encoding: base64\n"
      "\n"
      "QUJD\n"
      "--XX--\n"
      "epilogue\n");
  const Events expected = {
      "BeginMessage",
      "HeaderLine:Message-Id: <a@b>\n",
      "HeaderLine:Content-Type: multipart/mixed;\n",
      "HeaderLine:\tboundary=\"XX\"\n",
      "HeaderLine:\n",
      "SetBoundary:XX",
      "SetMessageId: <a@b>\n",
      "BeginBody:boundary=XX;mime_type=multipart/mixed;",
      "BodyLine:preamble\n",
      "EndMessage:--XX\n|0",
      "HeaderLine:Content-Type: text/plain\n",
      "HeaderLine:\n",
      "BeginBody:mime_type=text/plain;",
      "BodyLine:one\n",
      "EndMessage:--XX\n|1",
      "HeaderLine:Content-Type: application/octet-stream; name=\"a b.bin\"\n",
      "HeaderLine:Content-Transfer-Encoding: base64\n",
      "HeaderLine:\n",
      "BeginBody:encoding=base64;mime_type=application/octet-stream;name=a b.bin;",
      "BodyLine:QUJD\n",
      "EndMessage:--XX--\n|2",
      "BeginBody:",
      "BodyLine:epilogue\n",
      "EndMessage:|3",
      "FinishMessage",
  };
  EXPECT_EQ(r.events, expected);
}

TEST(MimeParserEvents, UuencodedBlockInsideText) {
  const RecordingParser r = ParseText(
      "Subject: x\n\n"
      "before\n"
      "beginning is an ordinary word\n"
      "begin 644 file.txt\n"
      "#86)C\n"
      "`\n"
      "end\n"
      "after\n");
  const Events expected = {
      "BeginMessage",
      "HeaderLine:Subject: x\n",
      "HeaderLine:\n",
      "BeginBody:",
      "BodyLine:before\n",
      "BodyLine:beginning is an ordinary word\n",
      "EndMessage:|5",
      "BeginBody:encoding=x-uue;name=file.txt;",
      "BodyLine:begin 644 file.txt\n",
      "BodyLine:#86)C\n",
      "BodyLine:`\n",
      "BodyLine:end\n",
      "EndMessage:|4",
      "BeginBody:",
      "BodyLine:after\n",
      "EndMessage:|5",
      "FinishMessage",
  };
  EXPECT_EQ(r.events, expected);
  EXPECT_EQ(DecodeOrRaw("x-uue", r.parts[1].body), "abc");
}

// A multipart inside a multipart is taken apart as well: its header and the
// text before its first boundary are a preamble, its parts follow, and its
// epilogue ends at the enclosing boundary.
TEST(MimeParserEvents, NestedMultipartsAreFollowed) {
  const RecordingParser r = ParseText(
      "Content-Type: multipart/mixed; boundary=outer\n\n"
      "--outer\n"
      "Content-Type: multipart/alternative; boundary=inner\n\n"
      "--inner\n"
      "Content-Type: text/plain\n\n"
      "text\n"
      "--inner--\n"
      "--outer--\n");
  const Events expected = {
      "BeginMessage",
      "HeaderLine:Content-Type: multipart/mixed; boundary=outer\n",
      "HeaderLine:\n",
      "SetBoundary:outer",
      "BeginBody:boundary=outer;mime_type=multipart/mixed;",
      "EndMessage:--outer\n|0",
      "HeaderLine:Content-Type: multipart/alternative; boundary=inner\n",
      "HeaderLine:\n",
      "BeginBody:boundary=inner;mime_type=multipart/alternative;",
      "EndMessage:--inner\n|6",
      "HeaderLine:Content-Type: text/plain\n",
      "HeaderLine:\n",
      "BeginBody:mime_type=text/plain;",
      "BodyLine:text\n",
      "EndMessage:--inner--\n|2",
      "BeginBody:",
      "EndMessage:--outer--\n|3",
      "EndNested",
      "BeginBody:",
      "EndMessage:|3",
      "FinishMessage",
  };
  EXPECT_EQ(r.events, expected);
}

TEST(MimeParserEvents, NestingDepthsAndUnclosedInnerParts) {
  // Three levels; the middle one is never closed: the outer boundary ends it.
  const RecordingParser r = ParseText(
      "Content-Type: multipart/mixed; boundary=a\n\n"
      "--a\n"
      "Content-Type: multipart/mixed; boundary=b\n\n"
      "--b\n"
      "Content-Type: multipart/related; boundary=\"c\"\n\n"
      "--c\n\n"
      "deep\n"
      "--c--\n"
      "--b\n\n"
      "middle\n"
      "--a\n\n"
      "top\n"
      "--a--\n");
  std::vector<std::pair<std::string, int>> parts;
  for (const RecordedPart& part : r.parts) parts.emplace_back(part.body, part.kind);
  const std::vector<std::pair<std::string, int>> expected = {
      {"", 0}, {"", 6}, {"", 6}, {"deep\r\n", 2}, {"", 3}, {"middle\r\n", 1}, {"top\r\n", 2}, {"", 3}};
  EXPECT_EQ(parts, expected);
  // The outer boundary ends both inner multiparts.
  EXPECT_EQ(std::count(r.events.begin(), r.events.end(), "EndNested"), 2);
  for (const RecordedPart& part : r.parts) EXPECT_FALSE(part.malformed);

  // Past 64 levels a multipart is not taken apart: it is malformed.
  std::string deep;
  for (int level = 10; level < 80; ++level) {
    deep += "Content-Type: multipart/mixed; boundary=\"l" + std::to_string(level) + "\"\n\n--l" +
            std::to_string(level) + "\n";
  }
  const RecordingParser d = ParseText(deep + "\nx\n");
  ASSERT_EQ(d.parts.size(), 65u);
  EXPECT_TRUE(d.parts.back().malformed);
  EXPECT_FALSE(d.parts[63].malformed);
}

// A forwarded message is taken apart too: a nested head with the part's
// header and no text, then the message itself as its one part (itself a
// nested head when it is a multipart).
TEST(MimeParserEvents, ForwardedMessagesAreFollowed) {
  const RecordingParser r = ParseText(
      "Content-Type: multipart/mixed; boundary=o\n\n"
      "--o\n"
      "Content-Type: message/rfc822; name=fwd.eml\nContent-Transfer-Encoding: 7bit\n\n"
      "Subject: inner\n"
      "Content-Type: multipart/mixed; boundary=i\n\n"
      "--i\n"
      "Content-Type: application/octet-stream; name=a.exe\n\n"
      "MZ\n"
      "--i--\n"
      "--o\n\n"
      "after\n"
      "--o--\n");
  std::vector<std::tuple<std::string, std::string, int>> parts;
  for (const RecordedPart& part : r.parts) parts.emplace_back(part.First("mime_type"), part.body, part.kind);
  const std::vector<std::tuple<std::string, std::string, int>> expected = {
      {"multipart/mixed", "", kMimePreamble},
      {"message/rfc822", "", kMimeNestedHead},
      {"multipart/mixed", "", kMimeNestedHead},
      {"application/octet-stream", "MZ\r\n", kMimeLastPart},
      {"", "", kMimeEpilogue},
      {"", "after\r\n", kMimeLastPart},
      {"", "", kMimeEpilogue}};
  EXPECT_EQ(parts, expected);
  EXPECT_EQ(r.parts[1].First("name"), "fwd.eml");
  EXPECT_EQ(r.parts[3].First("name"), "a.exe");
  EXPECT_EQ(std::count(r.events.begin(), r.events.end(), "EndNested"), 2);
  // A delivery report is a list of header blocks, read as one part.
  const RecordingParser report = ParseText("Content-Type: message/delivery-status\n\nStatus: 5.0.0\n");
  ASSERT_EQ(report.parts.size(), 1u);
  EXPECT_EQ(report.parts[0].kind, kMimeSinglePart);
}

// Only a multipart type makes a boundary count, as readers take it; a
// multipart whose boundary cannot be found is malformed, since a reader may
// guess one.
TEST(MimeParserEvents, BoundaryCountsForMultipartTypesOnly) {
  const RecordingParser text = ParseText("Content-Type: text/plain; boundary=b\n\n--b\n\nx\n--b--\n");
  ASSERT_EQ(text.parts.size(), 1u);
  EXPECT_EQ(text.parts[0].kind, kMimeSinglePart);
  EXPECT_FALSE(text.parts[0].malformed);
  EXPECT_EQ(text.boundary, "");
  for (const char* header : {"Content-Type: multipart/mixed\n", "Content-Type: multipart/mixed; boundary\n"}) {
    const RecordingParser none = ParseText(std::string(header) + "\n--b\n\nx\n");
    ASSERT_EQ(none.parts.size(), 1u) << header;
    EXPECT_TRUE(none.parts[0].malformed) << header;
  }
  // The RFC 2231 form, and blanks at the end of a quoted boundary, which
  // readers drop.
  for (const char* parameter : {"boundary*=''b", "boundary*0=\"b\"", "boundary=\"b  \""}) {
    const RecordingParser r =
        ParseText(std::string("Content-Type: multipart/mixed; ") + parameter + "\n\n--b\n\nx\n--b--\n");
    ASSERT_EQ(r.parts.size(), 3u) << parameter;
    EXPECT_EQ(r.parts[1].body, "x\r\n") << parameter;
  }
}

// Mail clients accept blanks around the "=" of a parameter: a boundary given
// so must split the parts, or an attachment would be checked only as raw text.
TEST(MimeParserEvents, BoundaryWithBlanksAroundEquals) {
  for (const char* parameter : {"boundary = \"BND\"", "boundary =\"BND\"", "boundary= \"BND\"", "boundary = BND"}) {
    SCOPED_TRACE(parameter);
    const RecordingParser r = ParseText(std::string("Content-Type: multipart/mixed; ") + parameter +
                                        "\n\n"
                                        "--BND\n"
                                        "Content-Type: application/octet-stream; name = \"a.com\"\n\n"
                                        "X5O\n"
                                        "--BND--\n");
    const Events expected = {
        "BeginMessage",
        std::string("HeaderLine:Content-Type: multipart/mixed; ") + parameter + "\n",
        "HeaderLine:\n",
        "SetBoundary:BND",
        "BeginBody:boundary=BND;mime_type=multipart/mixed;",
        "EndMessage:--BND\n|0",
        "HeaderLine:Content-Type: application/octet-stream; name = \"a.com\"\n",
        "HeaderLine:\n",
        "BeginBody:mime_type=application/octet-stream;name=a.com;",
        "BodyLine:X5O\n",
        "EndMessage:--BND--\n|2",
        "BeginBody:",
        "EndMessage:|3",
        "FinishMessage",
    };
    EXPECT_EQ(r.events, expected);
  }
}

// A boundary counts only where every reader takes the same one: where they
// could differ, the multipart is not taken apart and is malformed (its
// parts might not be the ones a reader shows). Each case is the value of the
// Content-Type field (then any further header lines) of a message whose
// body uses the boundary "B".
TEST(MimeParserReaders, BoundariesReadersCouldReadDifferently) {
  struct Case {
    std::string header;
    bool sure;
  };
  const Case cases[] = {
      // What mail clients and libraries write.
      {"multipart/mixed; boundary=\"B\"", true},
      {"multipart/mixed; boundary=B", true},
      {"multipart/mixed;\n\tboundary=\"B\"", true},
      {"multipart/mixed; boundary = \"B\"", true},
      {"multipart/mixed; boundary=\"B  \"", true},
      {"multipart/mixed; boundary*=''B", true},
      {"multipart/mixed; boundary*0=\"B\"", true},
      {"multipart/mixed; boundary*=us-ascii'en'%42", true},
      // An ASCII boundary reads the same in every charset that keeps ASCII,
      // whatever name it goes by (mutt writes the registered name of
      // US-ASCII).
      {"multipart/mixed; boundary*=ansi-x3.4-1968''B", true},
      {"multipart/mixed; boundary*=ANSI_X3.4-1968'en'B", true},
      {"multipart/mixed; boundary*=utf-8''B", true},
      {"multipart/mixed; boundary*=iso-8859-15''%42", true},
      {"multipart/mixed; boundary*=koi8-r''B", true},
      // A comment behind a plain boundary (RFC 2045).
      {"multipart/mixed; boundary=B (a comment)", true},
      {"multipart/mixed; boundary=B(a (nested) comment)", true},
      {"multipart/mixed; boundary=B (c); charset=us-ascii", true},
      {"multipart/mixed; charset=\"a;b\"; boundary=\"B\" ", true},
      {"multipart/mixed (a comment); boundary=\"B\"", true},
      {"multipart/mixed; boundary=\"B\"\nContent-Transfer-Encoding: 7bit", true},
      {"multipart/mixed; boundary=\"B\"\nContent-Transfer-Encoding: 8BIT", true},
      {"multipart/mixed; boundary=\"B\"\nContent-Type: multipart/mixed; boundary=B", true},
      // A field named otherwise is no Content-Type field.
      {"multipart/mixed; boundary=B\nContent-TypeX: multipart/mixed; boundary=Z", true},
      {"multipart/mixed; boundary=B\nContent-Type(c): multipart/mixed; boundary=Z", true},
      // Two boundaries, in any form or field.
      {"multipart/mixed; boundary=B; boundary*=Z", false},
      {"multipart/mixed; boundary*=Z; boundary=B", false},
      {"multipart/mixed; boundary=B; boundary=Z", false},
      {"multipart/mixed; boundary=B\nContent-Type: multipart/mixed; boundary=Z", false},
      {"multipart/mixed; boundary=B\nContent-Type: multipart/mixed; boundary*=''Z", false},
      {"multipart/mixed; boundary; boundary=B", false},
      {"multipart/mixed; x=(; boundary=Z); boundary=B", false},
      {"multipart/mixed; boundary*0=B; boundary*2=Z", false},
      {"multipart/mixed; boundary*0=B; boundary*0=Z", false},
      // Characters outside those RFC 2046 allows, decoded or not.
      {"multipart/mixed; boundary*=utf-8''%C3%A9B", false},
      {"multipart/mixed; boundary=\"B\x0b\"", false},
      {"multipart/mixed; boundary=\"B\x1f\"", false},
      {"multipart/mixed; boundary=B\x0c", false},
      {"multipart/mixed; boundary*=utf-8''%0D%0ABcc%3A%20x%40example.net", false},
      {"multipart/mixed; boundary*=utf-8''B%22%3B%20x", false},
      {"multipart/mixed; boundary*=utf-16''B", false},
      // Charsets that change ASCII text, or that no one may know.
      {"multipart/mixed; boundary*=utf-16''%00B", false},
      {"multipart/mixed; boundary*=cp037''B", false},
      {"multipart/mixed; boundary*=utf-7''B+AC0-", false},
      {"multipart/mixed; boundary*=x-unknown''B", false},
      // Quoting that readers undo differently: comments, escapes, text
      // behind the closing quote, angle brackets, blanks in a plain value.
      {"multipart/mixed; boundary=(x)B", false},
      {"multipart/mixed; boundary=\"B\"(c)", false},
      {"multipart/mixed; boundary=\"B\" (c)", false},
      {"multipart/mixed; boundary=B (c) x", false},
      {"multipart/mixed; boundary=B (\"c\")", false},
      {"multipart/mixed; boundary=B (c", false},
      {"multipart/mixed; boundary=\"\\B\"", false},
      {"multipart/mixed; boundary=\"B\"x", false},
      {"multipart/mixed; boundary=<B>", false},
      {"multipart/mixed; boundary=B B", false},
      {"multipart/mixed; boundary=B:x", false},
      // An encoded word, which Python's email package decodes and other
      // readers keep; in a comment of the type or in another parameter it
      // changes no reader's boundary.
      {"multipart/mixed; boundary=\"=?us-ascii?q?B?=\"", false},
      {"multipart/mixed; boundary=\"=?us-ascii?b?Qg==?=\"", false},
      {"multipart/mixed; boundary==?us-ascii?q?B?=", false},
      {"multipart/mixed; boundary=\"B=?x?q?y?=\"", false},
      {"multipart/mixed; boundary*=us-ascii''%3D%3Fus-ascii%3Fq%3FB%3F%3D", false},
      {"multipart/mixed (=?us-ascii?q?x?=); boundary=\"B\"", true},
      {"multipart/mixed; name=\"=?utf-8?q?x?=\"; boundary=B", true},
      // A multipart under an encoding that readers decode: some decode it
      // whole, some take it apart.
      {"multipart/mixed; boundary=B\nContent-Transfer-Encoding: base64", false},
      {"multipart/mixed; boundary=B\nContent-Transfer-Encoding: quoted-printable", false},
      {"multipart/mixed; boundary=B\nContent-Transfer-Encoding: 7bit\nContent-Transfer-Encoding: base64", false},
      // Two types, one of them a multipart.
      {"multipart/mixed; boundary=B\nContent-Type: text/plain", false},
  };
  for (const Case& c : cases) {
    const RecordingParser r =
        ParseText("Content-Type: " + c.header + "\n\n--B\nContent-Type: text/plain\n\nx\n--B--\n");
    std::vector<std::pair<int, bool>> kinds;
    for (const RecordedPart& part : r.parts) kinds.emplace_back(part.kind, part.malformed);
    const std::vector<std::pair<int, bool>> taken_apart = {{0, false}, {2, false}, {3, false}};
    const std::vector<std::pair<int, bool>> malformed = {{kMimeSinglePart, true}};
    EXPECT_EQ(kinds, c.sure ? taken_apart : malformed) << c.header;
    // A boundary reaches the rebuilt header only when it is sure.
    EXPECT_EQ(r.boundary, c.sure ? "B" : "") << c.header;
  }
  // A multipart inside: the same, and the parts around it are still read.
  const RecordingParser r = ParseText(
      "Content-Type: multipart/mixed; boundary=o\n\n"
      "--o\nContent-Type: multipart/mixed; boundary=\"i\"(c)\n\n--i\n\nx\n--i--\n"
      "--o\n\ny\n--o--\n");
  std::vector<std::pair<int, bool>> kinds;
  for (const RecordedPart& part : r.parts) kinds.emplace_back(part.kind, part.malformed);
  EXPECT_EQ(kinds, (std::vector<std::pair<int, bool>>{{0, false}, {1, true}, {2, false}, {3, false}}));
}

// A quoted boundary with printable characters outside RFC 2046's set, as
// MTAs write them ("==_1233467@mx.example.be==_"): every reader takes it as
// written, and so does the parser. Unquoted, such a character ends a token
// for some readers: no reading is sure.
TEST(MimeParserReaders, QuotedBoundaryWithOtherPrintableCharacters) {
  for (const char c : std::string_view("!#$%&*;<>@[]^`{|}~")) {
    const std::string boundary = std::string("==_12") + c + "34@mx.example.be==_";
    const RecordingParser r = ParseText("Content-Type: multipart/report; boundary=\"" + boundary + "\"\n\n--" +
                                        boundary + "\nContent-Type: text/plain\n\nx\n--" + boundary + "--\n");
    std::vector<std::pair<int, bool>> kinds;
    for (const RecordedPart& part : r.parts) kinds.emplace_back(part.kind, part.malformed);
    EXPECT_EQ(kinds, (std::vector<std::pair<int, bool>>{{0, false}, {2, false}, {3, false}})) << c;
    EXPECT_EQ(r.boundary, boundary);
    ASSERT_EQ(r.parts.size(), 3u);
    EXPECT_EQ(r.parts[1].body, "x\r\n");
  }
  for (const char* header : {"multipart/mixed; boundary=a@b", "multipart/mixed; boundary=\"a\x7f\"",
                             "multipart/mixed; boundary=\"a\xe9\""}) {
    const RecordingParser r = ParseText(std::string("Content-Type: ") + header + "\n\n--a@b\n\nx\n--a@b--\n");
    ASSERT_EQ(r.parts.size(), 1u) << header;
    EXPECT_EQ(r.parts[0].reason, mime_malformed::kUnreadableBoundary) << header;
  }
}

// A delivery report under base64 or quoted-printable, as MTAs send one: a
// part of its own, left whole with its encoding for the analyzer to decode.
TEST(MimeParserReaders, EncodedDeliveryReportIsOnePart) {
  for (const char* encoding : {"base64", "Quoted-Printable"}) {
    const RecordingParser r = ParseText(std::string("Content-Type: multipart/report; boundary=o\n\n--o\n"
                                                    "Content-Type: message/delivery-status\n"
                                                    "Content-Transfer-Encoding: ") +
                                        encoding + "\n\nUmVwb3J0aW5nLU1UQTogZG5zOyB4DQo=\n--o--\n");
    ASSERT_EQ(r.parts.size(), 3u) << encoding;
    EXPECT_FALSE(r.parts[1].malformed) << encoding;
    EXPECT_EQ(r.parts[1].First("encoding"), encoding);
    EXPECT_EQ(r.parts[1].body, "UmVwb3J0aW5nLU1UQTogZG5zOyB4DQo=\r\n");
  }
}

// A forwarded message under base64 or quoted-printable: readers decode it
// and show the message. The parser leaves it whole, with its encoding, for
// the analyzer to decode and take apart; under an encoding readers do not
// decode it is malformed.
TEST(MimeParserReaders, EncodedForwardedMessageIsOnePart) {
  for (const char* encoding : {"base64", "quoted-printable", "Base64"}) {
    const RecordingParser r = ParseText(std::string("Content-Type: multipart/mixed; boundary=o\n\n--o\n"
                                                    "Content-Type: message/rfc822\nContent-Transfer-Encoding: ") +
                                        encoding + "\n\nU3ViamVjdDogeA0KDQp4DQo=\n--o--\n");
    ASSERT_EQ(r.parts.size(), 3u) << encoding;
    EXPECT_EQ(r.parts[1].kind, kMimeLastPart) << encoding;
    EXPECT_FALSE(r.parts[1].malformed) << encoding;
    EXPECT_EQ(r.parts[1].First("encoding"), encoding);
    EXPECT_EQ(r.parts[1].body, "U3ViamVjdDogeA0KDQp4DQo=\r\n");
    EXPECT_TRUE(IsEncodedForwardedMessage(r.parts[1].parameters)) << encoding;
    EXPECT_EQ(std::count(r.events.begin(), r.events.end(), "EndNested"), 0);
  }
  EXPECT_FALSE(IsEncodedForwardedMessage({{"mime_type", "message/rfc822"}, {"encoding", "7bit"}}));
  // A delivery report so encoded is decoded too, as the mail module reads it.
  EXPECT_TRUE(IsEncodedForwardedMessage({{"mime_type", "message/delivery-status"}, {"encoding", "base64"}}));
  EXPECT_FALSE(IsEncodedForwardedMessage({{"mime_type", "text/plain"}, {"encoding", "base64"}}));
  const RecordingParser r = ParseText("Content-Type: message/rfc822\nContent-Transfer-Encoding: x-uuencode\n\nx\n");
  ASSERT_EQ(r.parts.size(), 1u);
  EXPECT_TRUE(r.parts[0].malformed);
  EXPECT_EQ(r.parts[0].reason, mime_malformed::kEncodedMessage);
}

// Header field syntax as RFC 5322 has it, in a part header and in the header
// of a forwarded message: any printable name but the colon, blanks (the
// obsolete form) before the colon. A field so written is read, and the
// header goes on behind it; a line that cannot be a field ends the header.
// Python's email package ends the header at a field in the obsolete form
// and reads the rest as body with the fields in front of it: the parser
// names that reading (its header: those fields, an empty line, the lines
// from that field on), and no part is malformed for it.
TEST(MimeParserReaders, FieldSyntax) {
  using Other = RecordedPart::OtherReading;
  struct Case {
    const char* header;
    const char* encoding;       // of the part, as read
    const char* body;           // the part's body
    std::vector<Other> others;  // what other readers read
    bool others_known = true;   // ... where the case is about them
  };
  const std::string body = "QUJD\r\n";
  const Case cases[] = {
      {"Content-Transfer-Encoding : base64\n",
       "base64",
       "QUJD\r\n",
       {{"\r\nContent-Transfer-Encoding : base64\n", body}}},
      {"Content-Transfer-Encoding\t \t: base64\n",
       "base64",
       "QUJD\r\n",
       {{"\r\nContent-Transfer-Encoding\t \t: base64\n", body}}},
      {"Subject : x\nContent-Transfer-Encoding: base64\n",
       "base64",
       "QUJD\r\n",
       {{"\r\nSubject : x\nContent-Transfer-Encoding: base64\n", body}}},
      {"Subject : x\n", "", "QUJD\r\n", {{"\r\nSubject : x\n", body}}},
      {"Content-Type: text/plain\nSubject : x\n",
       "",
       "QUJD\r\n",
       {{"Content-Type: text/plain\n\r\nSubject : x\n", body}}},
      {"Content-Transfer-Encoding: base64\nSubject : x\n",
       "base64",
       "QUJD\r\n",
       {{"Content-Transfer-Encoding: base64\n\r\nSubject : x\n", body}}},
      {"Content-Transfer-Encoding : base64\n (folded)\nX: 1\n",
       "base64",
       "QUJD\r\n",
       {{"\r\nContent-Transfer-Encoding : base64\n (folded)\nX: 1\n", body}}},
      {"1X-Score: 5\nContent-Transfer-Encoding: base64\n", "base64", "QUJD\r\n", {}},
      {"X-{}~!: 5\nContent-Transfer-Encoding: base64\n", "base64", "QUJD\r\n", {}},
      // Blanks inside a name: no field, the body starts.
      {"Content Transfer-Encoding: base64\n", "", "Content Transfer-Encoding: base64\r\n\r\nQUJD\r\n", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    RecordingParser r =
        ParseText(std::string("Content-Type: multipart/mixed; boundary=b\n\n--b\n") + c.header + "\nQUJD\n--b--\n");
    ASSERT_EQ(r.parts.size(), 3u);
    EXPECT_EQ(r.parts[1].First("encoding"), c.encoding);
    EXPECT_EQ(r.parts[1].body, c.body);
    if (c.others_known) {
      EXPECT_EQ(r.parts[1].others, c.others);
    }
    for (const RecordedPart& part : r.parts) EXPECT_FALSE(part.malformed);
    // The same header in an attached message.
    r = ParseText(std::string("Content-Type: multipart/mixed; boundary=b\n\n--b\n"
                              "Content-Type: message/rfc822\n\n") +
                  c.header + "\nQUJD\n--b--\n");
    ASSERT_EQ(r.parts.size(), 4u);
    EXPECT_EQ(r.parts[2].First("encoding"), c.encoding);
    EXPECT_EQ(r.parts[2].body, c.body);
    if (c.others_known) {
      EXPECT_EQ(r.parts[2].others, c.others);
    }
    for (const RecordedPart& part : r.parts) EXPECT_FALSE(part.malformed);
  }
  // A message header in the obsolete form names its multipart, taken apart;
  // Python's reading of it as a text is named on the text before its first
  // part. Fields in front that would take it apart otherwise leave no
  // reading beside its parts: that text is malformed.
  const struct {
    const char* header;
    std::vector<Other> others;
    const char* reason;
  } messages[] = {
      {"Subject : x\nContent-Type : multipart/mixed; boundary=b\n",
       {{"\r\nSubject : x\nContent-Type : multipart/mixed; boundary=b\n", ""}},
       ""},
      {"Content-Type: multipart/mixed; boundary=b\nSubject : x\n", {}, ""},
      {"Content-Transfer-Encoding: base64\nSubject : x\nContent-Type: multipart/mixed; boundary=b\n",
       {},
       mime_malformed::kEncodedMultipart},
  };
  for (const auto& m : messages) {
    SCOPED_TRACE(m.header);
    const RecordingParser r = ParseText(std::string(m.header) + "\n--b\n\nx\n--b--\n");
    ASSERT_FALSE(r.parts.empty());
    EXPECT_EQ(r.parts[0].others, m.others);
    EXPECT_EQ(r.parts[0].reason, m.reason);
  }
  // The mbox line a message exported from a mail store begins with.
  const RecordingParser mbox = ParseText(
      "From sender@example.org Mon Dec 14 10:00:00 2026\nSubject: x\n"
      "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n--b--\n");
  EXPECT_EQ(mbox.boundary, "b");
  ASSERT_EQ(mbox.parts.size(), 3u);
  EXPECT_FALSE(mbox.parts[0].malformed);
  EXPECT_FALSE(mbox.parts[1].malformed);
}

TEST(MimeHeaderValue, FieldNames) {
  struct Case {
    const char* line;
    size_t colon;
    const char* name;
  };
  constexpr size_t kNone = std::string_view::npos;
  const Case cases[] = {
      {"Subject: x", 7, "Subject"},
      {"Subject : x", 8, "Subject"},
      {"Subject\t\t: x", 9, "Subject"},
      {"1X-Score:5", 8, "1X-Score"},
      {"!~: x", 2, "!~"},
      {"a:b: c", 1, "a"},
      {": x", kNone, ""},
      {" Subject: x", kNone, ""},
      {"Sub ject: x", kNone, ""},
      {"Subject\r: x", kNone, ""},
      {"Subj\x80"
       "ct: x",
       kNone, ""},
      {"Subject", kNone, ""},
      {"Subject  ", kNone, ""},
      {"", kNone, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HeaderFieldColon(c.line), c.colon) << c.line;
    EXPECT_EQ(HeaderFieldName(c.line), c.name) << c.line;
  }
}

// Two Content-Type or Content-Transfer-Encoding fields that readers taking
// the first and readers taking the last would read differently: the part
// is malformed, in either order, with the reason why.
TEST(MimeParserReaders, TwoFieldsReadersCouldReadDifferently) {
  struct Case {
    const char* fields;
    const char* reason;  // nullptr: readers agree
  };
  const Case cases[] = {
      {"Content-Type: text/plain\nContent-Type: multipart/mixed; boundary=i\n", mime_malformed::kTwoContentTypes},
      {"Content-Type: multipart/mixed; boundary=i\nContent-Type: text/plain\n", mime_malformed::kTwoContentTypes},
      {"Content-Type: text/plain\nContent-Type: application/octet-stream\n", mime_malformed::kTwoContentTypes},
      {"Content-Type: text/plain\nContent-Type:\n", mime_malformed::kTwoContentTypes},
      {"Content-Type: text/plain\nContent-Type : message/rfc822\n", mime_malformed::kTwoContentTypes},
      {"Content-Transfer-Encoding: 7bit\nContent-Transfer-Encoding: base64\n", mime_malformed::kTwoEncodings},
      {"Content-Transfer-Encoding: base64\nContent-Transfer-Encoding: 7bit\n", mime_malformed::kTwoEncodings},
      {"Content-Transfer-Encoding: base64\nContent-Transfer-Encoding: quoted-printable\n",
       mime_malformed::kTwoEncodings},
      // The same reading twice.
      {"Content-Type: text/plain; charset=a\nContent-Type: TEXT/Plain (c); charset=b\n", nullptr},
      {"Content-Transfer-Encoding: 7bit\nContent-Transfer-Encoding: 8bit\n", nullptr},
      {"Content-Transfer-Encoding: base64\nContent-Transfer-Encoding: BASE64\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    const RecordingParser r =
        ParseText(std::string("Content-Type: multipart/mixed; boundary=b\n\n--b\n") + c.fields + "\nx\n--b--\n");
    ASSERT_EQ(r.parts.size(), 3u);
    EXPECT_EQ(r.parts[1].malformed, c.reason != nullptr);
    EXPECT_EQ(r.parts[1].reason, c.reason != nullptr ? c.reason : "");
    // The message's own header, too.
    const RecordingParser top = ParseText(std::string(c.fields) + "\n--i\n\nx\n--i--\n");
    ASSERT_FALSE(top.parts.empty());
    EXPECT_EQ(top.parts[0].malformed, c.reason != nullptr);
  }
}

// RFC 2047 allows no encoded word in a type or a transfer encoding; Python's
// email package (its default policy) decodes one there, other readers keep
// the text: a part whose type or encoding holds one is malformed. Encoded
// words in a file name or a comment are what senders write.
TEST(MimeParserReaders, EncodedWordsInContentFields) {
  struct Case {
    const char* fields;
    bool malformed;
  };
  const Case cases[] = {
      {"Content-Type: =?us-ascii?q?multipart/mixed?=; boundary=i\n", true},
      {"Content-Type: multipart/=?us-ascii?q?mixed?=; boundary=i\n", true},
      {"Content-Type: =?us-ascii?q?multipart/mixed;_boundary=3Di?=\n", true},
      {"Content-Type: =?us-ascii?q?multi?= =?us-ascii?q?part/mixed?=; boundary=i\n", true},
      {"Content-Type: =?us-ascii?q?message/rfc822?=\n", true},
      {"Content-Type: \"=?us-ascii?q?multipart/mixed?=\"; boundary=i\n", true},
      {"Content-Type: multipart/mixed =?utf-8?q?;_boundary=3Di?=\n", true},
      {"Content-Transfer-Encoding: =?us-ascii?q?base64?=\n", true},
      {"Content-Transfer-Encoding: =?us-ascii?b?YmFzZTY0?=\n", true},
      {"Content-Transfer-Encoding: =?us-ascii?q?base?= =?us-ascii?q?64?=\n", true},
      {"Content-Transfer-Encoding: b=?us-ascii?q?ase64?=\n", true},
      {"Content-Transfer-Encoding: (=?us-ascii?b?YmFzZTY0?=) base64\n", true},
      {"Content-Type: text/plain; name=\"=?utf-8?q?x?=\"\n", false},
      {"Content-Type: application/octet-stream; name==?utf-8?b?eA==?=\n", false},
      {"Content-Type: text/plain (=?utf-8?q?x?=)\n", false},
      {"Content-Type: text/plain; charset=\"a=?\"\n", false},
      {"Content-Disposition: attachment; filename=\"=?utf-8?q?x?=\"\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    const RecordingParser r =
        ParseText(std::string("Content-Type: multipart/mixed; boundary=b\n\n--b\n") + c.fields + "\nx\n--b--\n");
    ASSERT_GE(r.parts.size(), 3u);
    EXPECT_EQ(r.parts[1].malformed, c.malformed);
    EXPECT_EQ(r.parts[1].reason, c.malformed ? mime_malformed::kEncodedWordInField : "");
    const RecordingParser top = ParseText(std::string(c.fields) + "\n--i\n\nx\n--i--\n");
    ASSERT_FALSE(top.parts.empty());
    EXPECT_EQ(top.parts[0].malformed, c.malformed);
  }
}

// The reasons of the other malformed parts.
TEST(MimeParserMalformed, EveryMalformedPartSaysWhy) {
  struct Case {
    const char* message;
    const char* reason;
  };
  const Case cases[] = {
      {"Content-Type: multipart/mixed; boundary=out\n\n--out\nContent-Type: multipart/mixed; boundary=in\n\n--in\n\n"
       "x\n--out-x\n\ny\n--in\n\nz\n--in--\n--out--\n",
       mime_malformed::kDelimiterOfAnother},
      {"Content-Type: multipart/mixed; boundary=b\nContent-Transfer-Encoding: base64\n\nx\n",
       mime_malformed::kEncodedMultipart},
      {"Content-Type: multipart/mixed\n\nx\n", mime_malformed::kNoBoundary},
      {"Content-Type: multipart/mixed; boundary=\"B\"x\n\nx\n", mime_malformed::kUnreadableBoundary},
      {"Content-Type: message/delivery-status\nContent-Transfer-Encoding: x-uuencode\n\nx\n",
       mime_malformed::kEncodedReport},
      {"Content-Type: message/delivery-status\n\nStatus: 5.0.0\nContent-Type: text/plain\n",
       mime_malformed::kReportContentField},
      {"Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Transfer-Encoding: base64\nFrom x\n\nx\n--b--\n",
       mime_malformed::kFromLineEndsHeader},
  };
  for (const Case& c : cases) {
    const RecordingParser r = ParseText(c.message);
    const auto malformed =
        std::find_if(r.parts.begin(), r.parts.end(), [](const RecordedPart& part) { return part.malformed; });
    ASSERT_NE(malformed, r.parts.end()) << c.message;
    EXPECT_EQ(malformed->reason, c.reason) << c.message;
    for (const RecordedPart& part : r.parts) EXPECT_EQ(part.reason.empty(), !part.malformed) << c.message;
  }
  std::string deep;
  for (int level = 10; level < 80; ++level) {
    deep += "Content-Type: multipart/mixed; boundary=\"l" + std::to_string(level) + "\"\n\n--l" +
            std::to_string(level) + "\n";
  }
  EXPECT_EQ(ParseText(deep + "\nx\n").parts.back().reason, mime_malformed::kTooDeep);
}

// A multipart of n empty parts: with its preamble and its epilogue, the
// parser ends n + 2 parts.
std::string EmptyParts(size_t n) {
  std::string text = "Content-Type: multipart/mixed; boundary=b\n\n";
  for (size_t i = 0; i < n; ++i) text += "--b\n\n";
  return text + "--b--\n";
}

// A message may have kMaxMimeParts parts: one more, and what follows the
// last of them is one malformed part that says why.
TEST(MimeParserMalformed, PartsBeyondTheLimitAreOneMalformedPart) {
  const struct {
    size_t parts;  // ended by the parser, preamble and epilogue among them
    size_t recorded;
    bool malformed;
  } cases[] = {
      {kMaxMimeParts, kMaxMimeParts, false},
      {kMaxMimeParts + 1, kMaxMimeParts + 1, true},
      {kMaxMimeParts + 500, kMaxMimeParts + 1, true},
  };
  for (const auto& c : cases) {
    const RecordingParser r = ParseText(EmptyParts(c.parts - 2));
    ASSERT_EQ(r.parts.size(), c.recorded) << c.parts;
    EXPECT_EQ(std::count_if(r.parts.begin(), r.parts.end(), [](const RecordedPart& p) { return p.malformed; }),
              c.malformed ? 1 : 0)
        << c.parts;
    EXPECT_EQ(r.parts.back().reason, c.malformed ? mime_malformed::kTooManyParts : "") << c.parts;
  }
}

// The rest of a message beyond its budget is one part that holds every
// byte left, headers and boundaries included, whatever it stood in; one
// budget spans several parses.
TEST(MimeParserMalformed, TheRestBeyondTheBudgetIsOneBody) {
  const std::string nested =
      "Content-Type: multipart/mixed; boundary=b\n\npre\n--b\nContent-Type: multipart/mixed; boundary=c\n\n"
      "--c\n\none\n--c\nContent-Type: text/plain\n\ntwo\n--c--\n--b--\n";
  const std::string uuencoded = "Subject: u\n\ntext\nbegin 644 a.bin\n#86)C\nend\ntext\nbegin 644 b.bin\n#86)C\nend\n";
  const struct {
    const char* what;
    std::string message;
    size_t budget;
    std::string rest;  // the body of the last part, line ends as LF
    int kind;
  } cases[] = {
      // The parts that end first: the preamble, the nested head, "one".
      {"a part header begun", nested, 3, "Content-Type: text/plain\n\ntwo\n--c--\n--b--\n", kMimePart},
      {"an empty part header", nested, 2, "\none\n--c\nContent-Type: text/plain\n\ntwo\n--c--\n--b--\n", kMimePart},
      {"inside a uuencoded block", uuencoded, 1, "begin 644 a.bin\n#86)C\nend\ntext\nbegin 644 b.bin\n#86)C\nend\n",
       kMimeUuencoded},
      {"a spent budget", nested, 0, nested, kMimeSinglePart},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingParser r;
    std::istringstream input(c.message);
    MimePartBudget budget{c.budget};
    ParseMimeMessage(r, input, budget);
    ASSERT_EQ(r.parts.size(), c.budget + 1);
    std::string rest;
    for (const char ch : c.rest) rest += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    EXPECT_EQ(r.parts.back().body, rest);
    EXPECT_EQ(r.parts.back().kind, c.kind);
    EXPECT_EQ(r.parts.back().reason, mime_malformed::kTooManyParts);
    EXPECT_EQ(std::count(r.events.begin(), r.events.end(), "EndNested"), 0);
    EXPECT_EQ(budget.left, 0u);
  }
}

// A comment behind a boundary: a reader that takes the comment for part of
// the boundary finds its delimiter lines where the others find lines that
// begin with the boundary and have more behind it: its parts are another
// reading of the part that holds such a line.
TEST(MimeParserReaders, CommentBehindBoundary) {
  using Other = RecordedPart::OtherReading;
  const RecordingParser r =
      ParseText("Content-Type: multipart/mixed; boundary=B (a comment)\n\n--B\n\nx\n--B (a comment)\n\ny\n--B--\n");
  std::vector<std::pair<int, bool>> kinds;
  for (const RecordedPart& part : r.parts) kinds.emplace_back(part.kind, part.malformed);
  EXPECT_EQ(kinds, (std::vector<std::pair<int, bool>>{{0, false}, {2, false}, {3, false}}));
  EXPECT_EQ(r.parts[1].others, (std::vector<Other>{{{}, "x\r\n", true}, {{}, "\r\ny\r\n"}}));
}

// A part header as readers take it apart: only a field whose whole name is
// Content-Transfer-Encoding counts, an mbox "From " line or a continuation
// that continues nothing is dropped, and the field after it is read.
TEST(MimeParserReaders, HeaderLinesThatAreNoFields) {
  struct Case {
    const char* header;
    const char* encoding;
    bool malformed;
  };
  const Case cases[] = {
      {"Content-Type: application/octet-stream\nFrom x\nContent-Transfer-Encoding: base64\n", "base64", false},
      {" x\nContent-Transfer-Encoding: base64\nContent-Type: application/octet-stream\n", "base64", false},
      {"From x\n y\nContent-Transfer-Encoding: base64\n", "base64", false},
      {"Content-Transfer-EncodingX: base64\n", "", false},
      {"Content-Transfer-Encoding(c): base64\n", "", false},
      {"Content-Transfer-Encoding: base64 (c)\n", "base64", false},
      // Some readers take a "From " line that ends a header for the first
      // line of the body, others drop it: the body is not sure.
      {"Content-Transfer-Encoding: base64\nFrom x\n", "base64", true},
  };
  for (const Case& c : cases) {
    const RecordingParser r =
        ParseText(std::string("Content-Type: multipart/mixed; boundary=b\n\n--b\n") + c.header + "\nQUJD\n--b--\n");
    ASSERT_EQ(r.parts.size(), 3u) << c.header;
    EXPECT_EQ(r.parts[1].First("encoding"), c.encoding) << c.header;
    EXPECT_EQ(r.parts[1].malformed, c.malformed) << c.header;
  }
  // A forwarded message may begin with its mbox "From " line.
  const RecordingParser r = ParseText(
      "Content-Type: message/rfc822\n\nFrom a@b Mon Dec 14 10:00:00 2026\n"
      "Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\nQUJD\n");
  ASSERT_EQ(r.parts.size(), 2u);
  EXPECT_FALSE(r.parts[1].malformed);
  EXPECT_EQ(r.parts[1].First("encoding"), "base64");
}

// The parts of a digest are messages unless they name a type; a part that
// names one keeps it.
TEST(MimeParserReaders, DigestPartsAreMessages) {
  const RecordingParser r = ParseText(
      "Content-Type: multipart/digest; boundary=d\n\n"
      "--d\n\n"
      "Content-Type: multipart/mixed; boundary=c\n\n--c\n"
      "Content-Transfer-Encoding: base64\n\nQUJD\n--c--\n"
      "--d\nContent-Type: text/plain\n\nplain\n"
      "--d--\n");
  std::vector<std::pair<std::string, int>> parts;
  for (const RecordedPart& part : r.parts) parts.emplace_back(part.First("mime_type"), part.kind);
  const std::vector<std::pair<std::string, int>> expected = {{"multipart/digest", kMimePreamble},
                                                             {"message/rfc822", kMimeNestedHead},
                                                             {"multipart/mixed", kMimeNestedHead},
                                                             {"", kMimeLastPart},
                                                             {"", kMimeEpilogue},
                                                             {"text/plain", kMimeLastPart},
                                                             {"", kMimeEpilogue}};
  EXPECT_EQ(parts, expected);
  EXPECT_EQ(r.parts[3].First("encoding"), "base64");
}

// Readers take each block of a delivery report for a header of its own: a
// block that names a type or a transfer encoding may hold what they decode.
TEST(MimeParserReaders, DeliveryReportBlocks) {
  const char* report = "Content-Type: message/delivery-status\n\n";
  EXPECT_FALSE(
      ParseText(std::string(report) + "Reporting-MTA: dns; a\n\nStatus: 5.0.0\nAction: failed\n").parts[0].malformed);
  // A report under an encoding readers decode is decoded (by the analyzer);
  // some read it as it stands, so its lines as they stand count too.
  const std::string encoded = "Content-Type: message/delivery-status\nContent-Transfer-Encoding: ";
  EXPECT_FALSE(ParseText(encoded + "base64\n\nU3RhdHVz\n").parts[0].malformed);
  for (const std::string& text : {std::string(report) + ":x\nContent-Transfer-Encoding: base64\nQUJD\n",
                                  std::string(report) + "Status: 5.0.0\ncontent-type: text/plain\n",
                                  encoded + "quoted-printable\n\nStatus: 5.0.0\ncontent-type: text/plain\n"}) {
    const RecordingParser r = ParseText(text);
    ASSERT_EQ(r.parts.size(), 1u) << text;
    EXPECT_TRUE(r.parts[0].malformed) << text;
  }
}

TEST(MimeParserEvents, CommentBeforeParameterAndTwoContentTypes) {
  const RecordingParser r = ParseText(
      "Content-Type: text/html (a (nested) comment) ; charset=utf-8\n"
      "Content-type: text/plain\n"
      "\n"
      "x\n");
  ASSERT_EQ(r.parts.size(), 1u);
  EXPECT_EQ(r.parts[0].All("mime_type"), (std::vector<std::string>{"text/html", "text/plain"}));
  EXPECT_EQ(r.parts[0].First("charset"), "utf-8");
  // Readers taking the first and readers taking the last differ.
  EXPECT_TRUE(r.parts[0].malformed);
}

// Malformed structure: the Part's documented results.
TEST(MimeParserMalformed, BoundaryLinesAndMissingEnds) {
  struct Case {
    const char* name;
    const char* message;
    std::vector<std::pair<int, bool>> kinds;  // kind and malformed flag of each part
  };
  const Case cases[] = {
      {"no closing boundary",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\n\none\n--b\n\ntwo\n",
       {{0, false}, {1, false}, {1, false}}},
      {"boundary never seen", "Content-Type: multipart/mixed; boundary=b\n\ntext\n", {{0, false}}},
      // Parts without a body, or without a header either (RFC 2046 allows
      // them): readers agree there is nothing in them.
      {"boundary right after boundary",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\n--b\n\nx\n--b--\n",
       {{0, false}, {1, false}, {2, false}, {3, false}}},
      {"closing boundary right after a header",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nX-A: 1\n--b--\nepi\n",
       {{0, false}, {2, false}, {3, false}}},
      {"empty part with its empty line",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\n\n--b--\n",
       {{0, false}, {2, false}, {3, false}}},
      // A delimiter with text behind it is text, as Python's email package
      // reads it (other readers' reading of it is another reading).
      {"closing prefix with trailing text",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n--b--tail\n",
       {{0, false}, {1, false}}},
      {"boundary prefix of a longer line",
       "Content-Type: multipart/mixed; boundary=b\n\n--bc\n\nx\n--b--\n",
       {{0, false}, {3, false}}},
      {"epilogue then another part",
       "Content-Type: multipart/mixed; boundary=b\n\n--b--\n--b\n\nx\n",
       {{0, false}, {3, false}, {1, false}}},
  };
  for (const Case& c : cases) {
    const RecordingParser r = ParseText(c.message);
    std::vector<std::pair<int, bool>> kinds;
    for (const RecordedPart& part : r.parts) kinds.emplace_back(part.kind, part.malformed);
    EXPECT_EQ(kinds, c.kinds) << c.name;
    EXPECT_EQ(r.events.back(), "FinishMessage") << c.name;
  }
}

TEST(MimeParserMalformed, HeaderWithoutEmptyLineGivesHeaderEventsOnly) {
  const RecordingParser r = ParseText("Subject: x\nContent-Type: text/plain");
  const Events expected = {"BeginMessage", "HeaderLine:Subject: x\n", "HeaderLine:Content-Type: text/plain",
                           "FinishMessage"};
  EXPECT_EQ(r.events, expected);
  EXPECT_EQ(ParseText("").events, (Events{"BeginMessage", "HeaderLine:", "FinishMessage"}));
}

TEST(MimeParserMalformed, LastLineWithoutLineEndEndsThePart) {
  const RecordingParser r = ParseText("Subject: x\n\nbody\nlast  ");
  EXPECT_EQ(r.events[r.events.size() - 2], "EndMessage:last|5");
  EXPECT_EQ(r.parts[0].body, "body\r\n");
}

// A part header right before a boundary is the header of a part without a
// body (an empty attachment), as readers take it: its fields are its own.
TEST(MimeParserReaders, HeaderRightBeforeABoundaryIsAnEmptyPart) {
  const RecordingParser r = ParseText(
      "Content-Type: multipart/mixed; boundary=b\n\n"
      "--b\n"
      "Content-Type: image/gif; name=a.gif\n"
      "--b\n"
      "Content-Transfer-Encoding: base64\n"
      "\n"
      "R0lG\n"
      "--b--\n");
  ASSERT_EQ(r.parts.size(), 4u);
  EXPECT_FALSE(r.parts[1].malformed);
  EXPECT_EQ(r.parts[1].First("mime_type"), "image/gif");
  EXPECT_EQ(r.parts[1].First("name"), "a.gif");
  EXPECT_EQ(r.parts[1].body, "");
  EXPECT_EQ(r.parts[2].First("mime_type"), "");
  EXPECT_EQ(r.parts[2].First("encoding"), "base64");
  // The boundary line is reported once, as the line that ended the part.
  EXPECT_EQ(std::count(r.events.begin(), r.events.end(), "HeaderLine:--b\n"), 0);
}

// A line that no reader takes for a header line (no field name before a
// colon, no blank or TAB first) ends the header where it stands, as if the
// empty line had come before it: readers decode what follows as the body.
TEST(MimeParserMalformed, LineThatIsNoHeaderLineStartsTheBody) {
  RecordingParser r = ParseText("Junk\nContent-Type: text/html\n\nx\n");
  ASSERT_EQ(r.parts.size(), 1u);
  EXPECT_EQ(r.parts[0].First("mime_type"), "");
  EXPECT_EQ(r.parts[0].body, "Junk\r\nContent-Type: text/html\r\n\r\nx\r\n");
  r = ParseText(
      "Content-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: text/plain\nJunk\n\nx\n"
      "--b\nContent-Disposition: attachment; filename=z.exe\n\ny\n--b--\n");
  ASSERT_EQ(r.parts.size(), 4u);
  EXPECT_EQ(r.parts[1].First("mime_type"), "text/plain");
  EXPECT_EQ(r.parts[1].body, "Junk\r\n\r\nx\r\n");
  EXPECT_EQ(r.parts[2].First("name"), "z.exe");
  // A base64 body right below its header, with no empty line between.
  for (const char* line : {"QUJD", "\x01QUJD", "Content-Type text/html QUJD"}) {
    r = ParseText(std::string("Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n") + line +
                  "\n");
    ASSERT_EQ(r.parts.size(), 1u) << line;
    EXPECT_EQ(r.events[3], "BeginBody:encoding=base64;mime_type=application/octet-stream;") << line;
    EXPECT_NE(DecodeOrRaw("base64", r.parts[0].body).find("ABC"), std::string::npos) << line;
  }
  // Thousands of continuation lines are one field.
  std::string folded;
  for (int i = 0; i < 20000; ++i) folded += " j\n";
  r = ParseText("X-Long: x\n" + folded + "Content-Type: text/html\n\nx\n");
  ASSERT_EQ(r.parts.size(), 1u);
  EXPECT_EQ(r.parts[0].First("mime_type"), "text/html");
}

// Readers that strip bytes glued in front of a field name (MIME-tools a
// byte order mark, Jakarta Mail ^A, reformime NUL) or find a field name and
// colon anywhere in a header (ripmime: inside another field's value, a
// parameter, a file name, a line cut short) read the part with the content
// fields they find so, where those read it otherwise: the parser names that
// header. A part taken apart cannot be read so beside its own parts: it is
// malformed. Fields that change nothing (a DKIM list of names, the part's
// own encoding again) make no reading.
TEST(MimeParserReaders, ContentFieldsFoundInsideLines) {
  using Other = RecordedPart::OtherReading;
  const std::string base64 = "Content-Transfer-Encoding: base64\n";
  const std::string inner = "Content-Type: multipart/mixed; boundary=IN\n";
  const std::string inner_body = "--IN\n\nQUJD\n--IN--\n";
  const struct {
    const char* name;
    std::string header;  // the part's, up to its empty line
    std::string body;
    const char* reason;
    std::vector<Other> others;
  } cases[] = {
      {"a byte order mark glued", "\xef\xbb\xbf" + base64, "QUJD\n", nullptr, {{base64, "QUJD\r\n"}}},
      {"NUL glued", std::string(1, '\0') + base64, "QUJD\n", nullptr, {{base64, "QUJD\r\n"}}},
      {"^A glued", "\x01" + base64, "QUJD\n", nullptr, {{base64, "QUJD\r\n"}}},
      {"0xFF glued", "\xff" + base64, "QUJD\n", nullptr, {{base64, "QUJD\r\n"}}},
      {"NBSP glued", "\xc2\xa0" + base64, "QUJD\n", nullptr, {{base64, "QUJD\r\n"}}},
      {"a letter glued", "X" + base64, "QUJD\n", nullptr, {{base64, "QUJD\r\n"}}},
      {"in an X- field's value",
       "Content-Type: text/plain\nX-Note: see " + inner,
       inner_body,
       nullptr,
       {{inner, "--IN\r\n\r\nQUJD\r\n--IN--\r\n"}}},
      {"in a file name",
       "Content-Type: text/plain; name=\"" + inner.substr(0, inner.size() - 1) + "\"\n",
       inner_body,
       nullptr,
       {{inner, "--IN\r\n\r\nQUJD\r\n--IN--\r\n"}}},
      {"in a parameter's value, behind the file name",
       "Content-Type: text/plain; name=\"a.txt\"; x-note=\"" + inner.substr(0, inner.size() - 1) + ".txt\"\n",
       inner_body,
       nullptr,
       {{"Content-Type: multipart/mixed; boundary=IN.txt\n", "--IN\r\n\r\nQUJD\r\n--IN--\r\n"}}},
      {"in a continuation",
       "Content-Type: text/plain;\n x=\"a\" " + inner,
       inner_body,
       nullptr,
       {{inner, "--IN\r\n\r\nQUJD\r\n--IN--\r\n"}}},
      {"in a line cut short",
       "Content-Type: text/plain\nX Note " + inner,
       inner_body,
       nullptr,
       {{"Content-Type: text/plain\n", "--IN\r\n\r\nQUJD\r\n--IN--\r\n"}, {inner, "--IN\r\n\r\nQUJD\r\n--IN--\r\n"}}},
      {"a multipart's header",
       "Content-Type: multipart/mixed; boundary=c\nX-Note: " + inner,
       "--c\n\nx\n--c--\n",
       mime_malformed::kContentFieldInside,
       {}},
      {"a DKIM list of names",
       "Content-Type: text/plain\nDKIM-Signature: v=1; h=from:content-type:content-transfer-encoding:subject;\n",
       "QUJD\n",
       nullptr,
       {}},
      {"the own encoding again", base64 + "X-Orig: " + base64, "QUJD\n", nullptr, {}},
  };
  for (const auto& c : cases) {
    const RecordingParser r =
        ParseText("Content-Type: multipart/mixed; boundary=b\n\n--b\n" + c.header + "\n" + c.body + "--b--\n");
    ASSERT_GT(r.parts.size(), 1u) << c.name;
    EXPECT_EQ(r.parts[1].reason, c.reason == nullptr ? "" : c.reason) << c.name;
    EXPECT_EQ(r.parts[1].others, c.others) << c.name;
  }
}

// A part header cut by a line that is no field (or by a delimiter line):
// Python's email package starts the body at that line, mshow and reformime
// read the header on to the empty line (ripmime past delimiter lines too)
// and read the body behind it with the fields they met. The part is read
// both ways: the parser names the other readers' header and where their
// body starts. Only where the part whose body they start holds parts of
// its own, which are taken apart one by one, can that reading not be made.
TEST(MimeParserReaders, HeaderReadOnPastALineThatIsNoField) {
  using Other = RecordedPart::OtherReading;
  struct Case {
    const char* name;
    std::string parts;  // between the first delimiter and the closing one
    size_t part;        // the part that tells (1 is the first behind the preamble)
    const char* reason;
    std::vector<Other> others;
  };
  const std::string octet = "Content-Type: application/octet-stream\n";
  const std::string base64 = "Content-Transfer-Encoding: base64\n";
  const std::string both = octet + base64;
  // Fields of about `size` bytes in all.
  const auto fields = [](size_t size) {
    std::string out;
    while (out.size() < size) out += "X-Note-" + std::to_string(out.size()) + ": some words of a note\n";
    return out;
  };
  const Case cases[] = {
      {"a field behind a text line", octet + "xx\n" + base64 + "\nQUJD\n", 1, nullptr, {{both, "QUJD\r\n"}}},
      {"a field behind dashes", octet + "-----\n" + base64 + "\nQUJD\n", 1, nullptr, {{both, "QUJD\r\n"}}},
      {"a field behind markup", octet + "<html>\n" + base64 + "\nQUJD\n", 1, nullptr, {{both, "QUJD\r\n"}}},
      {"no field behind the text line", both + "xx\n\nQUJD\n", 1, nullptr, {{both, "QUJD\r\n"}}},
      {"another field behind the text line", both + "xx\nX-Note: 1\n\nQUJD\n", 1, nullptr, {{both, "QUJD\r\n"}}},
      {"a field cut by its own continuation",
       "Content-Type: application/pdf;\nname=\"a.pdf\"\n" + base64 + "\nQUJD\n",
       1,
       nullptr,
       {{"Content-Type: application/pdf;\n" + base64, "QUJD\r\n"}}},
      {"the same field read on: either may count",
       octet + "xx\nContent-Type: text/plain\n\nQUJD\n",
       1,
       nullptr,
       {{octet, "QUJD\r\n"}, {"Content-Type: text/plain\n", "QUJD\r\n"}}},
      {"markup with blank lines",
       "Content-Type: text/html\n<html>\n<p>a</p>\n\n<p>b</p>\n",
       1,
       nullptr,
       {{"Content-Type: text/html\n", "<p>b</p>\r\n"}}},
      {"no empty line before the delimiter", octet + "xx\n" + base64, 1, nullptr, {}},
      {"read on past a delimiter",
       octet + "xx\n" + base64 + "--b\nContent-Type: text/plain\n\nQUJD\n",
       2,
       nullptr,
       {{both, "QUJD\r\n"}, {"Content-Type: text/plain\n" + base64, "QUJD\r\n"}}},
      {"a header ended by a delimiter", both + "--b\n\nQUJD\n", 2, nullptr, {{both, "QUJD\r\n"}}},
      {"an empty header at a delimiter", "--b\nContent-Type: text/plain\n\nx\n", 2, nullptr, {}},
      {"a forwarded message cut",
       "Content-Type: message/rfc822\nxx\n\nSubject: inner\n\nQUJD\n",
       2,
       nullptr,
       {{"Content-Type: message/rfc822\n", "Subject: inner\r\n\r\nQUJD\r\n"}}},
      {"read on into a multipart's header",
       octet + "xx\n" + base64 + "--b\nContent-Type: multipart/mixed; boundary=i\n\n--i\n\nQUJD\n--i--\n",
       2,
       mime_malformed::kHeaderReadOn,
       {}},
      {"read on into a multipart's header under no encoding",
       "Content-Type: text/plain\nxx\n--b\nContent-Type: multipart/mixed; boundary=i\n\n--i\n\nQUJD\n--i--\n",
       2,
       nullptr,
       {{"Content-Type: text/plain\n", ""}}},
      {"another multipart read on into a multipart's header",
       "Content-Type: text/plain\nxx\nContent-Type: multipart/mixed; boundary=z\n--b\n"
       "Content-Type: multipart/mixed; boundary=i\n\n--i\n\nQUJD\n--i--\n",
       2,
       mime_malformed::kHeaderReadOn,
       {}},
      {"an ordinary part", both + "\nQUJD\n\n", 1, nullptr, {}},
      // Readers read on however long it is: past what a header may cost no
      // reading is made, and the part is not read for sure.
      {"80 KB of fields read on",
       octet + "xx\n" + fields(80 * 1024) + base64 + "\nQUJD\n",
       1,
       nullptr,
       {{both, "QUJD\r\n"}}},
      {"fields read on past a header's bound",
       octet + "xx\n" + fields(1100 * 1024) + base64 + "\nQUJD\n",
       1,
       mime_malformed::kHeaderTooLong,
       {}},
      {"lines that are no fields cost nothing",
       octet + "xx\n" + std::string(1100 * 1024, 'x') + "\n" + base64 + "\nQUJD\n",
       1,
       nullptr,
       {{both, "QUJD\r\n"}}},
  };
  for (const Case& c : cases) {
    const RecordingParser r = ParseText("Content-Type: multipart/mixed; boundary=b\n\n--b\n" + c.parts + "--b--\n");
    ASSERT_GT(r.parts.size(), c.part) << c.name;
    const RecordedPart& part = r.parts[c.part];
    EXPECT_EQ(part.reason, c.reason == nullptr ? "" : c.reason) << c.name;
    EXPECT_EQ(part.others, c.others) << c.name;
    for (size_t i = 0; i < r.parts.size(); ++i) {
      if (i == c.part) continue;
      EXPECT_FALSE(r.parts[i].malformed || !r.parts[i].others.empty()) << c.name << ", part " << i;
    }
  }
  // In a forwarded message's own header the same.
  const RecordingParser r =
      ParseText("Content-Type: message/rfc822\n\nSubject: inner\n" + octet + "xx\n" + base64 + "\nQUJD\n");
  ASSERT_EQ(r.parts.size(), 2u);
  EXPECT_FALSE(r.parts[1].malformed);
  EXPECT_EQ(r.parts[1].others, (std::vector<Other>{{both, "QUJD\r\n"}}));
  // A message's header read on into its first part's, a multipart's, as
  // mail programs write it without its empty line: those readers take the
  // body for the message's multipart, whose delimiter it does not hold.
  const RecordingParser nested = ParseText(
      "Content-Type: multipart/mixed; boundary=b\nThis is a multi-part message.\n--b\n"
      "Content-Type: multipart/alternative; boundary=c\n\n--c\n\nx\n--c--\n--b--\n");
  for (const RecordedPart& part : nested.parts) EXPECT_FALSE(part.malformed) << part.body;
}

// reformime and ripmime match delimiter lines without letter case, other
// readers by their beginning (a line with text behind the delimiter): where
// a line is a delimiter only so, they end the part before it and read the
// text behind it as a part with its own header. The parser names the
// break; the part is read both ways. A line that closes an outer multipart
// but matches an inner one so leaves the inner one open for them; one that
// opens a part of an outer multipart closes the inner ones for them.
TEST(MimeParserReaders, DelimitersThatMatchOnlyLeniently) {
  using Other = RecordedPart::OtherReading;
  struct Case {
    const char* name;
    const char* message;
    size_t part;  // SIZE_MAX: none has other readings
    std::vector<Other> others;
  };
  const Case cases[] = {
      {"every delimiter in another case",
       "Content-Type: multipart/mixed; boundary=\"BND\"\n\n--bnd\n\nx\n--bnd--\n",
       0,
       {{{}, "", true}, {{}, "\r\nx\r\n"}}},
      {"one delimiter in another case",
       "Content-Type: multipart/mixed; boundary=\"BND\"\n\n--BND\n\nx\n--Bnd\n\ny\n--BND--\n",
       1,
       {{{}, "x\r\n", true}, {{}, "\r\ny\r\n"}}},
      {"a closing delimiter in another case",
       "Content-Type: multipart/mixed; boundary=\"BND\"\n\n--BND\n\nx\n--Bnd--\ny\n--BND--\n",
       1,
       {{{}, "x\r\n", true}}},
      {"an inner delimiter in another case",
       "Content-Type: multipart/mixed; boundary=OUT\n\n--OUT\nContent-Type: multipart/mixed; boundary=in\n\n"
       "--in\n\nx\n--IN\n\ny\n--in--\n--OUT--\n",
       2,
       {{{}, "x\r\n", true}, {{}, "\r\ny\r\n"}}},
      {"an inner multipart left open for them",
       "Content-Type: multipart/mixed; boundary=ABC\n\n--ABC\nContent-Type: multipart/mixed; boundary=ab\n\n"
       "--ab\n\nx\n--ABC\n\ny\n--ab\n\nz\n--ABC--\n",
       3,
       {{{}, "y\r\n", true}, {{}, "\r\nz\r\n"}}},
      {"a closing delimiter with text behind it",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n--b-->\nepilogue\n",
       1,
       {{{}, "x\r\n", true}}},
      {"an opening delimiter with text behind it",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n--b x\n\ny\n--b--\n",
       1,
       {{{}, "x\r\n", true}, {{}, "\r\ny\r\n"}}},
      {"an outer delimiter with text behind it in an inner part",
       "Content-Type: multipart/mixed; boundary=out\n\n--out\nContent-Type: multipart/mixed; boundary=in\n\n"
       "--in\n\nx\n--out-x\n\ny\n--in-x\n--out--\n",
       2,
       {{{}, "x\r\n", true}, {{}, "\r\ny\r\n--in-x\r\n"}}},
      {"delimiters as named", "Content-Type: multipart/mixed; boundary=\"BnD\"\n\n--BnD\n\nx\n--BnD--\n", SIZE_MAX, {}},
      {"a boundary without letters",
       "Content-Type: multipart/mixed; boundary=\"--=_1\"\n\n----=_1\n\nx\n----=_1--\n",
       SIZE_MAX,
       {}},
  };
  for (const Case& c : cases) {
    const RecordingParser r = ParseText(c.message);
    for (size_t i = 0; i < r.parts.size(); ++i) {
      EXPECT_FALSE(r.parts[i].malformed) << c.name << ", part " << i;
      EXPECT_EQ(r.parts[i].others, i == c.part ? c.others : std::vector<Other>{}) << c.name << ", part " << i;
    }
  }
}

// Readers that take "multipart" without a subtype (ripmime, munpack) or with
// blanks around its "/" (reformime too) for a multipart take the body apart,
// where Python's email package and the parser read a text.
TEST(MimeParserReaders, MultipartWithoutASubtype) {
  using Other = RecordedPart::OtherReading;
  const std::string body = "--b\nContent-Type: text/plain\n\nx\n--b--\n";
  const std::string stored = "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--\r\n";
  for (const char* type : {"multipart", "MultiPart / mixed", "multipart /alternative"}) {
    const RecordingParser r = ParseText(std::string("Content-Type: ") + type + "; boundary=b\n\n" + body);
    ASSERT_EQ(r.parts.size(), 1u) << type;
    EXPECT_EQ(r.parts[0].others, (std::vector<Other>{{"Content-Type: multipart/mixed; boundary=\"b\"\n", stored}}))
        << type;
  }
  EXPECT_TRUE(ParseText("Content-Type: multipart\n\n" + body).parts[0].others.empty());
}

// ripmime starts uuencoded data at "begin" in any letter case ("BEGIN 644
// name"), and ends it at "end" so.
TEST(MimeParserReaders, UuencodedBlocksInAnyLetterCase) {
  for (const char* begin : {"BEGIN 644 e.com", "Begin 644 e.com", "bEgIn 0644 e.com"}) {
    for (const char* end : {"end", "END", "End"}) {
      const RecordingParser r =
          ParseText(std::string("Subject: x\n\nbefore\n") + begin + "\n#86)C\n`\n" + end + "\nafter\n");
      ASSERT_EQ(r.parts.size(), 3u) << begin << " " << end;
      EXPECT_EQ(r.parts[1].kind, kMimeUuencoded) << begin;
      EXPECT_EQ(r.parts[1].First("name"), "e.com") << begin;
      EXPECT_EQ(DecodeOrRaw("x-uue", r.parts[1].body), "abc") << begin;
      EXPECT_EQ(r.parts[2].body, "after\r\n") << begin << " " << end;
    }
  }
}

TEST(MimeParserMalformed, BoundaryInsideUuencodedBlock) {
  const RecordingParser r = ParseText(
      "Content-Type: multipart/mixed; boundary=b\n\n"
      "--b\n\n"
      "begin 644 x.bin\n"
      "#86)C\n"
      "--b\n\n"
      "text\n"
      "end\n"
      "more\n"
      "--b--\n");
  std::vector<int> kinds;
  for (const RecordedPart& part : r.parts) kinds.push_back(part.kind);
  // The block ends with the current kind at the boundary; the "end" in the
  // next part is text of that part: a block never reaches past its part.
  EXPECT_EQ(kinds, (std::vector<int>{0, 1, 1, 2, 3}));
  EXPECT_EQ(r.parts[3].body, "text\r\nend\r\nmore\r\n");
  EXPECT_EQ(r.parts[3].First("encoding"), "");
}

// Readers find uuencoded blocks only in text they show as it stands: in a
// part they decode first, a "begin" line is part of the encoded text, and
// the part is decoded whole (a block's "end" never ends the part's decoding
// either).
TEST(MimeParserReaders, UuencodedBlocksOnlyInPartsReadAsTheyStand) {
  for (const char* encoding : {"base64", "quoted-printable", "BASE64"}) {
    const RecordingParser r = ParseText(std::string("Content-Type: multipart/mixed; boundary=b\n\n"
                                                    "--b\nContent-Type: text/plain\n\nhi\nbegin 644 x\n"
                                                    "--b\nContent-Type: application/zip\nContent-Transfer-Encoding: ") +
                                        encoding +
                                        "\n\n"
                                        "begin 644 abcd\nend\nUEsDBA==\n"
                                        "--b--\n");
    std::vector<int> kinds;
    for (const RecordedPart& part : r.parts) kinds.push_back(part.kind);
    EXPECT_EQ(kinds, (std::vector<int>{0, 1, 1, 2, 3})) << encoding;
    EXPECT_EQ(r.parts[3].First("encoding"), encoding);
    EXPECT_EQ(r.parts[3].body, "begin 644 abcd\r\nend\r\nUEsDBA==\r\n") << encoding;
  }
  // Under an encoding readers do not know, the text stands as it is.
  const RecordingParser r = ParseText(
      "Content-Type: text/plain\nContent-Transfer-Encoding: x-unknown\n\n"
      "begin 644 a.txt\n#86)C\n`\nend\n");
  ASSERT_EQ(r.parts.size(), 3u);
  EXPECT_EQ(r.parts[1].kind, kMimeUuencoded);
}

TEST(MimeParserMalformed, ControlBytesNulAndLongLines) {
  const std::string long_line(100 * 1024, 'A');
  std::string message = "Subject: a\n";
  message += std::string("\x01\x80\xff", 3) + "X-Cont: b\n";  // no header line: the body starts
  message += "\r\n";
  message += std::string("nul\0byte\n", 9);
  message += long_line + "\n";
  message += "Content-Type: " + long_line + "\n";
  const RecordingParser r = ParseText(message);
  EXPECT_EQ(r.events[2], "BeginBody:");
  EXPECT_EQ(r.events[3], std::string("BodyLine:\x01\x80\xffX-Cont: b\n"));
  ASSERT_EQ(r.parts.size(), 1u);
  EXPECT_EQ(r.parts[0].body.substr(14, 12), std::string("\r\nnul\0byte\r\n", 12));
  EXPECT_EQ(r.parts[0].body.size(), 14 + 2 + 10 + long_line.size() + 2 + 14 + long_line.size() + 2);

  // A long header value and a long boundary are handled like short ones.
  const std::string boundary(50 * 1024, 'q');
  const RecordingParser m = ParseText("Content-Type: multipart/mixed; boundary=" + boundary + "\n\n--" + boundary +
                                      "\n\nx\n--" + boundary + "--\n");
  ASSERT_EQ(m.parts.size(), 3u);
  EXPECT_EQ(m.parts[1].kind, kMimeLastPart);
}

// Python's email package hands such a body over undecoded, its lines
// joined: so does the decoder.
TEST(MimeParserMalformed, InvalidBase64PartIsHandedOverAsPythonReadsIt) {
  const RecordingParser r = ParseText(
      "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n"
      "QU!!JD*=\n"
      "===Q\n");
  ASSERT_EQ(r.parts.size(), 1u);
  EXPECT_EQ(DecodeOrRaw(r.parts[0].First("encoding"), r.parts[0].body), "QU!!JD*====Q");
}

TEST(MimeReadLine, Normalisation) {
  struct Case {
    const char* name;
    std::string input;
    bool headers;
    std::string text;
    MimeLineMarker marker;
    bool at_end;
    size_t level = 0;
    bool lenient = false;  // a delimiter only to readers that match leniently
    bool lenient_closing = false;
  };
  // An outer multipart with the boundary "b" and one inside it with "bb".
  const std::vector<MimeBoundaryMarkers> levels = {{"--b", "--b--"}, {"--bb", "--bb--"}};
  const Case cases[] = {
      {"CR LF", "abc \t\r\r\nrest", false, "abc\n", MimeLineMarker::kNone, false},
      {"blanks only kept in body", " \t\r\n", false, " \t\r\n", MimeLineMarker::kNone, false},
      {"CR alone in a header", "\r\n", true, "\n", MimeLineMarker::kEmpty, false},
      {"leading TAB kept", "\tx\n", true, "\tx\n", MimeLineMarker::kNone, false},
      {"leading blank kept", " x\n", true, " x\n", MimeLineMarker::kNone, false},
      {"control bytes in body kept", "\x01x\n", false, "\x01x\n", MimeLineMarker::kNone, false},
      {"unterminated last line", "tail  ", false, "tail", MimeLineMarker::kNone, true},
      {"nothing left", "", false, "", MimeLineMarker::kNone, true},
      {"begin", "begin 644 a\n", false, "begin 644 a\n", MimeLineMarker::kBegin, false},
      {"end prefix", "endless\n", false, "endless\n", MimeLineMarker::kEnd, false},
      {"closing with text behind", "--b--x\n", false, "--b--x\n", MimeLineMarker::kNone, false, 0, true, true},
      {"opening with text behind", "--b-\n", false, "--b-\n", MimeLineMarker::kNone, false, 0, true},
      {"inner opening with text behind", "--bbx\n", false, "--bbx\n", MimeLineMarker::kNone, false, 1, true},
      {"outer opening in another case", "--B\n", false, "--B\n", MimeLineMarker::kNone, false, 0, true},
      {"outer opening alone, blanks after it", "--b \t\r\n", false, "--b\n", MimeLineMarker::kOpeningBoundary, false},
      {"outer closing alone", "--b--\r\n", false, "--b--\n", MimeLineMarker::kClosingBoundary, false},
      // The inner boundary is looked for first, though the outer one is a
      // prefix of it.
      {"inner opening", "--bb\r\n", false, "--bb\n", MimeLineMarker::kOpeningBoundary, false, 1},
      {"inner closing", "--bb--\r\n", false, "--bb--\n", MimeLineMarker::kClosingBoundary, false, 1},
      {"no marker without LF", "--b", false, "--b", MimeLineMarker::kNone, true},
  };
  for (const Case& c : cases) {
    std::istringstream input(c.input);
    MimeLine line;
    ReadMimeLine(input, c.headers, levels, line);
    EXPECT_EQ(line.text, c.text) << c.name;
    EXPECT_EQ(line.marker, c.marker) << c.name;
    EXPECT_EQ(line.at_end, c.at_end) << c.name;
    EXPECT_EQ(line.lenient_boundary, c.lenient) << c.name;
    if (line.lenient_boundary) {
      EXPECT_EQ(line.lenient_level, c.level) << c.name;
      EXPECT_EQ(line.lenient_closing, c.lenient_closing) << c.name;
    }
    if (line.IsBoundary()) {
      EXPECT_EQ(line.level, c.level) << c.name;
    }
  }
}

TEST(MimeHeaderValue, Tokens) {
  using K = HeaderTokenKind;
  const std::vector<HeaderToken> tokens = TokenizeHeaderValue("a/b (x (y) \\) z);\"q \\\" s\" [d\\]l]<@>,:\\");
  const std::vector<HeaderToken> expected = {
      {K::kWord, "a/b"},  {K::kBlank, " "},   {K::kComment, "x y ) z"}, {K::kSemicolon, ";"}, {K::kWord, "q \" s"},
      {K::kBlank, " "},   {K::kWord, "d]l"},  {K::kSpecial, "<"},       {K::kSpecial, "@"},   {K::kSpecial, ">"},
      {K::kSpecial, ","}, {K::kSpecial, ":"}, {K::kWord, ""},           {K::kEnd, ""},
  };
  EXPECT_EQ(tokens, expected);
  // A quoted string ends at a line end; NUL is an atom byte.
  EXPECT_EQ(TokenizeHeaderValue(std::string("\"ab\ncd\0e", 8)),
            (std::vector<HeaderToken>{
                {K::kWord, "ab"}, {K::kBlank, "\n"}, {K::kWord, std::string("cd\0e", 4)}, {K::kEnd, ""}}));
}

TEST(MimeHeaderValue, StripComments) {
  EXPECT_EQ(StripHeaderComments("a (b (c)) d\n"), "a  d\n");
  EXPECT_EQ(StripHeaderComments("a \"(b)\" c"), "a \"(b)\" c");
  EXPECT_EQ(StripHeaderComments("a \"\\\"(b\" (c) d"), "a \"\\\"(b\"  d");
  EXPECT_EQ(StripHeaderComments("a (\"b) c"), "a  c");
  EXPECT_EQ(StripHeaderComments("a (b c"), "a (b c");
  EXPECT_EQ(StripHeaderComments("a ) (b)"), "a ) (b)");
}

TEST(MimeHeaderValue, Parameters) {
  struct Case {
    const char* value;
    std::vector<std::pair<std::string, std::string>> stored;
  };
  const Case cases[] = {
      {" text/plain; charset=us-ascii\n", {{"charset", "us-ascii"}, {"main", "text/plain"}}},
      {" attachment; filename=\"my file.exe\"", {{"main", "attachment"}, {"name", "my file.exe"}}},
      // Blanks around "=" are read as mail clients read them; a blank after a
      // whole value still stops the parse.
      {" x; name = a.exe; charset =c; boundary= \"q\"",
       {{"boundary", "q"}, {"charset", "c"}, {"main", "x"}, {"name", "a.exe"}}},
      {" x; NAME\t=\tA.EXE", {{"main", "x"}, {"name", "A.EXE"}}},
      // A parameter out of place is skipped up to the next ";".
      {" x; name=a b; charset=c", {{"charset", "c"}, {"main", "x"}, {"name", "a"}}},
      {" x; flowed; name = a", {{"main", "x"}, {"name", "a"}}},
      {" x; name a.exe; charset=c", {{"charset", "c"}, {"main", "x"}}},
      {" x; name = ; charset=c", {{"charset", "c"}, {"main", "x"}}},
      {" x; NAME=A.EXE; Boundary=\"=_q\"", {{"boundary", "=_q"}, {"main", "x"}, {"name", "A.EXE"}}},
      {" x; name*=utf-8''a.exe; format=flowed; name=b", {{"main", "x"}, {"name", "a.exe"}, {"name", "b"}}},
      {" x (c); (d) name=(e)\"f\" ; charset=g", {{"charset", "g"}, {"main", "x"}, {"name", "f"}}},
      {" x y; name=z", {{"main", "x"}, {"name", "z"}}},
      {" ; name=z", {{"name", "z"}}},
      {" x; \"q\" ; boundary=b", {{"boundary", "b"}, {"main", "x"}}},
      {" x; name=a; name=b", {{"main", "x"}, {"name", "a"}, {"name", "b"}}},
      {" x; name=; charset=c", {{"charset", "c"}, {"main", "x"}}},
      {" x; name=", {{"main", "x"}}},
      {" x; name=a\\", {{"main", "x"}, {"name", "a"}}},  // an escape at the very end
  };
  for (const Case& c : cases) {
    MimeParameters parameters;
    ParseHeaderParameters(c.value, "main", parameters);
    const std::vector<std::pair<std::string, std::string>> stored(parameters.begin(), parameters.end());
    EXPECT_EQ(stored, c.stored) << c.value;
  }
  MimeParameters parameters;
  ParseTransferEncoding(" (c) Base64 7bit\n", parameters);
  EXPECT_EQ(parameters, (MimeParameters{{"encoding", "Base64"}}));
  // A long value of one-character tokens is read token by token.
  parameters.clear();
  ParseTransferEncoding(std::string(200000, ',') + " base64", parameters);
  EXPECT_EQ(parameters, (MimeParameters{{"encoding", "base64"}}));
}

TEST(MimeHeaderValue, UuencodeHeader) {
  struct Case {
    const char* line;
    const char* name;  // nullptr: not a uuencode header
  };
  const Case cases[] = {
      {"begin 644 file.txt\n", "file.txt"},
      {"BEGIN 0755 run.exe\n", "run.exe"},
      {"begin file.txt\n", "file.txt"},
      // A mode without a name: decoders still take the block.
      {"begin 644\n", ""},
      {"begin 644 bad\x01name\n", "bad_name"},
      {"begin\n", nullptr},
      {"beginning 644 x\n", nullptr},
      {"begin 9 x\n", "9"},
  };
  for (const Case& c : cases) {
    MimeParameters parameters;
    EXPECT_EQ(ParseUuencodeHeader(c.line, parameters), c.name != nullptr) << c.line;
    if (c.name == nullptr) {
      EXPECT_TRUE(parameters.empty()) << c.line;
    } else {
      EXPECT_EQ(parameters, (MimeParameters{{"encoding", "x-uue"}, {"name", c.name}})) << c.line;
    }
  }
}

}  // namespace

namespace {

// Random mixtures of structural fragments: the parse always ends, and the
// events keep the shape the analyzer relies on (BeginBody and EndMessage
// alternate, BeginMessage first, FinishMessage last).
TEST(MimeParserMalformed, RandomInputKeepsTheEventShape) {
  const std::string fragments[] = {
      "Content-Type: multipart/mixed; boundary=b\n",
      "Content-Type: text/plain; name=\"a\n",
      "--b\n",
      "--b--\n",
      "begin 644 x.bin\n",
      "end\n",
      "#86)C\n",
      "\n",
      "\r\n",
      "(",
      ")",
      "\"",
      std::string(1, '\0'),
      "\x80\xff",
      "\t folded\n",
      "Message-Id: <x>\n",
      "Content-Transfer-Encoding: base64\n",
      "QUJD",
      " ",
      ";",
      "=",
  };
  std::mt19937 rng(6105);
  for (int round = 0; round < 500; ++round) {
    std::string message;
    const int count = static_cast<int>(rng() % 60);
    for (int i = 0; i < count; ++i) message += fragments[rng() % std::size(fragments)];
    const RecordingParser r = ParseText(message);
    ASSERT_GE(r.events.size(), 2u);
    EXPECT_EQ(r.events.front(), "BeginMessage");
    EXPECT_EQ(r.events.back(), "FinishMessage");
    bool open = false;
    for (const std::string& event : r.events) {
      if (event.starts_with("BeginBody:")) {
        EXPECT_FALSE(open) << message;
        open = true;
      } else if (event.starts_with("EndMessage:")) {
        EXPECT_TRUE(open) << message;
        open = false;
      } else if (event.starts_with("BodyLine:")) {
        EXPECT_TRUE(open) << message;
      }
    }
    EXPECT_FALSE(open) << message;
    for (const RecordedPart& part : r.parts) {
      for (const char* encoding : {"base64", "quoted-printable", "x-uue"}) DecodeOrRaw(encoding, part.body);
    }
  }
}

// A delimiter line at the very end of the input opens a part, as Python's
// email package reads it: an empty one, or one with the header lines that
// follow, so that every group's copy replaces or keeps it like any part.
TEST(MimeParserEvents, APartOpenedAtTheEndOfTheInputIsAPart) {
  for (const char* tail : {"--b\n", "--b\nContent-Type: text/html\n", "--b\nContent-Type: text/html"}) {
    const RecordingParser r = ParseText(std::string("Content-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n") + tail);
    ASSERT_EQ(r.parts.size(), 3u) << tail;
    EXPECT_EQ(r.parts[2].kind, kMimePart) << tail;
    EXPECT_EQ(r.parts[2].body, "") << tail;
    EXPECT_EQ(r.parts[2].First("mime_type"), std::string(tail).size() > 4 ? "text/html" : "") << tail;
  }
}

// Where readers that read on to the first header of a file find a message
// behind its start: only a header of fields to its empty line that names a
// structure or an encoding counts.
TEST(MessageBehind, TheFirstHeaderThatNamesWhatReadersTakeApart) {
  const std::string header = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n";
  // Lines the search passes over to the next colon's line, and colons on
  // lines that are no fields or start a block that fails.
  const std::string unbroken = "xx\n" + std::string(200, 'X') + "\n" + std::string(79, 'Y') + "\r\n";
  const std::string colons = "xx\nsee: 10:30\nhttp://example.org/a:b\nNote the time: 5\n";
  const struct {
    const char* name;
    std::string head;
    size_t start;
  } cases[] = {
      {"behind junk", "xx\r\n" + header, 4},
      {"behind blank lines", "\r\n\n" + header, 3},
      {"behind a stub line ended by CR CR LF", "MZ stub\r\r\n" + header, 10},
      {"fields in front of it", "%PDF\nFrom: a\nContent-Transfer-Encoding: base64\n\nQUJD", 5},
      {"a forwarded message", "<html>\nContent-Type: Message/RFC822\n\n", 7},
      {"at the very start: no message behind", header, std::string::npos},
      {"a header of no structure", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html>", std::string::npos},
      {"a text line inside the header", "xx\nContent-Type: multipart/mixed\nno field\n\n", std::string::npos},
      {"no empty line within the bytes looked at", "xx\nContent-Type: multipart/mixed; boundary=b", std::string::npos},
      {"a continuation first", "xx\n continued\nContent-Transfer-Encoding: base64\n\n", 14},
      {"behind lines without blanks or colons", unbroken + header, unbroken.size()},
      {"behind colons that are no header", colons + header, colons.size()},
      {"behind lines ended by a CR alone", "xx\rno field\r" + header, 12},
      {"a colon only on the last line", "xx\n" + std::string(100, 'X') + "\nTo: a", std::string::npos},
      {"no colon at all", "xx\n" + std::string(100, 'X') + "\n\n", std::string::npos},
      // A content field on the first line behind bytes glued to its name.
      {"behind a byte order mark",
       "\xef\xbb\xbf"
       "Content-Transfer-Encoding: base64\r\nFrom: a\r\n\r\nQUJD",
       3},
      {"behind NUL", std::string("\0Content-Type: multipart/mixed\n", 31), 1},
      {"behind ^A, blanks before the colon",
       "\x01"
       "content-type : text/plain\n",
       1},
      {"behind a letter: a field of another name", "XContent-Type: multipart/mixed\n\n", std::string::npos},
      {"behind a blank: a continuation", " Content-Type: multipart/mixed\n\n", std::string::npos},
      {"behind five bytes",
       "\xef\xbb\xbf\xef\xbb"
       "Content-Type: text/plain\n",
       std::string::npos},
      {"another field glued",
       "\xef\xbb\xbf"
       "Subject: x\n\n",
       std::string::npos},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageBehindStart(c.head), c.start) << c.name;
}

}  // namespace
