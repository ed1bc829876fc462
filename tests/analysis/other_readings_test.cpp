// What other mail readers read in a message besides its own structure
// (parts written out in a text, uuencode and BinHex found in one, headers
// read on, each reader's encoding field), through the analyzer with a
// scripted engine: such a reading adds objects to check, what is found in
// them is the verdict, and what the engine cannot look into there is none.
#include <algorithm>

#include "engine/service/zum_check_verdict.h"
#include "gateway/analysis/mail_analizer.h"
#include "gateway/analysis/tests/analysis_fixture.h"
#include "tests/analysis/analysed.h"
#include "gateway/mime/tests/lenient_header_rows.h"
#include "gateway/mime/tests/mime_test_support.h"
#include "gateway/mime/tests/reading_shapes.h"
#include "gateway/mime/tests/uudeview_text.h"
#include "gateway/mime/tests/yenc_edges.h"

namespace {

const std::string kText = "Content-Type: text/plain\r\n";

// A text whose body writes out a part under base64 (a message quoted in a
// list post), that part's bytes being `content`.
std::string WrittenOut(const std::string& content) {
  return "Subject: quoted\r\nContent-Type: text/plain\r\n\r\n> forwarded below\r\n"
         "Content-Type: application/octet-stream; name=\"a.doc\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         Encoded(EncodeBase64, content) + "\r\nthanks\r\n";
}

// A text holding n parts written out under base64, `last` the bytes of the
// last one, "harmless" and its number those of the others (each block its
// own bytes): an mbox attached as a text.
std::string ManyWrittenOut(size_t n, const std::string& last) {
  std::string body;
  for (size_t i = 0; i < n; ++i) {
    body += "From a@x.test Mon Dec 14 10:00:00 2026\r\nSubject: " + std::to_string(i) +
            "\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
            Encoded(EncodeBase64, i + 1 == n ? last : "harmless " + std::to_string(i)) + "\r\n";
  }
  return Multipart("Content-Type: text/plain; name=\"mbox\"\r\n", body);
}

class OtherReadingsTest : public AnalysisFixture {
 protected:
  CBasicAVManager& Manager() override { return manager_; }

  // The status on the policy group's SCANNED line and its reason.
  std::pair<std::string, std::string> Verdict(const std::string& text) {
    Start({Group("policy", "")});
    return VerdictStarted(text);
  }
  // The same with the analyzer started already.
  std::pair<std::string, std::string> VerdictStarted(const std::string& text) {
    CEnvelope envelope = Receive(text, {"b@y.test"});
    EXPECT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
    ClearQueued();
    for (const std::string& line : TakeLogLines()) {
      const size_t status = line.find("SCANNED, group=\"policy\"");
      if (status == std::string::npos) continue;
      const size_t from = line.find("status=\"") + 8;
      const std::string word = line.substr(from, line.find('"', from) - from);
      const size_t reason = line.find("reason=\"");
      return {word, reason == std::string::npos ? std::string()
                                                : line.substr(reason + 8, line.find('"', reason + 8) - reason - 8)};
    }
    ADD_FAILURE() << "no SCANNED line";
    return {};
  }

  // One case of a table: the text's verdict is `status` for `reason`.
  struct Case {
    const char* what;
    std::string text;
    const char* status;
    std::string reason = "";
  };
  void ExpectVerdict(const char* what, const std::string& text, const std::string& status, const std::string& reason) {
    SCOPED_TRACE(what);
    const auto [got_status, got_reason] = Verdict(text);
    EXPECT_EQ(got_status, status);
    EXPECT_EQ(got_reason, reason);
  }

  ScriptedManager manager_;
};

TEST_F(OtherReadingsTest, FindingsCountWhatTheEngineCannotLookIntoDoesNot) {
  const std::string uu = Encoded(EncodeUuencode, "CORRUPT-ME");
  const struct {
    const char* what;
    std::string text;
    const char* status;
    const char* reason;
  } cases[] = {
      {"a part written out in a text, infected", WrittenOut(kEicar), "DETECTED", ""},
      // The first lines of a document pasted into a text decode to a cut
      // file, which the engine takes for corrupted: no verdict.
      {"... corrupted", WrittenOut("CORRUPT-ME"), "CLEAN", ""},
      {"... encrypted", WrittenOut("LOCKED-UP"), "CLEAN", ""},
      {"... suspicious", WrittenOut("SUSPECT"), "SUSPICION", ""},
      // A check that could not be made is no answer on the bytes.
      {"... the engine failed on it", WrittenOut("ENGINE-DIES"), "ERROR",
       "the engine failed (error 7: scanning child ended)"},
      {"a uuencoded block in a text, corrupted", "Subject: uu\r\n\r\nhello\r\nbegin 644 a.zip\r\n" + uu + "end\r\n",
       "CLEAN", ""},
      // Read as xxencode too where its lines tell it: its bytes are no
      // file the engine can look into.
      {"an xxencoded block in a text, corrupted",
       "Subject: xx\r\n\r\nhello\r\n" + CanonicalLineEnds(XxText("CORRUPT-ME")), "CLEAN", ""},
      {"a begin block of neither", "Subject: begin\r\n\r\nbegin 644 a.zip\r\n!!! ~~~\r\nend\r\n", "CLEAN", ""},
      {"a header read on, corrupted in that reading",
       Multipart("Content-Type: application/octet-stream\r\nxx\r\nContent-Transfer-Encoding: base64\r\n",
                 Encoded(EncodeBase64, "CORRUPT-ME")),
       "CLEAN", ""},
      // An mbox of 65 messages attached as a text: more than the 64 blocks
      // a body was once checked for, every one checked.
      {"65 parts written out, all harmless", ManyWrittenOut(65, "harmless"), "CLEAN", ""},
      {"65 parts written out, the last infected", ManyWrittenOut(65, kEicar), "DETECTED", ""},
      // The part's own reading still decides: corrupted there is an error.
      {"an attachment corrupted", Base64Attachment("CORRUPT-ME"), "ERROR", "corrupted"},
  };
  for (const auto& c : cases) ExpectVerdict(c.what, c.text, c.status, c.reason);
}

// A uuencoded block in a text is a part the gateway acts on: a cure of
// its decoding stands and is written back, as for an attachment.
TEST_F(OtherReadingsTest, AUuencodedBlockInATextIsCured) {
  CPolicyGroup group = Group("policy", "");
  group.ActionDisinfected = ACTION_CURE;
  Start({group}, true);
  CEnvelope envelope = Receive("Subject: uu\r\n\r\nhello\r\nbegin 644 a.com\r\n" +
                                   CanonicalLineEnds(Encoded(EncodeUuencode, "CURE-ME")) + "end\r\nbye\r\n",
                               {"b@y.test"});
  ASSERT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
  const std::string copy = QueuedFor({"b@y.test"}).data;
  EXPECT_NE(copy.find("begin 666 a.com"), std::string::npos) << copy;
  EXPECT_EQ(copy.find("begin 644"), std::string::npos) << copy;
}

// Each reader's idea of the encoding field, and the encodings MIME-tools
// decodes that Python's email package shows as they stand: the part is
// checked as each decodes it, at the top and in a message forwarded under
// base64 in a message forwarded so.
TEST_F(OtherReadingsTest, PartsAreCheckedUnderEveryReadersEncoding) {
  const std::string octet = "Content-Type: application/octet-stream; name=\"e.com\"\r\n";
  const std::string eicar64 = Encoded(EncodeBase64, kEicar);
  // EICAR cut by a soft line break: only a quoted-printable reading joins it.
  const std::string eicar_qp = kEicar.substr(0, 30) + "=\r\n" + kEicar.substr(30) + "\r\n";
  const std::string uu = Encoded(EncodeUuencode, kEicar);
  // xxencoded EICAR behind lines in front of its data.
  const auto xx_behind = [](const std::string& in_front) {
    return "begin 644 e.com\r\n" + in_front + CanonicalLineEnds(XxText(kEicar).substr(sizeof "begin 644 e.com\n" - 1));
  };
  // A yEnc block of the lines given; EICAR's bytes need no escape, so its
  // encoding cuts anywhere.
  const std::string y_eicar = YencLetters(kEicar);
  const auto yenc_lines = [](std::initializer_list<std::string> lines) {
    std::string block = "=ybegin line=128 size=68 name=e.com\r\n";
    for (const std::string& line : lines) block += line + "\r\n";
    return block + "=yend size=68\r\n";
  };
  const struct {
    const char* what;
    std::string part;  // header lines, empty line, body
  } cases[] = {
      {"base64 behind 7bit", octet + "Content-Transfer-Encoding: 7bit base64\r\n\r\n" + eicar64},
      {"base64 behind a comma", octet + "Content-Transfer-Encoding: 7bit, base64\r\n\r\n" + eicar64},
      {"x-base64", octet + "Content-Transfer-Encoding: x-base64\r\n\r\n" + eicar64},
      {"base64 on a folded line", octet + "Content-Transfer-Encoding: 7bit\r\n base64\r\n\r\n" + eicar64},
      {"base64 folded inside", octet + "Content-Transfer-Encoding: base\r\n 64\r\n\r\n" + eicar64},
      {"quoted-printable folded inside", octet + "Content-Transfer-Encoding: quoted-\r\n printable\r\n\r\n" + eicar_qp},
      // Lenient readers drop every blank, line end and comment of the name;
      // GNU Mailutils takes "B" and "Q" for base64 and quoted-printable.
      {"base 64", octet + "Content-Transfer-Encoding: base 64\r\n\r\n" + eicar64},
      {"base, a tab, 64", octet + "Content-Transfer-Encoding: base\t64\r\n\r\n" + eicar64},
      {"b a s e 6 4", octet + "Content-Transfer-Encoding: b a s e 6 4\r\n\r\n" + eicar64},
      {"base64 inside comments", octet + "Content-Transfer-Encoding: (x) base(y)64 (z)\r\n\r\n" + eicar64},
      {"quoted - printable", octet + "Content-Transfer-Encoding: quoted - printable\r\n\r\n" + eicar_qp},
      {"B", octet + "Content-Transfer-Encoding: B\r\n\r\n" + eicar64},
      {"b", octet + "Content-Transfer-Encoding: b\r\n\r\n" + eicar64},
      {"Q", octet + "Content-Transfer-Encoding: Q\r\n\r\n" + eicar_qp},
      {"q folded", octet + "Content-Transfer-Encoding:\r\n q\r\n\r\n" + eicar_qp},
      {"BinHex",
       octet + "Content-Transfer-Encoding: binhex40\r\n\r\n" + CanonicalLineEnds(BinHexFile("e.com", kEicar))},
      {"mac-binhex",
       octet + "Content-Transfer-Encoding: Mac-BinHex\r\n\r\n" + CanonicalLineEnds(BinHexFile("e", kEicar))},
      {"x-uu",
       octet + "Content-Transfer-Encoding: x-uu\r\n\r\nbegin 644 e.com\r\n" + CanonicalLineEnds(uu) + "end\r\n"},
      {"uuencode behind an upper-case junk line",
       octet + "Content-Transfer-Encoding: x-uuencode\r\n\r\nbegin 644 e.com\r\nJUNK\r\n" + CanonicalLineEnds(uu) +
           "end\r\n"},
      {"uuencode from beginning in a text",
       kText + "\r\nbeginning of the file\r\n" + CanonicalLineEnds(uu.substr(0, uu.find("\n`\n") + 1)) + "end\r\n"},
      {"BinHex in a text", kText + "\r\nhello\r\n" + CanonicalLineEnds(BinHexFile("e.com", kEicar))},
      {"x-yenc", octet + "Content-Transfer-Encoding: x-yenc\r\n\r\n" + YencText(kEicar)},
      {"x-xxencode", octet + "Content-Transfer-Encoding: X-XXEncode\r\n\r\n" + CanonicalLineEnds(XxText(kEicar))},
      {"yEnc in a text", kText + "\r\nhello\r\n" + YencText(kEicar)},
      // uudeview tells xxencode from uuencode by the lines behind "begin".
      {"xxencode from a begin line in a text", kText + "\r\nhello\r\n" + CanonicalLineEnds(XxText(kEicar))},
      // uudeview passes over lines behind "begin" in front of the data.
      {"x-xxencode behind a text line",
       octet + "Content-Transfer-Encoding: x-xxencode\r\n\r\n" + xx_behind("hello, the file follows\r\n")},
      {"xxencode in a text behind a text line", kText + "\r\nsee below\r\n" + xx_behind("the file:\r\n")},
      {"xxencode in a text behind blanks and a backquote", kText + "\r\nsee below\r\n" + xx_behind("  \r\n`\r\n")},
      // yEnc where its readers part: a NUL ends uudeview's line; an "=" in
      // front of a line end and a "=yextra" line are nothing to decoders
      // that take line ends out first.
      {"yEnc in a text with a NUL and junk in a line",
       kText + "\r\nsee below\r\n" +
           yenc_lines({y_eicar.substr(0, 10) + std::string(1, '\0') + "JUNK", y_eicar.substr(10)})},
      {"x-yenc with an = in front of a line end", octet + "Content-Transfer-Encoding: x-yenc\r\n\r\n" +
                                                      yenc_lines({y_eicar.substr(0, 10) + "=", y_eicar.substr(10)})},
      {"yEnc in a text with a =yextra line",
       kText + "\r\nsee below\r\n" + yenc_lines({y_eicar.substr(0, 10), "=yextra", y_eicar.substr(10)})},
      // Fields found where only some readers look: behind a byte order mark
      // glued to the name, inside another field's value.
      {"an encoding behind a byte order mark",
       std::string("\xef\xbb\xbf") + "Content-Transfer-Encoding: base64\r\n\r\n" + eicar64},
      {"an encoding behind NUL", std::string(1, '\0') + "Content-Transfer-Encoding: base64\r\n\r\n" + eicar64},
      {"a multipart inside an X- field's value",
       kText + "X-Note: see Content-Type: multipart/mixed; boundary=IN\r\n\r\n--IN\r\n" + octet +
           "Content-Transfer-Encoding: base64\r\n\r\n" + eicar64 + "--IN--\r\n"},
      {"multipart without a subtype", "Content-Type: multipart; boundary=in\r\n\r\n--in\r\n" + octet +
                                          "Content-Transfer-Encoding: base64\r\n\r\n" + eicar64 + "--in--\r\n"},
      {"multipart / mixed", "Content-Type: multipart / mixed; boundary=in\r\n\r\n--in\r\n" + octet +
                                "Content-Transfer-Encoding: base64\r\n\r\n" + eicar64 + "--in--\r\n"},
  };
  const std::string under_base64 = "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string inner = "Subject: inner\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" + kText +
                              "\r\nhello\r\n--b\r\n" + c.part + "--b--\r\n";
    EXPECT_EQ(Verdict(inner).first, "DETECTED");
    const std::string twice = "Subject: twice\r\n" + under_base64 + "\r\n" + Encoded(EncodeBase64, inner);
    EXPECT_EQ(Verdict(Multipart(under_base64, Encoded(EncodeBase64, twice))).first, "DETECTED");
  }
}

// The message's own header read as lenient readers read it: its encoding
// named with blanks or comments inside, or by one letter, and a byte order
// mark glued to its first field. Each is another reading beside the
// message as it stands; a clean file in the same place stays clean.
TEST_F(OtherReadingsTest, TheMessagesOwnHeaderAsLenientReadersReadIt) {
  const std::string octet = "Content-Type: application/octet-stream\r\n";
  const auto encoded = [&](const std::string& first, const std::string& content) {
    return first + octet + "\r\n" + Encoded(EncodeBase64, content);
  };
  for (const LenientHeaderRow& row : LenientHeaderRows()) {
    ExpectVerdict(row.label, encoded(row.first, kEicar), "DETECTED", "");
    ExpectVerdict(row.label, encoded(row.first, "Minutes of the meeting: nothing to report.\r\n"), "CLEAN", "");
    ExpectVerdict(row.label, Multipart("Content-Type: message/rfc822\r\n", encoded(row.first, kEicar)), "DETECTED", "");
    // As the gateway stores it: a first line that is no field ends the
    // header, and an empty line goes in front of it.
    ExpectVerdict(row.label, "Received: by x\r\n\r\n" + encoded(row.first, kEicar), "DETECTED", "");
    ExpectVerdict(row.label, "Received: by x\r\n\r\n" + encoded(row.first, "harmless\r\n"), "CLEAN", "");
  }
  const std::string eicar_qp = kEicar.substr(0, 30) + "=\r\n" + kEicar.substr(30) + "\r\n";
  ExpectVerdict("Q", "Subject: x\r\nContent-Transfer-Encoding: q\r\n" + octet + "\r\n" + eicar_qp, "DETECTED", "");
}

// A message behind a program's stub, junk, blank lines, "%PDF" or
// "<html>" in an attached file: readers that read on to the first header
// take it apart, and so does the check, as another reader's reading.
TEST_F(OtherReadingsTest, AMessageBehindTheStartOfAnAttachment) {
  // The part inside under base64: only a reading of the message finds it.
  const auto message = [](const std::string& content) {
    return "Subject: inside\r\nContent-Type: multipart/mixed; boundary=in\r\n\r\n--in\r\n" + kText +
           "\r\nhello\r\n--in\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           Encoded(EncodeBase64, content) + "--in--\r\n";
  };
  const std::string stub = std::string("MZ\x90\0\3\0\0\0This program cannot be run in DOS mode.\r\r\n$", 50);
  // Past the first 32 KiB, a header is looked for at a line that begins
  // with a content field, to the part's end.
  std::string prose;
  while (prose.size() < 40000) prose += "The committee met on Monday and went through the figures.\r\n";
  const auto content_first = [&](const std::string& content) {
    const std::string whole = message(content);
    return whole.substr(whole.find("Content-Type"));
  };
  const std::string endless_header = "Content-Type: multipart/mixed\r\nX-A: " + std::string(1100 * 1024, 'a');
  const struct {
    const char* what;
    std::string text;
    const char* status;
    std::string reason = "";
  } cases[] = {
      {"behind a program's stub", Base64Attachment(stub + message(kEicar), "tool.exe"), "DETECTED"},
      {"behind junk", Base64Attachment("xx\r\n" + message(kEicar), "x.eml"), "DETECTED"},
      {"behind blank lines and %PDF", Base64Attachment("\r\n\r\n%PDF-1.4\r\n" + message(kEicar), "x.pdf"), "DETECTED"},
      {"behind markup, as it stands", Multipart(kText, "<html>\r\n" + message(kEicar)), "DETECTED"},
      {"a cut file in it is no verdict", Base64Attachment(stub + message("CORRUPT-ME"), "tool.exe"), "CLEAN"},
      {"a header of no message",
       Base64Attachment("log\r\nContent-Type: text/plain\r\n\r\n" + Encoded(EncodeBase64, kEicar)), "CLEAN"},
      {"behind 40 KB of text", Base64Attachment(prose + content_first(kEicar), "notes.txt"), "DETECTED"},
      {"... as it stands", Multipart(kText, prose + content_first(kEicar)), "DETECTED"},
      {"... a clean one", Base64Attachment(prose + content_first("harmless"), "notes.txt"), "CLEAN"},
      {"... a header too long to be read", Base64Attachment(prose + endless_header, "notes.txt"), "ERROR",
       "a header too long to be read"},
  };
  for (const auto& c : cases) ExpectVerdict(c.what, c.text, c.status, c.reason);
}

// A message has a bound on the readings of other readers it gets: a text
// of decoys (blocks written out, each a reading of its own) in front of
// what a reader decodes spends it, and the part is then not completely
// checked, never clean; under the bound every reading is made. Decoys that
// repeat one block are one reading, however many. Shown with a bound of 20
// (the daemon's is READING_BOUND_READINGS), at the top and in a forwarded
// message.
TEST_F(OtherReadingsTest, ReadingsPastTheBoundAreNeverClean) {
  const std::string bound = "not completely checked (more readings of other readers than a message may have)";
  std::string repeated, distinct;
  for (int i = 0; i < 25; ++i) {
    repeated += "Content-Transfer-Encoding: base64\r\n\r\nQUJD\r\n";
    distinct += "Content-Transfer-Encoding: base64\r\n\r\n" + Encoded(EncodeBase64, std::to_string(i)) + "\r\n";
  }
  // A block as MIME-tools alone decodes it.
  const auto beginning = [](const std::string& content) {
    return "beginning 644 e.com\r\n" + CanonicalLineEnds(Encoded(EncodeUuencode, content)) + "end\r\n";
  };
  const auto forwarded = [](const std::string& body) {
    return Multipart("Content-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n",
                     Encoded(EncodeBase64, "Subject: in\r\nContent-Type: text/plain\r\n\r\n" + body));
  };
  const Case cases[] = {
      {"three blocks, the last infected", ManyWrittenOut(3, kEicar), "DETECTED", ""},
      {"three harmless blocks", ManyWrittenOut(3, "harmless"), "CLEAN", ""},
      {"25 blocks, the last infected", ManyWrittenOut(25, kEicar), "ERROR", bound},
      {"25 harmless blocks", ManyWrittenOut(25, "harmless"), "ERROR", bound},
      {"the block alone", Multipart(kText, beginning(kEicar)), "DETECTED", ""},
      {"decoys, then the block", Multipart(kText, distinct + beginning(kEicar)), "ERROR", bound},
      {"decoys in a forwarded message", forwarded(distinct), "ERROR", bound},
      {"repeated decoys, then the block", Multipart(kText, repeated + beginning(kEicar)), "DETECTED", ""},
      {"repeated decoys, then a clean block", Multipart(kText, repeated + beginning("harmless")), "CLEAN", ""},
      {"repeated decoys in a forwarded message, then the block", forwarded(repeated + beginning(kEicar)), "DETECTED",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Start({Group("policy", "")});
    analyzer_->SetReadingsBound(20);
    EXPECT_EQ(VerdictStarted(c.text), (std::pair<std::string, std::string>{c.status, c.reason}));
  }
}

// A text of hundreds of small blocks of one kind (yEnc, BinHex, uuencode,
// fields written out with no empty line behind them) is read with each
// block once, to where the next of its kind begins: what the engine is
// given grows with the text, not with its square, and the last block is
// still decoded and found. So is a file of messages nested behind the
// starts of texts, whose readings each held every level below them.
TEST_F(OtherReadingsTest, TextsOfManyBlocksAreReadInTheirLength) {
  const auto checked_bytes = [this] {
    size_t bytes = 0;
    for (const std::string& held : manager_.log.checked) bytes += held.size();
    return bytes;
  };
  for (const auto& c : reading_shapes::ShapeCases(300)) {
    for (const bool infected : {true, false}) {
      SCOPED_TRACE(c.what + (infected ? "" : ", clean"));
      const std::string text = c.text(infected ? kEicar : "harmless");
      const size_t bytes_before = checked_bytes();
      const int checks_before = manager_.log.checks;
      EXPECT_EQ(Verdict(Multipart(kText, text)).first, infected ? "DETECTED" : "CLEAN");
      EXPECT_LE(checked_bytes() - bytes_before, 8 * text.size());
      EXPECT_LE(manager_.log.checks - checks_before, 1200);
    }
  }
}

// Every exit of the daemon that stops another reader's reading early (the
// engine's not completely checked, an entry it cannot unpack, the parser's
// bounds on nesting and on a header's size, the depth of encoded forwarded
// messages) leaves the part not completely checked, never clean: only damage
// (corrupted, encrypted, a piece of a split archive) is dropped there. The
// same readings short of the bounds read as ever. Each in a message behind
// junk in an attached file, a reading the message's own structure does not
// make.
TEST_F(OtherReadingsTest, AReadingCutShortIsNeverCleanInAnyReading) {
  const std::string octet = "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n";
  const auto behind_junk = [](const std::string& message) { return Base64Attachment("xx\r\n" + message, "x.eml"); };
  // A file part `levels` multiparts deep.
  const auto nested = [&](int levels, const std::string& content) {
    std::string message = octet + "\r\n" + Encoded(EncodeBase64, content);
    for (int i = levels; i > 0; --i) {
      const std::string boundary = "n" + std::to_string(i);
      message = "Content-Type: multipart/mixed; boundary=" + boundary + "\r\n\r\n--" + boundary + "\r\n" + message +
                "--" + boundary + "--\r\n";
    }
    return "Subject: nested\r\n" + message;
  };
  // A file part behind a header of about `size` bytes.
  const auto long_header = [&](size_t size, const std::string& content) {
    std::string fields;
    while (fields.size() < size) fields += "X-Note-" + std::to_string(fields.size()) + ": a note\r\n";
    return "Subject: long\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" + octet + fields + "\r\n" +
           Encoded(EncodeBase64, content) + "--b--\r\n";
  };
  // A file part in messages forwarded under base64 `levels` times.
  const auto forwarded = [&](int levels, const std::string& content) {
    std::string message = "Subject: inner\r\n" + octet + "\r\n" + Encoded(EncodeBase64, content);
    for (int i = 0; i < levels; ++i) {
      message = "Subject: forwarded\r\nContent-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                Encoded(EncodeBase64, message);
    }
    return message;
  };
  const Case cases[] = {
      {"a part written out in a text, not completely checked", WrittenOut("NO-VERDICT"), "ERROR",
       kZumNotCompletelyChecked},
      {"... an entry of a method not unpacked", WrittenOut("BZIP2-INSIDE"), "ERROR", "unsupported compression method"},
      {"... a piece of a split archive", WrittenOut("SPLIT-PIECE"), "CLEAN", ""},
      {"multiparts nested too deep", behind_junk(nested(70, "harmless")), "ERROR", "parts nested too deep"},
      {"... short of the bound", behind_junk(nested(10, "harmless")), "CLEAN", ""},
      {"... short of the bound, infected", behind_junk(nested(10, kEicar)), "DETECTED", ""},
      {"a part header too long to be read", behind_junk(long_header(1100 * 1024, "harmless")), "ERROR",
       "a header too long to be read"},
      {"... short of the bound", behind_junk(long_header(8 * 1024, "harmless")), "CLEAN", ""},
      {"... short of the bound, infected", behind_junk(long_header(8 * 1024, kEicar)), "DETECTED", ""},
      {"forwarded messages under base64 too deep", behind_junk(forwarded(9, "harmless")), "ERROR",
       "parts nested too deep"},
      {"... short of the bound", behind_junk(forwarded(3, "harmless")), "CLEAN", ""},
      {"... short of the bound, infected", behind_junk(forwarded(3, kEicar)), "DETECTED", ""},
  };
  for (const auto& c : cases) ExpectVerdict(c.what, c.text, c.status, c.reason);
}

}  // namespace
