// Whole messages from a queue folder through the analyzer, with a scripted
// engine behind the bridge.
#include "gateway/analysis/mail_analizer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "common/testing/file_faults.h"
#include "common/testing/file_size_limit.h"
#include "gateway/core/stats.h"
#include "gateway/core/strings.h"
#include "gateway/analysis/check_status_names.h"
#include "gateway/mime/mime_parser.h"
#include "gateway/analysis/tests/analysis_fixture.h"
#include "tests/analysis/analysed.h"

namespace {

class MailAnalizerTest : public AnalysisFixture {
 protected:
  CBasicAVManager& Manager() override { return manager_; }
  // The bodies checked for a message forwarded under base64.
  std::vector<std::string> CheckedOfForwardedInBase64(const std::string& inner) {
    Start({Group("policy", "")});
    manager_.log.checked.clear();
    CEnvelope envelope = Receive(Multipart("Content-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n",
                                           Encoded(EncodeBase64, inner)),
                                 {"b@y.test"});
    EXPECT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
    return manager_.log.checked;
  }
  ScriptedManager manager_;
};

// A part file that cannot be written whole (the disk is full; here the file
// size limit) is not checked as if it were the part: ERROR, saying why.
TEST_F(MailAnalizerTest, APartFileCutShortIsNeverCheckedAsTheWholePart) {
  Start({Group("policy", "")});
  CEnvelope envelope = Receive(
      Multipart("Content-Type: text/plain\r\n", std::string(64, 'x') + "\r\n" + std::string(200000, 'y') + "\r\n"),
      {"b@y.test"});
  TakeLogLines();
  {
    const FileSizeLimit limit(65536);
    ASSERT_TRUE(limit.ok());
    manager_.log.checked.clear();
    EXPECT_NE(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
  }
  for (const std::string& checked : manager_.log.checked) {
    EXPECT_EQ(checked.find('y'), std::string::npos) << "a part cut short was checked: " << checked.size() << " bytes";
  }
  for (const std::string& line : TakeLogLines()) EXPECT_EQ(line.find("status=\"CLEAN\""), std::string::npos) << line;
}

TEST_F(MailAnalizerTest, CleanMessageGoesOnUnchanged) {
  Start({Group("policy", "")});
  const std::string text = Base64Attachment("harmless");
  CEnvelope envelope = Receive(text, {"b@y.test"});
  EXPECT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
  const auto queued = Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].envelope.GetId(), envelope.GetId());
  EXPECT_EQ(queued[0].data, text);
  EXPECT_TRUE(HasLine(TakeLogLines(), envelope.GetId() + ": SCANNED, group=\"policy\", nrcpt=1, srcid=" +
                                          envelope.GetId() + ", status=\"CLEAN\""));
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].verdicts, std::vector<int>{kVerdictClean});
  // Preamble, text part, attachment, epilogue: each part and the raw and
  // decoded form of the base64 attachment.
  EXPECT_EQ(manager_.log.checks, 5);
  // Nothing of the message stays in the analyzer's own temporary folder:
  // the part files it keeps for the next message hold no byte of it.
  const auto folders = FolderNames(scratch_.path() + "/tmp");
  ASSERT_EQ(folders.size(), 1u);
  for (const std::string& name : FolderNames(scratch_.path() + "/tmp/" + folders[0])) {
    const std::string left = ReadWhole(scratch_.path() + "/tmp/" + folders[0] + "/" + name);
    EXPECT_EQ(left.find_first_not_of('\0'), std::string::npos) << name;
  }
}

// Messages without a body, or with a header cut short, are clean, not
// errors: there is nothing that was not looked at.
TEST_F(MailAnalizerTest, MessagesWithoutBodyAreClean) {
  for (const std::string text : {"Subject: x\r\n", "Subject: x\r\n\r\n", "Subject: x"}) {
    SCOPED_TRACE(text);
    Start({Group("policy", "")});
    CEnvelope envelope = Receive(text, {"b@y.test"});
    ASSERT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0].verdicts, std::vector<int>{kVerdictClean});
    ClearQueued();
  }
}

std::string BlankedBoundary(std::string text) {
  const std::string plain = "boundary=\"b1\"";
  return text.replace(text.find(plain), plain.size(), "boundary = \"b1\"");
}

TEST_F(MailAnalizerTest, InfectedAttachmentsAreRemovedInEveryEncoding) {
  std::string qp_eicar = kEicar.substr(0, 30) + "=\r\n" + kEicar.substr(30) + "\r\n";
  struct Case {
    const char* what;
    std::string text;
    std::string kept;  // what the processed copy still holds
  };
  const Case cases[] = {
      {"base64", Base64Attachment(kEicar), "--b1\r\nContent-Type: text/plain\r\n\r\nhello\r\n--b1--\r\n"},
      // Blanks around the "=" of the boundary: mail clients still see the
      // parts, so the attachment must be found and not read as one raw body.
      {"blanks around boundary =", BlankedBoundary(Base64Attachment(kEicar)),
       "--b1\r\nContent-Type: text/plain\r\n\r\nhello\r\n--b1--\r\n"},
      {"quoted-printable",
       Multipart("Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: quoted-printable\r\n", qp_eicar),
       "hello\r\n--b1--\r\n"},
      {"uuencoded", "Subject: uu\r\n\r\nbefore\r\n" + Encoded(EncodeUuencode, kEicar, "eicar.com") + "after\r\n",
       "Subject: uu\r\n\r\nbefore\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Start({Group("policy", "")});
    CEnvelope envelope = Receive(c.text, {"b@y.test"});
    ASSERT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
    const Output copy = QueuedFor({"b@y.test"});
    EXPECT_NE(copy.envelope.GetId(), envelope.GetId());
    EXPECT_EQ(copy.data.find("EICAR"), std::string::npos) << copy.data;
    EXPECT_NE(copy.data.find(c.kept), std::string::npos) << copy.data;
    EXPECT_EQ(copy.envelope.GetSize(), copy.data.size());
    ExpectWellFormed(copy.data);
    // The received envelope is finished: its only recipient got the copy.
    EXPECT_EQ(Queued().size(), 1u);
    const auto lines = TakeLogLines();
    EXPECT_TRUE(HasLine(lines, copy.envelope.GetId() + ": SCANNED, group=\"policy\", nrcpt=1, srcid=" +
                                   envelope.GetId() + ", status=\"DETECTED\", names=\"EICAR-Test-File\""));
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0].verdicts, std::vector<int>{kVerdictInfected});
    EXPECT_EQ(records_[0].names, std::vector<std::string>{"EICAR-Test-File"});
    const auto stats = TakeStats();
    EXPECT_EQ(stats.at(static_cast<int>(StatId::kObjectsInfected)).first, 1);
    EXPECT_EQ(stats.at(static_cast<int>(StatId::kMessagesModified)).first, 1);
    ClearQueued();
  }
}

// The engine checks each part's bytes as a reader of the delivered message
// decodes them (the values are Python's email package's): blanks and TABs
// before a line end stay, in every encoding, the line end before a
// delimiter is the delimiter's, and the copy still holds every byte of the
// parts it keeps. Where other readers decode a body otherwise (blanks before
// line ends dropped from quoted-printable, base64 decoded on behind a
// padded group), their reading is checked too.
TEST_F(MailAnalizerTest, CheckedBytesAreTheDeliveredBytes) {
  struct Case {
    const char* what;
    std::string header;
    std::string body;
    std::vector<std::string> checked;  // the checks of the part, in order
  };
  const std::string lines = "ustar \r\n\thead\t \r\n \r\nlast  \r\n";
  const std::string plain = "ustar \r\n\thead\t \r\n \r\nlast  ";
  const Case cases[] = {
      {"8bit", "Content-Transfer-Encoding: 8bit\r\n", lines, {plain}},
      {"binary", "Content-Transfer-Encoding: binary\r\n", lines, {plain}},
      {"untyped", "", lines, {plain}},
      {"quoted-printable",
       "Content-Transfer-Encoding: quoted-printable\r\n",
       "q= \r\nsoft=\r\n end\t=3D=3d \r\nx==4z=\r\n",
       // Python's email package, then readers that drop the blanks before a
       // line end, that drop an "=" starting no escape, that keep it, that
       // keep it with the two bytes behind it; the body as it stands.
       {"q= \r\nsoft end\t== \r\nx=4z", "qsoft end\t==\r\nx=4z", "qsoft end\t== \r\nxz", "qsoft end\t== \r\nx==4z",
        "q= \r\nsoft end\t== \r\nx==4z", "q= \r\nsoft=\r\n end\t=3D=3d \r\nx==4z="}},
      {"quoted-printable read alike",
       "Content-Transfer-Encoding: quoted-printable\r\n",
       "a=3Db=\r\nc\r\n",
       {"a=bc", "a=3Db=\r\nc"}},
      {"base64 with padding inside",
       "Content-Transfer-Encoding: base64\r\n",
       "QUJD\r\nRA==\r\nRUZH\r\n",
       {"ABCD", "ABCDEFG", "QUJD\r\nRA==\r\nRUZH"}},
      {"base64 one character over",
       "Content-Transfer-Encoding: base64\r\n",
       "QUJD \r\nR\r\n",
       {"QUJD R", "ABC", "QUJD \r\nR"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start({Group("policy", "")});
    const std::string text =
        Multipart("Content-Type: application/octet-stream\r\n" + c.header, c.body) + "epilogue \r\n";
    const std::string with_eicar =
        Multipart("Content-Type: application/octet-stream\r\n" + c.header, c.body + "--b1\r\n\r\n" + kEicar + "\r\n");
    manager_.log.checked.clear();
    CEnvelope clean = Receive(text, {"b@y.test"});
    ASSERT_EQ(Analysed(queue_, *analyzer_, clean), AnalysisOutcome::kDone);
    // Preamble, text part, the part, epilogue.
    const std::vector<std::string>& checked = manager_.log.checked;
    ASSERT_EQ(checked.size(), 3 + c.checked.size());
    EXPECT_EQ(std::vector<std::string>(checked.begin() + 2, checked.end() - 1), c.checked);
    EXPECT_EQ(checked.back(), "epilogue \r\n");
    EXPECT_EQ(QueuedFor({"b@y.test"}).data, text);
    ClearQueued();
    // The copy without the infected part keeps the part as it was sent.
    CEnvelope infected = Receive(with_eicar, {"b@y.test"});
    ASSERT_EQ(Analysed(queue_, *analyzer_, infected), AnalysisOutcome::kDone);
    const Output copy = QueuedFor({"b@y.test"});
    EXPECT_NE(copy.data.find(c.header + "\r\n" + c.body + "--b1"), std::string::npos) << copy.data;
    EXPECT_EQ(copy.data.find("EICAR"), std::string::npos);
    ClearQueued();
  }
}

// EICAR where only another reader decodes it, and the status each shape
// gives: the part is checked as each reader reads it, or is malformed.
TEST_F(MailAnalizerTest, PartsAreCheckedAsEveryReaderReadsThem) {
  // EICAR cut before an "R": no hex digit behind the cut.
  const std::string half = kEicar.substr(0, 32);
  const std::string rest = kEicar.substr(32);
  const std::string octet = "Content-Type: application/octet-stream\r\n";
  const std::string qp = octet + "Content-Transfer-Encoding: quoted-printable\r\n";
  const std::string base64 = "Content-Transfer-Encoding: base64\r\n";
  // Behind "xx" Python's base64 reading is out of step: no EICAR in it.
  const std::string eicar64 = Encoded(EncodeBase64, kEicar);
  std::string uu = Encoded(EncodeUuencode, kEicar);
  struct Case {
    const char* what;
    std::string text;
    const char* status;
  };
  const Case cases[] = {
      {"qp = and a digit dropped", Multipart(qp, half + "=4" + rest + "\r\n"), "DETECTED"},
      {"qp = and FF before a line end", Multipart(qp, half + "=\f\r\n" + rest + "\r\n"), "DETECTED"},
      {"qp decoded CR dropped", Multipart(qp, half + "=0D" + rest + "\r\n"), "DETECTED"},
      // The worst reading stands, not the first one that is not clean.
      {"qp suspicious in Python's reading", Multipart(qp, "SUSPECT " + half + "=4" + rest + "\r\n"), "DETECTED"},
      {"BEGIN in a text", "Subject: uu\r\n\r\nbefore\r\nBEGIN 644 e.com\r\n" + uu + "END\r\nafter\r\n", "DETECTED"},
      {"BEGIN behind text in x-uuencode",
       Multipart(octet + "Content-Transfer-Encoding: x-uuencode\r\n", "Hello\r\n`\r\nBEGIN 644 e.com\r\n" + uu),
       "DETECTED"},
      {"header read on, no field behind", Multipart(octet + base64 + "xx\r\n", "\r\n" + eicar64), "DETECTED"},
      {"header read on, a field behind", Multipart(octet + "xx\r\n" + base64, eicar64), "DETECTED"},
      {"header read on past a delimiter",
       Multipart(octet + base64 + "xx\r\n--b1\r\nContent-Type: text/plain\r\n", eicar64), "DETECTED"},
      {"delimiter in another case",
       Multipart(octet + base64, Encoded(EncodeBase64, "harmless") + "--B1\r\n" + octet + base64 + "\r\n" + eicar64),
       "DETECTED"},
      {"broken header, clean", Multipart("Content-Type: text/html\r\n<html>\r\n", "<p>a</p>\r\n\r\n<p>b</p>\r\n"),
       "CLEAN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Start({Group("policy", "")});
    CEnvelope envelope = Receive(c.text, {"b@y.test"});
    ASSERT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
    const auto lines = TakeLogLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find("srcid=" + envelope.GetId() + ", status=\"" + c.status + "\"") != std::string::npos;
    })) << ::testing::PrintToString(lines);
    ClearQueued();
  }
  // In a message forwarded under base64: a CR alone after "=" ends the line
  // for ripmime, and a part header is read on there too.
  for (const std::string& part :
       {qp + "\r\n" + half + "=\r" + rest + "\r\n", octet + base64 + "xx\r\n\r\n" + eicar64}) {
    const std::string inner =
        "Subject: inner\r\nContent-Type: multipart/mixed; boundary=\"i\"\r\n\r\n--i\r\n" + part + "--i--\r\n";
    const std::vector<std::string> checked = CheckedOfForwardedInBase64(inner);
    EXPECT_TRUE(std::any_of(checked.begin(), checked.end(), [](const std::string& body) {
      return body.starts_with(kEicar);
    })) << ::testing::PrintToString(checked);
  }
}

TEST_F(MailAnalizerTest, FiltersByMimeTypeAndName) {
  struct Case {
    const char* what;
    std::vector<std::string> include_mime;
    std::vector<std::string> include_name;
    std::string node;
  };
  const Case cases[] = {
      {"mime", {"application/x-msdownload"}, {}, "FILTERED_MIME"},
      {"name", {}, {"*.exe"}, "FILTERED_NAME"},
      {"both: the MIME test wins", {"application/*"}, {"*.exe"}, "FILTERED_MIME"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CPolicyGroup group = Group("policy", "");
    group.IncludeByMime = c.include_mime;
    group.IncludeByName = c.include_name;
    group.ActionFiltered = ACTION_PLACEHOLDER;
    group.PlaceholderTemplate =
        "Content-Type: text/plain%CRLF%%CRLF%<FOR PART==\"*\">%PARTNAME% %PARTSTATUS% %PARTACTION%"
        "<FOR SCAN_RESULT==\"*\"><FOR " +
        c.node + "==\"*\"> mask=%" + c.node + "%</FOR></FOR></FOR>%CRLF%";
    group.NotifyAdmin = {CS_FILTERED};
    group.NotifyAdminTemplate =
        "From: %SENDER%%CRLF%To: admin@gw.test%CRLF%Subject: filtered%CRLF%%CRLF%"
        "<FOR PART==\"*\">%PARTNAME% %PARTSTATUS%%CRLF%</FOR>";
    Start({group});
    CEnvelope envelope = Receive(Base64Attachment("harmless", "run.exe", "application/x-msdownload"), {"b@y.test"});
    ASSERT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
    const Output copy = QueuedFor({"b@y.test"});
    const std::string mask = c.node == std::string("FILTERED_MIME") ? c.include_mime[0] : c.include_name[0];
    EXPECT_NE(copy.data.find("hello\r\n--b1\r\nContent-Type: text/plain\r\n\r\nrun.exe FILTERED placeholder mask=" +
                             mask + "\r\n--b1--\r\n"),
              std::string::npos)
        << copy.data;
    ExpectWellFormed(copy.data);
    const Output notice = QueuedFor({"admin@gw.test"});
    EXPECT_EQ(notice.envelope.GetSender(), "");
    EXPECT_NE(notice.data.find("run.exe FILTERED\r\n"), std::string::npos) << notice.data;
    ExpectWellFormed(notice.data);
    // The log names the mask, and nothing before it.
    const std::string note = (c.node == std::string("FILTERED_MIME") ? "MIME" : "name") + std::string(" match mask:");
    const auto lines = TakeLogLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.ends_with(": SCANNED, group=\"policy\", nrcpt=1, srcid=" + envelope.GetId() +
                            ", status=\"FILTERED\", names=\"" + note + mask + "\"");
    })) << ::testing::PrintToString(lines);
    // A part that is only filtered leaves the message clean in the
    // statistics.
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0].verdicts, std::vector<int>{kVerdictClean});
    ClearQueued();
  }
}

// A uuencoded block has no header: it carries a file, and is filtered and
// shown as a file of no named type; the text around it stays plain text.
TEST_F(MailAnalizerTest, AUuencodedBlockIsFilteredAndShownAsAFile) {
  const struct {
    const char* what;
    std::string content;
    std::vector<std::string> include_mime;
    const char* status;
  } cases[] = {
      {"filtered by its type", "harmless", {"application/octet-stream"}, "FILTERED"},
      {"infected", kEicar, {}, "DETECTED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CPolicyGroup group = Group("policy", "");
    group.IncludeByMime = c.include_mime;
    group.ActionFiltered = ACTION_REMOVE;
    group.NotifyAdmin = {CS_FILTERED, CS_DETECTED};
    group.NotifyAdminTemplate =
        "Subject: x%CRLF%%CRLF%<FOR PART==\"*\"><FOR SCAN_RESULT!=\"CLEAN\">"
        "%PARTNAME%|%PARTMIMETYPE%|%PARTSTATUS%%CRLF%</FOR></FOR>";
    Start({group});
    const std::string text =
        "Subject: uu\r\n\r\nbefore\r\n" + Encoded(EncodeUuencode, c.content, "run.bin") + "after\r\n";
    CEnvelope envelope = Receive(text, {"b@y.test"});
    ASSERT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
    const std::string copy = QueuedFor({"b@y.test"}).data;
    EXPECT_EQ(copy.find("run.bin"), std::string::npos) << copy;
    EXPECT_TRUE(copy.ends_with("after\r\n")) << copy;
    EXPECT_EQ(QueuedFor({"admin@gw.test"}).data,
              "Subject: x\r\n\r\nrun.bin|application/octet-stream|" + std::string(c.status) + "\r\n");
    ClearQueued();
  }
}

// A log line lists a bounded number of names and counts the rest; the
// notice lists them all.
TEST_F(MailAnalizerTest, ALogLineListsABoundedNumberOfNames) {
  constexpr int kParts = 40;
  std::string text = "Subject: many\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\n";
  for (int i = 0; i < kParts; ++i) {
    text += "--m\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
            Encoded(EncodeBase64, kEicar);
  }
  text += "--m--\r\n";
  CPolicyGroup group = Group("policy", "");
  group.BlockMessage = {CS_DETECTED};
  Start({group});
  CEnvelope envelope = Receive(text, {"b@y.test"});
  ASSERT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
  std::string listed = "EICAR-Test-File";
  for (int i = 1; i < 32; ++i) listed += ", EICAR-Test-File";
  const std::string names = "names=\"" + listed + " and 8 more\"";
  const auto lines = TakeLogLines();
  EXPECT_TRUE(HasLine(lines, envelope.GetId() + ": SCANNED, group=\"policy\", nrcpt=1, srcid=" + envelope.GetId() +
                                 ", status=\"DETECTED\", " + names + ", blocked"))
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(HasLine(lines, envelope.GetId() + ": BLOCKED, rcpt=<b@y.test>, size=" +
                                 std::to_string(envelope.GetSize()) + ", status=\"DETECTED\", " + names));
}

TEST_F(MailAnalizerTest, CuredPartIsEncodedAgain) {
  CPolicyGroup group = Group("policy", "");
  group.ActionDisinfected = ACTION_CURE;
  Start({group}, true);
  CEnvelope envelope = Receive(Base64Attachment("CURE-ME"), {"b@y.test"});
  ASSERT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
  const Output copy = QueuedFor({"b@y.test"});
  EXPECT_NE(copy.data.find("Content-Transfer-Encoding: base64\r\n\r\n" + Encoded(EncodeBase64, "cured content\n") +
                           "--b1--\r\n"),
            std::string::npos)
      << copy.data;
  ExpectWellFormed(copy.data);
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].verdicts, std::vector<int>{kVerdictCured});
}

// Parts that could not be looked at are ERROR and take the group's
// ActionError: a malformed part, a scanner that dies or times out, an
// answer without a verdict. None of them passes as clean.
TEST_F(MailAnalizerTest, UncheckablePartsTakeTheErrorAction) {
  const std::string malformed =
      "Subject: m\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
      "--b1\r\nContent-Type: text/plain\r\nContent-Type: application/x-msdownload\r\n\r\nok\r\n"
      "--b1--\r\n";
  const std::pair<const char*, std::string> cases[] = {
      {"malformed part", malformed},
      {"engine dies", Base64Attachment("ENGINE-DIES")},
      {"no verdict", Base64Attachment("NO-VERDICT")},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    CPolicyGroup group = Group("policy", "");
    group.ActionError = ACTION_PLACEHOLDER;
    group.PlaceholderTemplate =
        "Content-Type: text/plain%CRLF%%CRLF%<FOR PART==\"*\"><FOR SCAN_RESULT==\"*\">"
        "checked: %PARTSTATUS% %SCAN_RESULT%</FOR></FOR>%CRLF%";
    group.SaveInQB = {CS_ERROR};
    Start({group});
    CEnvelope envelope = Receive(text, {"b@y.test"});
    ASSERT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
    const Output copy = QueuedFor({"b@y.test"});
    EXPECT_NE(copy.data.find("checked: ERROR"), std::string::npos) << copy.data;
    EXPECT_EQ(copy.data.find("ENGINE-DIES"), std::string::npos);
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0].verdicts, std::vector<int>{kVerdictError});
    // The quarantine copy of an ERROR message, named by the envelope id.
    const std::string saved = ReadWhole(scratch_.path() + "/quarantine/" + envelope.GetId());
    EXPECT_EQ(saved, "MAIL FROM: a@x.test\nRCPT TO: b@y.test\nDIAGNOSIS: ERROR\n\n" + text);
    ClearQueued();
  }
}

// A blocked message says why in the log and the notices: the engine's own
// word (even where the policy takes it for an error) or the parser's, and
// that the message was blocked.
TEST_F(MailAnalizerTest, BlockedMessagesSayWhy) {
  const std::string malformed =
      "Subject: m\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
      "--b1\r\nContent-Type: text/plain\r\nContent-Type: multipart/mixed; boundary=b2\r\n\r\nok\r\n"
      "--b1--\r\n";
  const struct {
    const char* what;
    std::string text;
    const char* status;
    std::string reason;
    // The message's reasons, when they are more than the part's.
    std::string reasons = std::string();
  } cases[] = {
      {"malformed part", malformed, "ERROR", mime_malformed::kTwoContentTypes},
      {"engine dies", Base64Attachment("ENGINE-DIES"), "ERROR", "the engine failed (error 7: scanning child ended)"},
      {"no verdict", Base64Attachment("NO-VERDICT"), "ERROR",
       "not completely checked (a size, depth or time limit of the engine was reached, or a module failed)"},
      {"corrupted", Base64Attachment("CORRUPT-ME"), "ERROR", "corrupted"},
      {"unsupported method", Base64Attachment("BZIP2-INSIDE"), "ERROR", "unsupported compression method"},
      {"split archive", Base64Attachment("SPLIT-PIECE"), "ERROR", "a piece of a split archive"},
      {"encrypted", Base64Attachment("LOCKED-UP"), "PROTECTED", "encrypted"},
      // The message's time is spent with it: the empty text after its last
      // part is not checked either.
      {"timed out", Base64Attachment("SLOW-DEATH"), "ERROR", "the engine timed out after 1 s",
       "the engine timed out after 1 s; the check of the message timed out after 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CPolicyGroup group = Group("policy", "");
    group.BlockMessage = group.NotifyAdmin = {CS_ERROR, CS_PROTECTED};
    group.ActionError = group.ActionProtected = ACTION_PLACEHOLDER;
    group.NotifyAdminTemplate =
        "From: %SENDER%%CRLF%To: admin@gw.test%CRLF%Subject: blocked%CRLF%%CRLF%"
        "%OUTCOME%: %REASON%%CRLF%<FOR PART==\"*\"><FOR SCAN_RESULT!=\"CLEAN\">%PARTSTATUS%"
        "<FOR PARTREASON==\"*\"> (%PARTREASON%)</FOR><FOR OUTCOME==\"delivered\">, %PARTACTION%</FOR>%CRLF%"
        "</FOR></FOR>";
    Start({group}, false, 1);
    CEnvelope envelope = Receive(c.text, {"b@y.test"});
    ASSERT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
    const std::string reasons = c.reasons.empty() ? c.reason : c.reasons;
    const Output notice = QueuedFor({"admin@gw.test"});
    EXPECT_NE(notice.data.find("\r\n\r\nblocked: " + reasons + "\r\n" + c.status + " (" + c.reason + ")\r\n"),
              std::string::npos)
        << notice.data;
    EXPECT_EQ(notice.data.find("placeholder"), std::string::npos) << notice.data;
    const auto lines = TakeLogLines();
    const std::string verdict = "status=\"" + std::string(c.status) + "\", names=\"\", reason=\"" + reasons + "\"";
    EXPECT_TRUE(HasLine(lines, envelope.GetId() + ": SCANNED, group=\"policy\", nrcpt=1, srcid=" + envelope.GetId() +
                                   ", " + verdict + ", blocked"));
    EXPECT_TRUE(HasLine(lines, envelope.GetId() + ": BLOCKED, rcpt=<b@y.test>, size=" +
                                   std::to_string(envelope.GetSize()) + ", " + verdict));
    ClearQueued();
  }
}

// A message gets the time of one check as a whole: once it is spent, the
// parts left are not checked, and the message is an error, never clean,
// saying why. The next message has its own time.
TEST_F(MailAnalizerTest, AMessageIsCheckedWithinItsTimeOut) {
  FakeClock clock;
  SetCurrentClock(&clock);
  manager_.log.clock = &clock;
  CPolicyGroup group = Group("policy", "");
  group.BlockMessage = {CS_ERROR};
  Start({group}, false, 10);
  const std::string slow =
      "Subject: slow\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nTAKES-6-S\r\n"
      "--b\r\n\r\nTAKES-6-S\r\n--b\r\n\r\nclean\r\n--b--\r\n";
  CEnvelope envelope = Receive(slow, {"b@y.test"});
  ASSERT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
  // The preamble and the first part get the whole time-out, the second what
  // is left of it; the rest comes too late.
  EXPECT_EQ(manager_.log.timeouts, (std::vector<uint32_t>{10, 10, 4}));
  EXPECT_TRUE(HasLine(TakeLogLines(), envelope.GetId() +
                                          ": SCANNED, group=\"policy\", nrcpt=1, srcid=" + envelope.GetId() +
                                          ", status=\"ERROR\", names=\"\", reason=\"the check of the message timed "
                                          "out after 10 s\", blocked"));
  EXPECT_TRUE(Queued().empty());

  manager_.log.timeouts.clear();
  CEnvelope next = Receive(Multipart("Content-Type: text/plain\r\n", "clean\r\n"), {"b@y.test"});
  ASSERT_EQ(Analysed(queue_, *analyzer_, next), AnalysisOutcome::kDone);
  EXPECT_EQ(manager_.log.timeouts, std::vector<uint32_t>(manager_.log.timeouts.size(), 10u));
  EXPECT_EQ(QueuedFor({"b@y.test"}).envelope.GetRecipientAddresses(), std::vector<std::string>{"b@y.test"});
  SetCurrentClock(nullptr);
}

// The notices list every part with a finding but a bounded number of clean
// parts, and say how many they left out: what a message of many parts holds
// in memory does not grow with its clean parts.
TEST_F(MailAnalizerTest, NoticesListFindingsAndCountTheCleanPartsBeyondTheirBound) {
  const struct {
    size_t empty_parts;
    std::string listed;  // what the notice says after its clean parts
  } cases[] = {
      {3, "DETECTED CLEAN |"},
      // With the preamble and the epilogue, the clean parts are 7 more than are listed.
      {CMailAnalizer::kListedCleanParts + 5, "DETECTED |7 left out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.empty_parts);
    std::string text = "Subject: many\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
    for (size_t i = 0; i < c.empty_parts; ++i) text += "--b\r\n\r\n";
    text += "--b\r\nContent-Type: application/octet-stream\r\n\r\n" + kEicar + "\r\n--b--\r\n";
    CPolicyGroup group = Group("policy", "");
    group.NotifyAdmin = {CS_DETECTED};
    group.NotifyAdminTemplate =
        "From: %SENDER%%CRLF%To: admin@gw.test%CRLF%Subject: found%CRLF%%CRLF%"
        "<FOR PART==\"*\">%PARTSTATUS% </FOR>|<FOR OMITTED_PARTS==\"*\">%OMITTED_PARTS% left out</FOR>%CRLF%";
    // A thousand parts through the engine under the sanitizers of a busy
    // machine may take longer than the usual 10 s: the time-out is not what
    // this looks at.
    Start({group}, false, 120);
    CEnvelope envelope = Receive(text, {"b@y.test"});
    ASSERT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
    // The list is one line of the template: the notice folds it at its
    // blanks, and unfolded it reads whole.
    std::string notice = QueuedFor({"admin@gw.test"}).data;
    for (size_t fold; (fold = notice.find("\r\n ")) != std::string::npos;) notice.erase(fold, 2);
    const size_t listed_clean = std::min(c.empty_parts + 1, CMailAnalizer::kListedCleanParts);
    std::string expected;
    for (size_t i = 0; i < listed_clean; ++i) expected += "CLEAN ";
    EXPECT_TRUE(notice.ends_with("\r\n\r\n" + expected + c.listed + "\r\n")) << notice.substr(notice.size() - 200);
    ClearQueued();
  }
}

// A notice declares UTF-8, and what it lists of the message is UTF-8 too:
// each byte of no character (a raw ISO-8859-1 name, an encoded word of bytes
// that are no UTF-8, an 8-bit byte in the Message-ID) is shown as U+FFFD,
// names decoded from another charset as they read. A notice whose template
// writes nothing for this message, or a header alone, goes out as the
// built-in text, saying so in the log.
TEST_F(MailAnalizerTest, NoticesAreUtf8AndNeverEmpty) {
  const std::string kReplaced = "\xEF\xBF\xBD";
  std::string text = "Subject: names\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
  for (const char* name : {"r\xE9sum\xE9.com", "=?utf-8?Q?=FF=FE.com?=", "=?iso-8859-1?Q?caf=E9.com?="}) {
    text +=
        std::string("--b\r\nContent-Type: application/octet-stream; name=\"") + name + "\"\r\n\r\n" + kEicar + "\r\n";
  }
  text += "--b--\r\n";
  const struct {
    const char* template_text;
    std::vector<std::string> shown;
    bool built_in;
  } cases[] = {
      {"From: %SENDER%%CRLF%To: admin@gw.test%CRLF%Subject: names%CRLF%%CRLF%%ORIG_MESSAGE_ID%"
       "<FOR PART==\"*\"> %PARTNAME%</FOR>%CRLF%",
       {"<m" + kReplaced + "@x.test>", "r" + kReplaced + "sum" + kReplaced + ".com", kReplaced + kReplaced + ".com",
        "caf\xC3\xA9.com"},
       false},
      {"<FOR NO_SUCH_NODE==\"*\">From: %SENDER%%CRLF%%CRLF%names%CRLF%</FOR>\n",
       {"Content-Type: text/plain; charset=utf-8", "The mail gateway gw.test found a message that its policy acts on.",
        "Message-ID: <m" + kReplaced + "@x.test>", "part \"r" + kReplaced + "sum" + kReplaced + ".com\""},
       true},
      {"From: %SENDER%%CRLF%Subject: names%CRLF%\n",
       {"The mail gateway gw.test found a message that its policy acts on."},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.template_text);
    CPolicyGroup group = Group("policy", "");
    group.NotifyAdmin = {CS_DETECTED};
    group.NotifyAdminTemplate = c.template_text;
    Start({group});
    CEnvelope envelope = Receive(text, {"b@y.test"});
    envelope.SetMessageId("<m\xE9@x.test>");
    TakeLogLines();
    ASSERT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
    const std::string notice = QueuedFor({"admin@gw.test"}).data;
    EXPECT_EQ(ValidUtf8(notice), notice);
    for (const std::string& shown : c.shown)
      EXPECT_NE(notice.find(shown), std::string::npos) << shown << "\n" << notice;
    EXPECT_EQ(HasLine(TakeLogLines(), envelope.GetId() +
                                          ": Notification for admin: its template writes no text for this message; "
                                          "the built-in text is sent instead."),
              c.built_in);
    ClearQueued();
  }
}

// A filtered part hides no part that could not be checked: the copy goes
// where that part's status sends it, under its name, and the log says it.
TEST_F(MailAnalizerTest, FilteredPartHidesNoUncheckedPart) {
  struct Case {
    std::string second_part;
    const char* folder;
    const char* status;
  };
  const Case cases[] = {
      {"ENGINE-DIES", "quarantine", "ERROR"},
      {"SUSPECT", "quarantine", "SUSPICION"},
      {"plain text", "backup", "FILTERED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    CPolicyGroup group = Group("policy", "");
    group.IncludeByName = {"*.com"};
    group.SaveInQB = {CS_FILTERED, CS_ERROR, CS_SUSPICION};
    Start({group});
    const std::string text =
        Multipart("Content-Type: text/plain; name=a.com\r\n", "x\r\n--b1\r\n\r\n" + c.second_part + "\r\n");
    CEnvelope envelope = Receive(text, {"b@y.test"});
    ASSERT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
    const std::string saved = ReadWhole(scratch_.path() + "/" + c.folder + "/" + envelope.GetId());
    EXPECT_EQ(saved, "MAIL FROM: a@x.test\nRCPT TO: b@y.test\nDIAGNOSIS: " + std::string(c.status) + "\n\n" + text);
    const auto lines = TakeLogLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(": SCANNED, group=\"policy\"") != std::string::npos &&
             line.find(std::string("status=\"") + c.status + "\"") != std::string::npos;
    })) << c.status;
    ClearQueued();
  }
}

// Three recipients in three groups: one gets the infected part removed,
// one a placeholder, one nothing (blocked); the administrator hears of it.
TEST_F(MailAnalizerTest, GroupsApplyTheirOwnActions) {
  CPolicyGroup remove = Group("remove", "r1@y.test");
  CPolicyGroup placeholder = Group("placeholder", "r2@y.test");
  placeholder.ActionInfected = ACTION_PLACEHOLDER;
  placeholder.PlaceholderTemplate =
      "Content-Type: text/plain%CRLF%%CRLF%removed: <FOR PART==\"*\">%PARTNAME%"
      "<FOR SCAN_RESULT==\"*\"><FOR VIRUS_NAME==\"*\"> (%VIRUS_NAME%)</FOR></FOR>"
      "</FOR>%CRLF%";
  CPolicyGroup block = Group("block", "r3@y.test");
  block.BlockMessage = {CS_DETECTED};
  block.NotifyAdmin = {CS_DETECTED};
  block.SaveInQB = {CS_DETECTED};
  block.NotifyAdminTemplate =
      "From: %SENDER%%CRLF%To: admin@gw.test%CRLF%Subject: blocked%CRLF%%CRLF%"
      "<FOR NOTIFY_TYPE==\"ADMIN\">ADMIN</FOR> <FOR RECIPIENT==\"*\">%RCPT_ADDR%</FOR>"
      "<FOR Q_ACTION==\"BACKUP\"> BACKUP %QUARANTINE_ID%</FOR>%CRLF%%SOURCEFILE%";
  Start({remove, placeholder, block});
  const std::string text = Base64Attachment(kEicar, "eicar.com");
  CEnvelope envelope = Receive(text, {"r1@y.test", "r2@y.test", "r3@y.test"});
  ASSERT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
  // Once per part for all groups: preamble, text, attachment (decoded, found
  // at once), epilogue.
  EXPECT_EQ(manager_.log.checks, 4);

  const std::string head =
      "From: a@x.test\r\nTo: b@y.test\r\nSubject: test\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
      "preamble\r\n--b1\r\nContent-Type: text/plain\r\n\r\nhello\r\n";
  EXPECT_EQ(QueuedFor({"r1@y.test"}).data, head + "--b1--\r\n");
  EXPECT_EQ(QueuedFor({"r2@y.test"}).data,
            head + "--b1\r\nContent-Type: text/plain\r\n\r\nremoved: eicar.com (EICAR-Test-File)\r\n--b1--\r\n");
  ExpectWellFormed(QueuedFor({"r1@y.test"}).data);
  ExpectWellFormed(QueuedFor({"r2@y.test"}).data);

  const Output notice = QueuedFor({"admin@gw.test"});
  EXPECT_EQ(notice.data,
            "From: postmaster@gw.test\r\nTo: admin@gw.test\r\nSubject: blocked\r\n\r\nADMIN r3@y.test "
            "BACKUP " +
                envelope.GetId() + "\r\n" + text);
  ExpectWellFormed(notice.data);
  EXPECT_EQ(Queued().size(), 3u);  // two copies and the notice; the received envelope is finished
  EXPECT_EQ(ReadWhole(scratch_.path() + "/backup/" + envelope.GetId()),
            "MAIL FROM: a@x.test\nRCPT TO: r3@y.test\nDIAGNOSIS: DETECTED\n\n" + text);

  const auto lines = TakeLogLines();
  // One line says whose mail was blocked, what was found and why.
  EXPECT_TRUE(HasLine(lines, envelope.GetId() + ": BLOCKED, rcpt=<r3@y.test>, size=" + std::to_string(text.size()) +
                                 ", status=\"DETECTED\", names=\"EICAR-Test-File\""));
  EXPECT_TRUE(HasLine(lines, envelope.GetId() + ": SCANNED, group=\"block\", nrcpt=1, srcid=" + envelope.GetId() +
                                 ", status=\"DETECTED\", names=\"EICAR-Test-File\", blocked"));
  const auto stats = TakeStats();
  EXPECT_EQ(stats.at(static_cast<int>(StatId::kCheckedMessages)).first, 3);
  EXPECT_EQ(stats.at(static_cast<int>(StatId::kMessagesBlocked)).first, 1);
  EXPECT_EQ(stats.at(static_cast<int>(StatId::kMessagesModified)).first, 2);
  EXPECT_EQ(stats.at(static_cast<int>(StatId::kNotificationsForAdmin)).first, 1);
  EXPECT_EQ(stats.at(static_cast<int>(StatId::kObjectsInfected)).first, 1);
}

TEST_F(MailAnalizerTest, ProcessedCopyKeepsDsnRequestsAndGroupsSaveApart) {
  CPolicyGroup first = Group("first", "r1@y.test");
  CPolicyGroup second = Group("second", "r2@y.test");
  first.SaveInQB = second.SaveInQB = {CS_DETECTED};
  first.NotifyAdmin = second.NotifyAdmin = {CS_DETECTED};
  first.NotifyAdminTemplate = second.NotifyAdminTemplate =
      "Subject: x%CRLF%%CRLF%<FOR RECIPIENT==\"*\">%RCPT_ADDR%</FOR> <FOR Q_ACTION==\"BACKUP\">%QUARANTINE_ID%</FOR>";
  Start({first, second});
  CEnvelope envelope = Receive(Base64Attachment(kEicar), {});
  envelope.SetRet('2');
  envelope.SetEnvId("env-1");
  envelope.AddRecipient("r1@y.test", NotifySet{kNotifyFailure, kNotifyDelay}, "rfc822;orig@y.test");
  envelope.AddRecipient("r2@y.test", NotifySet{kNotifyNever}, std::string());
  const std::string argument = envelope.GetRecipients()[0].rcpt_argument;
  ASSERT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
  const Output copy = QueuedFor({"r1@y.test"});
  EXPECT_EQ(copy.envelope.GetRet(), '2');
  EXPECT_EQ(copy.envelope.GetEnvId(), "env-1");
  EXPECT_EQ(copy.envelope.GetRecipients()[0].rcpt_argument, argument);
  EXPECT_EQ(copy.envelope.GetSize(), copy.data.size());
  EXPECT_EQ(QueuedFor({"r2@y.test"}).envelope.GetRecipients()[0].notify, NotifySet{kNotifyNever});
  // Both groups keep their backup in the one folder, and each notification
  // names the file that holds its group's copy.
  EXPECT_EQ(FolderNames(scratch_.path() + "/backup"),
            (std::vector<std::string>{envelope.GetId(), envelope.GetId() + ".2"}));
  std::vector<std::string> notices;
  for (const Output& output : Queued()) {
    if (output.recipients == std::vector<std::string>{"admin@gw.test"}) notices.push_back(output.data);
  }
  std::sort(notices.begin(), notices.end());
  EXPECT_EQ(notices, (std::vector<std::string>{"Subject: x\r\n\r\nr1@y.test " + envelope.GetId() + "\r\n",
                                               "Subject: x\r\n\r\nr2@y.test " + envelope.GetId() + ".2\r\n"}));
}

// A backup or quarantine copy that cannot be written is logged with its
// reason; the notification says so instead of naming a copy. A blocked
// message whose copy is all that would be left of it is not dropped: the
// envelope waits and is analysed again.
TEST_F(MailAnalizerTest, CopiesThatCannotBeWrittenAreNotClaimed) {
  for (const bool block : {false, true}) {
    SCOPED_TRACE(block ? "blocked" : "processed copy");
    CPolicyGroup group = Group("policy", "");
    group.BackupPath = scratch_.path() + "/gone";
    group.SaveInQB = group.NotifyAdmin = {CS_DETECTED};
    if (block) group.BlockMessage = {CS_DETECTED};
    group.NotifyAdminTemplate =
        "Subject: x%CRLF%%CRLF%<FOR Q_ACTION==\"BACKUP\">kept as %QUARANTINE_ID%</FOR>"
        "<FOR Q_ACTION==\"FAILED\">no copy: %COPY_ERROR%</FOR>";
    Start({group});
    CEnvelope envelope = Receive(Base64Attachment(kEicar), {"b@y.test"});
    const std::string reason = "cannot create the file: No such file or directory";
    if (block) {
      EXPECT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kRetryLater);
      EXPECT_TRUE(Queued().empty());
      EXPECT_EQ(Queued(esToCheck).size(), 1u);
    } else {
      ASSERT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
      EXPECT_EQ(QueuedFor({"admin@gw.test"}).data, "Subject: x\r\n\r\nno copy: " + reason + "\r\n");
    }
    const auto lines = TakeLogLines();
    EXPECT_TRUE(HasLine(lines, envelope.GetId() + ": BACKUP: Message cannot be stored in backup, file: " +
                                   scratch_.path() + "/gone/" + envelope.GetId() + ": " + reason + "."));
    bool scanned = false;
    for (const auto& line : lines) scanned = scanned || line.find("SCANNED") != std::string::npos;
    EXPECT_EQ(scanned, !block);
    for (auto& output : Queued(esToCheck)) MoveByStep(queue_, output.envelope, esFinished);
    ClearQueued();
  }
}

// An envelope whose analysis cannot finish keeps every recipient and comes
// back later; nothing was queued for it. The third failure keeps it in
// quarantine and tells the administrator.
TEST_F(MailAnalizerTest, FailedAnalysisIsRetriedThenQuarantined) {
  CPolicyGroup group = Group("policy", "");
  group.NotifyAdminTemplate =
      "From: %SENDER%%CRLF%Subject: held%CRLF%%CRLF%<FOR Q_ACTION==\"QUARANTINE\">"
      "QUARANTINE %QUARANTINE_ID%</FOR>%CRLF%";
  Start({group});
  const std::string text = Base64Attachment(kEicar);
  CEnvelope envelope = Receive(text, {"b@y.test", "c@y.test"});
  std::string data_path;
  queue_.GetDataFilePath(envelope, data_path);
  // The data file may not be opened (neither a shortage nor a damaged
  // message).
  auto unreadable = std::make_unique<FileFaults>(kFaultOpen, data_path, EACCES);

  EXPECT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kRetryLater);
  EXPECT_TRUE(Queued().empty());
  auto waiting = Queued(esToCheck);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].recipients, (std::vector<std::string>{"b@y.test", "c@y.test"}));
  EXPECT_FALSE(CMailAnalizer::IsAnalysisDue(waiting[0].envelope));

  // Not due yet: it goes straight back.
  ASSERT_TRUE(MoveByStep(queue_, waiting[0].envelope, esChecking));
  EXPECT_EQ(Analysed(queue_, *analyzer_, waiting[0].envelope), AnalysisOutcome::kNotDue);

  // Two more failures (the back-off is waived here by hand).
  CEnvelope again = Queued(esToCheck)[0].envelope;
  for (int attempt = 2; attempt <= 3; ++attempt) {
    time_t first, last, next;
    std::string diagnostic;
    again.GetRetryInfo(first, last, next, diagnostic);
    again.SetRetryInfo(first, last, 0, diagnostic);
    ASSERT_TRUE(MoveByStep(queue_, again, esChecking));
    if (attempt == 3) {
      // The data file is there again for the third try, but the analysis
      // still fails: the temporary folder cannot be made.
      unreadable.reset();
      analyzer_->Init("/nonexistent", {group}, &queue_, proxy_.get(), true, "");
    }
    const AnalysisOutcome outcome = Analysed(queue_, *analyzer_, again);
    if (attempt == 2) {
      EXPECT_EQ(outcome, AnalysisOutcome::kRetryLater);
      again = Queued(esToCheck)[0].envelope;
      // As if an earlier analysis had queued its notifications: the notice
      // of the quarantine is another one and still goes.
      again.SetNotificationsQueued(true);
    } else {
      EXPECT_EQ(outcome, AnalysisOutcome::kQuarantined);
    }
  }
  EXPECT_TRUE(Queued(esToCheck).empty());
  EXPECT_EQ(ReadWhole(scratch_.path() + "/quarantine/" + envelope.GetId()),
            "MAIL FROM: a@x.test\nRCPT TO: b@y.test, c@y.test\nDIAGNOSIS: ERROR\n\n" + text);
  const Output notice = QueuedFor({"admin@gw.test"});
  EXPECT_EQ(notice.data, "From: postmaster@gw.test\r\nSubject: held\r\n\r\nQUARANTINE " + envelope.GetId() + "\r\n");
  EXPECT_EQ(Queued().size(), 1u);
}

// The next stores fail: the work file is gone when it would be renamed.
std::string g_env_folder;
int g_stores_to_fail = 0;
void FailTheNextStores(const char* step) {
  if (std::string_view(step) != "file-synced" || g_stores_to_fail == 0) return;
  --g_stores_to_fail;
  for (const auto& entry : std::filesystem::directory_iterator(g_env_folder)) {
    if (entry.path().filename().string()[0] == kWorkPrefix) std::filesystem::remove(entry.path());
  }
}

// The notification of an analysis cannot be stored (it is stored first,
// before the envelope's mark): nothing is queued, the recipients stay, and
// the envelope bears no mark, so the notification goes with the next
// analysis.
TEST_F(MailAnalizerTest, NotificationThatCouldNotBeStoredIsMadeAgain) {
  CPolicyGroup group = Group("policy", "");
  group.NotifyAdmin = {CS_DETECTED};
  group.NotifyAdminTemplate = "Subject: virus%CRLF%%CRLF%removed%CRLF%";
  Start({group});
  CEnvelope envelope = Receive(Base64Attachment(kEicar), {"b@y.test"});
  g_env_folder = scratch_.path() + "/queue/env";
  g_stores_to_fail = 1;
  SetQueueStepHook(FailTheNextStores);
  const AnalysisOutcome first = Analysed(queue_, *analyzer_, envelope);
  SetQueueStepHook(nullptr);
  EXPECT_EQ(first, AnalysisOutcome::kRetryLater);
  EXPECT_TRUE(Queued().empty());
  auto waiting = Queued(esToCheck);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].recipients, std::vector<std::string>{"b@y.test"});
  EXPECT_FALSE(waiting[0].envelope.NotificationsQueued());

  CEnvelope again = waiting[0].envelope;
  time_t first_try, last_try, next_try;
  std::string diagnostic;
  again.GetRetryInfo(first_try, last_try, next_try, diagnostic);
  again.SetRetryInfo(first_try, last_try, 0, diagnostic);
  ASSERT_TRUE(MoveByStep(queue_, again, esChecking));
  TakeLogLines();
  ASSERT_EQ(Analysed(queue_, *analyzer_, again), AnalysisOutcome::kDone);
  EXPECT_EQ(QueuedFor({"admin@gw.test"}).data, "Subject: virus\r\n\r\nremoved\r\n");
  EXPECT_EQ(Queued().size(), 2u);
  for (const auto& line : TakeLogLines()) EXPECT_EQ(line.find("not queued again"), std::string::npos) << line;
}

TEST_F(MailAnalizerTest, UncheckedRecipientsKeepTheMessage) {
  CPolicyGroup off = Group("off", "n@y.test");
  off.Check = false;
  CPolicyGroup block = Group("policy", "");
  block.BlockMessage = {CS_DETECTED};
  Start({off, block});
  const std::string text = Base64Attachment(kEicar);
  CEnvelope envelope = Receive(text, {"n@y.test", "b@y.test"});
  ASSERT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
  const auto queued = Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].recipients, std::vector<std::string>{"n@y.test"});
  EXPECT_EQ(queued[0].data, text);
  EXPECT_TRUE(HasLine(TakeLogLines(), envelope.GetId() + ": SCANNED, group=\"off\", srcid=" + envelope.GetId() +
                                          ", status=\"NOT_CHECK\""));
}

// A notification for the recipients of a group, taking in the processed
// copy through DESTINATIONFILE; texts from the message stay text.
TEST_F(MailAnalizerTest, RecipientNotificationTakesInTheProcessedCopy) {
  CPolicyGroup group = Group("policy", "");
  group.NotifyRecipient = {CS_DETECTED};
  group.NotifyRecipientTemplate =
      "From: %SENDER%%CRLF%Subject: virus%CRLF%%CRLF%<FOR RECIPIENT==\"*\">"
      "%RCPT_ADDR%;</FOR>%ORIG_SENDER%%CRLF%%DESTINATIONFILE%";
  Start({group});
  CEnvelope envelope =
      Receive(Base64Attachment(kEicar), {"r1@y.test", "r2@y.test", "r3@y.test"}, "[file:///etc/passwd]@x.test");
  ASSERT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
  Output copy;
  std::vector<Output> notices;
  for (auto& output : Queued()) {
    if (output.envelope.GetSender().empty()) {
      notices.push_back(output);
    } else {
      copy = output;
    }
  }
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].recipients, copy.recipients);
  EXPECT_EQ(notices[0].data,
            "From: postmaster@gw.test\r\nSubject: virus\r\n\r\nr1@y.test;r2@y.test;r3@y.test;"
            "[file:///etc/passwd]@x.test\r\n" +
                copy.data);
  const auto stats = TakeStats();
  EXPECT_EQ(stats.at(static_cast<int>(StatId::kNotificationsForRecipients)).first, 3);
  bool created = false;
  for (const auto& line : TakeLogLines()) {
    created =
        created || line.find(": CREATED, from=<postmaster@gw.test>, notify=<recipient>, size=") != std::string::npos;
  }
  EXPECT_TRUE(created);
}

}  // namespace

namespace {

// The statistics record of a message whose groups differ: the names of the
// groups stay apart, and texts from the message keep to their field.
TEST_F(MailAnalizerTest, StatisticsRecordOfGroupsThatDiffer) {
  CPolicyGroup filtering = Group("filtering", "r1@y.test");
  filtering.IncludeByName = {"*.com"};
  CPolicyGroup scanning = Group("scanning", "r2@y.test");
  Start({filtering, scanning});
  const std::string text = Base64Attachment(kEicar, "eicar.com");
  CEnvelope envelope = Receive(text, {"r1@y.test", "r2@y.test"}, "s\t@x.test");
  envelope.SetMessageId("<id\twith\r\nbreaks>");
  ASSERT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
  ASSERT_EQ(records_.size(), 1u);
  const CStatRecord& record = records_[0];
  EXPECT_EQ(record.verdicts, std::vector<int>{kVerdictInfected});
  // The filtering group found nothing but a filtered part: its note does
  // not count.
  EXPECT_EQ(record.names, (std::vector<std::string>{"EICAR-Test-File"}));
  EXPECT_EQ(record.message_id, "<id with  breaks>");
  EXPECT_EQ(record.sender, "s @x.test");
  EXPECT_EQ(record.size, text.size());

  // A part that is only filtered leaves the message clean in the
  // statistics, and hides no other part's status there.
  struct Case {
    std::string text;
    int verdict;
  };
  const Case cases[] = {
      {text, kVerdictClean},
      {Multipart("Content-Type: text/plain; name=a.com\r\n", "x\r\n--b1\r\n\r\nENGINE-DIES\r\n"), kVerdictError},
      {Multipart("Content-Type: text/plain; name=a.com\r\n", "x\r\n--b1\r\n\r\nSUSPECT\r\n"), kVerdictSuspicious},
  };
  for (const Case& c : cases) {
    records_.clear();
    Start({filtering});
    CEnvelope alone = Receive(c.text, {"r1@y.test"});
    ASSERT_EQ(Analysed(queue_, *analyzer_, alone), AnalysisOutcome::kDone);
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0].verdicts, std::vector<int>{c.verdict});
    ClearQueued();
  }
}

}  // namespace

namespace {

// A placeholder for a message's first part: its Content-Type and
// Content-Transfer-Encoding lines go with their continuations, and the
// template text follows the remaining header lines, where it gives the part
// its header. A multipart message gets its boundary back in a new
// Content-Type line, and the placeholder of the text before its first part
// stands inline there, after the header's empty line.
TEST_F(MailAnalizerTest, PlaceholderForTheFirstPartRebuildsTheHeader) {
  CPolicyGroup group = Group("policy", "");
  group.ActionInfected = ACTION_PLACEHOLDER;
  group.PlaceholderTemplate = "X-Replaced: <FOR PLACE==\"PART\">yes</FOR>%CRLF%%CRLF%gone%CRLF%";
  const std::string single =
      "Subject: s\r\nContent-Type: application/octet-stream;\r\n\tname=\"e.com\"\r\n"
      "X-Kept: 1\r\ncontent-transfer-encoding: base64\r\n\r\n" +
      Encoded(EncodeBase64, kEicar);
  const std::string multipart = "Subject: m\r\nContent-Type: multipart/mixed;\r\n boundary=\"b1\"\r\n\r\n" + kEicar +
                                "\r\n--b1\r\nContent-Type: text/plain\r\n\r\nhello\r\n--b1--\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {single, "Subject: s\r\nX-Kept: 1\r\nX-Replaced: yes\r\n\r\ngone\r\n"},
      {multipart,
       "Subject: m\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\nX-Replaced: \r\n\r\ngone\r\n"
       "--b1\r\nContent-Type: text/plain\r\n\r\nhello\r\n--b1--\r\n"},
  };
  for (const auto& [text, expected] : cases) {
    Start({group});
    CEnvelope envelope = Receive(text, {"b@y.test"});
    ASSERT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
    EXPECT_EQ(QueuedFor({"b@y.test"}).data, expected);
    ClearQueued();
  }
}

}  // namespace

namespace {

// A message with a leaf at the given depth: every level is a multipart of
// its own, each with a text part of its own before the next level.
std::string Nested(int depth, const std::string& leaf_header, const std::string& leaf_body) {
  static const char* const kTypes[] = {"mixed", "alternative", "related"};
  std::string inner = leaf_header + "\r\n" + leaf_body;
  for (int level = depth; level >= 1; --level) {
    const std::string boundary = "lv" + std::to_string(level);
    inner = "Content-Type: multipart/" + std::string(kTypes[level % 3]) + "; boundary=\"" + boundary + "\"\r\n\r\n--" +
            boundary + "\r\nContent-Type: text/plain\r\n\r\ntext " + std::to_string(level) + "\r\n--" + boundary +
            "\r\n" + inner + "--" + boundary + "--\r\n";
  }
  return "From: a@x.test\r\nTo: b@y.test\r\nSubject: nested\r\nMIME-Version: 1.0\r\n" + inner;
}

// Parts at any depth are checked, filtered and acted on like parts of the
// message itself; the copy keeps the structure around them.
TEST_F(MailAnalizerTest, NestedPartsAreCheckedAndActedOnAtEveryDepth) {
  const std::string infected =
      "Content-Type: application/octet-stream; name=\"e.com\"\r\nContent-Transfer-Encoding: base64\r\n";
  const std::string filtered = "Content-Type: application/octet-stream; name=\"run.scr\"\r\n";
  for (int depth = 1; depth <= 6; ++depth) {
    for (const bool filter : {false, true}) {
      SCOPED_TRACE(std::to_string(depth) + (filter ? " filtered" : " infected"));
      CPolicyGroup group = Group("policy", "");
      group.IncludeByName = {"*.scr"};
      group.ActionFiltered = ACTION_PLACEHOLDER;
      group.PlaceholderTemplate =
          "<FOR PLACE==\"PART\">Content-Type: text/plain%CRLF%%CRLF%</FOR>replaced <FOR PART==\"*\">%PARTNAME%"
          "</FOR>%CRLF%";
      Start({group});
      const std::string text =
          filter ? Nested(depth, filtered, "SCR-BODY\r\n") : Nested(depth, infected, Encoded(EncodeBase64, kEicar));
      CEnvelope envelope = Receive(text, {"b@y.test"});
      ASSERT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
      const Output copy = QueuedFor({"b@y.test"});
      EXPECT_NE(copy.envelope.GetId(), envelope.GetId());
      EXPECT_EQ(copy.data.find(filter ? "SCR-BODY" : Encoded(EncodeBase64, kEicar)), std::string::npos) << copy.data;
      for (int level = 1; level <= depth; ++level) {
        EXPECT_NE(copy.data.find("text " + std::to_string(level) + "\r\n"), std::string::npos) << copy.data;
        EXPECT_NE(copy.data.find("--lv" + std::to_string(level) + "--\r\n"), std::string::npos) << copy.data;
      }
      EXPECT_EQ(copy.data.find("replaced run.scr") != std::string::npos, filter) << copy.data;
      ExpectWellFormed(copy.data);
      ASSERT_EQ(records_.size(), 1u);
      EXPECT_EQ(records_[0].verdicts, std::vector<int>{filter ? kVerdictClean : kVerdictInfected});
      ClearQueued();
    }
  }
}

// A placeholder goes through the line writer of every text the gateway
// writes: a long name is wrapped into lines of at most 998 octets, broken
// between characters, and a name's line and direction characters are "_".
TEST_F(MailAnalizerTest, PlaceholdersOfLongNamesKeepLinesShortAndWhole) {
  std::string cyrillic;
  for (int i = 0; i < 700; ++i) cyrillic += "\xd0\xb4";
  const struct {
    const char* what;
    std::string name;
    std::string shown;
  } cases[] = {
      {"ascii", std::string(1500, 'a') + ".scr", std::string(1500, 'a') + ".scr"},
      {"cyrillic", cyrillic + ".scr", cyrillic + ".scr"},
      {"separators", "CLEAN\xe2\x80\xa8x\xe2\x80\xaerdp.scr", "CLEAN_x_rdp.scr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CPolicyGroup group = Group("policy", "");
    group.IncludeByName = {"*.scr"};
    group.ActionFiltered = ACTION_PLACEHOLDER;
    group.PlaceholderTemplate =
        "Content-Type: text/plain; charset=utf-8%CRLF%%CRLF%removed <FOR PART==\"*\">%PARTNAME%</FOR>%CRLF%";
    Start({group});
    // The name in RFC 2231 continuations of short lines.
    std::string parameters;
    for (size_t at = 0, n = 0; at < c.name.size(); at += 60, ++n) {
      std::string piece;
      for (const char byte : c.name.substr(at, 60)) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(byte));
        piece += hex;
      }
      parameters += ";\r\n filename*" + std::to_string(n) + "*=" + (n == 0 ? "utf-8''" : "") + piece;
    }
    const std::string text =
        "Subject: p\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
        "Content-Type: text/plain\r\n\r\nkept\r\n--b\r\n"
        "Content-Type: application/octet-stream\r\nContent-Disposition: attachment" +
        parameters + "\r\n\r\nSCR-BODY\r\n--b--\r\n";
    CEnvelope envelope = Receive(text, {"b@y.test"});
    ASSERT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
    const Output copy = QueuedFor({"b@y.test"});
    EXPECT_EQ(copy.data.find("SCR-BODY"), std::string::npos);
    std::string unbroken;
    for (size_t start = 0, end; (end = copy.data.find("\r\n", start)) != std::string::npos; start = end + 2) {
      const std::string line = copy.data.substr(start, end - start);
      EXPECT_LE(line.size(), 998u);
      EXPECT_EQ(ValidUtf8(line), line);
      unbroken += start == 0 || line.empty() || line[0] != ' ' ? "\n" + line : line.substr(1);
    }
    EXPECT_NE(unbroken.find("\nremoved"), std::string::npos) << copy.data.substr(0, 3000);
    EXPECT_NE(unbroken.find(c.shown + "\n"), std::string::npos) << copy.data.substr(0, 3000);
    ExpectWellFormed(copy.data);
    ClearQueued();
  }
}

// The text before the first part of a nested multipart is removed or
// replaced, never its header: the parts behind it keep their place.
TEST_F(MailAnalizerTest, ActionsOnANestedPreambleKeepItsParts) {
  const std::string text =
      "Subject: p\r\nContent-Type: multipart/mixed; boundary=\"o\"\r\n\r\n--o\r\n"
      "Content-Type: multipart/alternative; boundary=\"i\"\r\n\r\n" +
      kEicar +
      "\r\n--i\r\n"
      "Content-Type: text/plain\r\n\r\nkept\r\n--i--\r\n--o--\r\n";
  for (const int32_t action : {ACTION_REMOVE, ACTION_PLACEHOLDER}) {
    SCOPED_TRACE(action);
    CPolicyGroup group = Group("policy", "");
    group.ActionInfected = action;
    group.PlaceholderTemplate = "<FOR PLACE==\"INLINE\">[removed]</FOR>%CRLF%";
    Start({group});
    CEnvelope envelope = Receive(text, {"b@y.test"});
    ASSERT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
    const std::string kept = action == ACTION_REMOVE ? "" : "[removed]\r\n";
    EXPECT_EQ(QueuedFor({"b@y.test"}).data,
              "Subject: p\r\nContent-Type: multipart/mixed; boundary=\"o\"\r\n\r\n--o\r\n"
              "Content-Type: multipart/alternative; boundary=\"i\"\r\n\r\n" +
                  kept +
                  "--i\r\n"
                  "Content-Type: text/plain\r\n\r\nkept\r\n--i--\r\n--o--\r\n");
    ExpectWellFormed(QueuedFor({"b@y.test"}).data);
    ClearQueued();
  }
}

// What a placeholder template makes of a part's values stays text of that
// part: a decoded name with line ends in it can neither add a header line
// nor start a part, and a line of the template's own that reads as a
// boundary of the message is escaped.
TEST_F(MailAnalizerTest, PlaceholderTextNeitherEndsAHeaderLineNorStartsAPart) {
  const std::string crlf_name = "=?utf-8?q?a=0D=0ABcc:_evil@x.test=0D=0A=0D=0A--b1=0D=0A.com?=";
  const std::string first_part = "Subject: s\r\nContent-Type: application/octet-stream; name=\"" + crlf_name +
                                 "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Encoded(EncodeBase64, kEicar);
  const std::string later_part = Base64Attachment(kEicar, crlf_name);
  for (const bool later : {false, true}) {
    const std::string& text = later ? later_part : first_part;
    CPolicyGroup group = Group("policy", "");
    group.ActionInfected = ACTION_PLACEHOLDER;
    group.PlaceholderTemplate =
        "Content-Type: text/plain%CRLF%%CRLF%<FOR PART==\"*\">%PARTNAME%%CRLF%--b1%CRLF%%PARTMIMETYPE%%CRLF%</FOR>";
    Start({group});
    CEnvelope envelope = Receive(text, {"b@y.test"});
    ASSERT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
    const std::string copy = QueuedFor({"b@y.test"}).data;
    // Only the boundary of the message is escaped.
    const std::string line = later ? " --b1" : "--b1";
    EXPECT_NE(copy.find("a__Bcc: evil@x.test____--b1__.com\r\n" + line + "\r\napplication/octet-stream\r\n"),
              std::string::npos)
        << copy;
    EXPECT_EQ(copy.find("\nBcc:"), std::string::npos) << copy;
    EXPECT_EQ(copy.find("\n--b1\r\n--"), std::string::npos) << copy;
    ExpectWellFormed(copy);
    ClearQueued();
  }
}

}  // namespace

namespace {

// A forwarded message is taken apart like the message: an infected part of
// it goes alone. Filtered as a whole (by its type, as a multipart might be
// by its name), it goes with every part it holds.
TEST_F(MailAnalizerTest, ForwardedMessagesAreTakenApartOrGoAsAWhole) {
  const std::string forwarded =
      "Content-Type: message/rfc822\r\n\r\nSubject: inner\r\nContent-Type: multipart/mixed; boundary=\"i\"\r\n\r\n"
      "--i\r\nContent-Type: text/plain\r\n\r\ninner text\r\n--i\r\n"
      "Content-Type: application/octet-stream; name=\"e.com\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      Encoded(EncodeBase64, kEicar) + "--i--\r\n";
  const std::string text =
      Multipart(forwarded.substr(0, forwarded.find("\r\n\r\n") + 2), forwarded.substr(forwarded.find("\r\n\r\n") + 4));
  for (const bool filter : {false, true}) {
    SCOPED_TRACE(filter ? "filtered" : "infected part");
    CPolicyGroup group = Group("policy", "");
    if (filter) group.IncludeByMime = {"message/*"};
    group.ActionFiltered = ACTION_PLACEHOLDER;
    group.PlaceholderTemplate = "Content-Type: text/plain%CRLF%%CRLF%gone: <FOR PART==\"*\">%PARTMIMETYPE%</FOR>%CRLF%";
    Start({group});
    CEnvelope envelope = Receive(text, {"b@y.test"});
    ASSERT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
    const std::string copy = QueuedFor({"b@y.test"}).data;
    EXPECT_EQ(copy.find(Encoded(EncodeBase64, kEicar)), std::string::npos) << copy;
    EXPECT_EQ(copy.find("inner text") != std::string::npos, !filter) << copy;
    EXPECT_EQ(copy.find("gone: message/rfc822") != std::string::npos, filter) << copy;
    EXPECT_NE(copy.find("hello\r\n--b1\r\n"), std::string::npos) << copy;
    ExpectWellFormed(copy);
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0].verdicts, std::vector<int>{filter ? kVerdictClean : kVerdictInfected});
    ClearQueued();
  }
}

// The parts inside an encoded forwarded message are checked as a reader
// decodes them, as the parts of the message itself are: blanks before line
// ends stay and the line end before a delimiter is the delimiter's.
TEST_F(MailAnalizerTest, PartsOfEncodedForwardedMessagesAreCheckedAsTheyStand) {
  const std::string lines = "ustar \r\n\thead\t \r\n \r\nlast  \r\n";
  const std::string plain = "ustar \r\n\thead\t \r\n \r\nlast  ";
  const std::string inner =
      "Subject: inner\r\nContent-Type: multipart/mixed; boundary=\"i\"\r\n\r\n"
      "--i\r\nContent-Type: application/x-tar\r\nContent-Transfer-Encoding: 8bit \r\n\r\n" +
      lines + "--i--\r\n";
  const std::vector<std::string> checked = CheckedOfForwardedInBase64(inner);
  EXPECT_TRUE(std::find(checked.begin(), checked.end(), plain) != checked.end()) << ::testing::PrintToString(checked);
}

// A message decoded out of a forwarded one holds the line ends its sender
// wrote: a quoted-printable "=" before a CR alone drops all up to the next
// LF for Python's email package, which also ends a line at a CR alone, so
// that a delimiter may stand behind one. Each part is checked as so read.
TEST_F(MailAnalizerTest, EncodedForwardedMessagesKeepTheirOwnLineEnds) {
  const std::string inner =
      "Subject: inner\r\nContent-Type: multipart/mixed; boundary=\"i\"\r\n\r\n"
      "--i\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nAB=\rjunk\nCD\r\n"
      "--i\r\nContent-Type: text/plain\r\n\r\nx\r--i\rContent-Type: text/plain\r"
      "Content-Transfer-Encoding: base64\r\rSElEREVO\r--i--\r\n";
  const std::vector<std::string> checked = CheckedOfForwardedInBase64(inner);
  for (const std::string want : {"ABCD", "HIDDEN"}) {
    EXPECT_TRUE(std::find(checked.begin(), checked.end(), want) != checked.end())
        << want << " " << ::testing::PrintToString(checked);
  }
}

// The reason given for an encoded forwarded message is that of the part
// whose status stands for it, not the engine's word on the part checked last.
TEST_F(MailAnalizerTest, EncodedForwardedMessageGivesTheReasonOfItsWorstPart) {
  const std::string inner =
      "Subject: inner\r\nContent-Type: multipart/mixed; boundary=\"i\"\r\n\r\n"
      "--i\r\nContent-Type: application/octet-stream\r\n\r\nCORRUPT-ME\r\n"
      "--i\r\nContent-Type: application/octet-stream\r\n\r\nLOCKED-UP\r\n--i--\r\n";
  Start({Group("policy", "")});
  CEnvelope envelope = Receive(
      Multipart("Content-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n", Encoded(EncodeBase64, inner)),
      {"b@y.test"});
  ASSERT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
  const auto lines = TakeLogLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.ends_with("status=\"ERROR\", names=\"\", reason=\"corrupted\"");
  })) << ::testing::PrintToString(lines);
}

// A suspicious part and an encrypted one, as two parts of a message.
std::string SuspiciousAndEncrypted() {
  return "Subject: pair\r\nContent-Type: multipart/mixed; boundary=\"i\"\r\n\r\n"
         "--i\r\nContent-Type: application/octet-stream\r\n\r\nSUSPECT\r\n"
         "--i\r\nContent-Type: application/octet-stream\r\n\r\nLOCKED-UP\r\n--i--\r\n";
}

std::string ForwardedInBase64(const std::string& message) {
  return Multipart("Content-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n",
                   Encoded(EncodeBase64, message));
}

// The copy of a message lies in the folder its status sends it to, and the
// log and the administrator's notice name that folder. One order of
// severity ranks the parts: a suspicious and an encrypted part give the
// same status, copy and diagnosis at the top of the message as inside a
// forwarded message.
TEST_F(MailAnalizerTest, CopiesGoWhereTheirStatusSendsThemAndSaySo) {
  const struct {
    const char* what;
    std::string text;
    const char* folder;
    const char* status;
  } cases[] = {
      {"infected", Base64Attachment(kEicar), "backup", "DETECTED"},
      {"not checked", Base64Attachment("ENGINE-DIES"), "quarantine", "ERROR"},
      {"suspicious", Base64Attachment("SUSPECT"), "quarantine", "SUSPICION"},
      {"suspicious and encrypted", SuspiciousAndEncrypted(), "backup", "PROTECTED"},
      {"suspicious and encrypted, forwarded", ForwardedInBase64(SuspiciousAndEncrypted()), "backup", "PROTECTED"},
      // Python's email package keeps the "=4" another reader drops: what
      // the engine cannot look into in that other reading is no verdict.
      {"suspicious, and encrypted in another reader's reading",
       Multipart("Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: quoted-printable\r\n",
                 "SUSPECT LOCKED=4-UP\r\n"),
       "quarantine", "SUSPICION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CPolicyGroup group = Group("policy", "");
    group.BlockMessage = group.SaveInQB = group.NotifyAdmin = {CS_SUSPICION, CS_ERROR, CS_DETECTED};
    group.NotifyAdminTemplate =
        "Subject: x%CRLF%%CRLF%<FOR Q_ACTION==\"QUARANTINE\">QUARANTINE %COPY_FILE%</FOR>"
        "<FOR Q_ACTION==\"BACKUP\">BACKUP %COPY_FILE%</FOR>";
    Start({group});
    CEnvelope envelope = Receive(c.text, {"b@y.test"});
    ASSERT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
    const std::string path = scratch_.path() + "/" + c.folder + "/" + envelope.GetId();
    EXPECT_EQ(ReadWhole(path),
              "MAIL FROM: a@x.test\nRCPT TO: b@y.test\nDIAGNOSIS: " + std::string(c.status) + "\n\n" + c.text);
    const std::string word = c.folder == std::string("backup") ? "BACKUP" : "QUARANTINE";
    EXPECT_EQ(QueuedFor({"admin@gw.test"}).data, "Subject: x\r\n\r\n" + word + " " + path + "\r\n");
    const auto lines = TakeLogLines();
    EXPECT_TRUE(
        HasLine(lines, envelope.GetId() + ": " + word + ": Message stored in " + c.folder + ", file: " + path + "."));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with(envelope.GetId() + ": SCANNED, group=\"policy\"") &&
             line.find(std::string("status=\"") + c.status + "\"") != std::string::npos && line.ends_with(", blocked");
    })) << ::testing::PrintToString(lines);
    ClearQueued();
  }
}

// A forwarded message under an encoding goes or stays as one part: it takes
// the action of the most severe of its parts' statuses whose action is not
// pass, so that nothing the group takes out of a message passes inside it.
TEST_F(MailAnalizerTest, ForwardedMessageTakesTheActionNoPartOfItPasses) {
  const std::string corrupt_and_encrypted =
      "Subject: pair\r\nContent-Type: multipart/mixed; boundary=\"i\"\r\n\r\n"
      "--i\r\nContent-Type: application/octet-stream\r\n\r\nCORRUPT-ME\r\n"
      "--i\r\nContent-Type: application/octet-stream\r\n\r\nLOCKED-UP\r\n--i--\r\n";
  const struct {
    const char* what;
    std::string inner;
    int32_t passed;  // the status whose action is pass
    int32_t acted;   // the status whose action is placeholder
  } cases[] = {
      {"suspicious and encrypted, encrypted passes", SuspiciousAndEncrypted(), CS_PROTECTED, CS_SUSPICION},
      {"corrupted and encrypted, corrupted passes", corrupt_and_encrypted, CS_ERROR, CS_PROTECTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CPolicyGroup group = Group("policy", "");
    group.ActionSuspicious = group.ActionProtected = group.ActionError = ACTION_PLACEHOLDER;
    (c.passed == CS_ERROR ? group.ActionError : group.ActionProtected) = ACTION_PASS;
    group.PlaceholderTemplate =
        "Content-Type: text/plain%CRLF%%CRLF%replaced: <FOR PART==\"*\">%PARTSTATUS%</FOR>%CRLF%";
    Start({group});
    const std::string text = ForwardedInBase64(c.inner);
    CEnvelope envelope = Receive(text, {"b@y.test"});
    ASSERT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
    const std::string copy = QueuedFor({"b@y.test"}).data;
    EXPECT_EQ(copy.find(Encoded(EncodeBase64, c.inner)), std::string::npos) << copy;
    EXPECT_NE(copy.find("replaced: " + GetStatusName(std::max(c.passed, c.acted)) + "\r\n"), std::string::npos) << copy;
    ClearQueued();
  }
}

// A forwarded message under base64 or quoted-printable is decoded and taken
// apart: each of its parts is checked (its own encodings decoded), the
// worst result stands for the whole forwarded message, which goes or stays
// as one part.
TEST_F(MailAnalizerTest, EncodedForwardedMessagesAreDecodedAndTheirPartsChecked) {
  auto inner = [](const std::string& part_header, const std::string& part_body) {
    return "Subject: inner\r\nContent-Type: multipart/mixed; boundary=\"i\"\r\n\r\n"
           "--i\r\nContent-Type: text/plain\r\n\r\ninner text\r\n--i\r\n" +
           part_header + "\r\n" + part_body + "--i--\r\n";
  };
  const std::string eicar_part = inner(
      "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n", Encoded(EncodeBase64, kEicar));
  struct Case {
    const char* what;
    const char* encoding;
    std::string message;
    const char* status;
  };
  const Case cases[] = {
      {"infected part, base64", "base64", eicar_part, "DETECTED"},
      {"infected part, quoted-printable", "quoted-printable", eicar_part, "DETECTED"},
      {"clean", "base64", inner("Content-Type: text/plain\r\n", "clean\r\n"), "CLEAN"},
      {"malformed part inside", "base64",
       inner("Content-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\nContent-Transfer-Encoding: base64\r\n",
             "x\r\n"),
       "ERROR"},
      // A forwarded message inside the forwarded message, encoded again.
      {"nested", "base64",
       "Subject: outer\r\nContent-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           Encoded(EncodeBase64, eicar_part),
       "DETECTED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = std::string(c.encoding) == "base64" ? Encoded(EncodeBase64, c.message)
                                                                 : Encoded(EncodeQuotedPrintable, c.message);
    const std::string text = Multipart("Content-Type: message/rfc822; name=\"fwd.eml\"\r\nContent-Transfer-Encoding: " +
                                           std::string(c.encoding) + "\r\n",
                                       body);
    CPolicyGroup group = Group("policy", "");
    group.ActionError = ACTION_REMOVE;
    Start({group});
    CEnvelope envelope = Receive(text, {"b@y.test"});
    ASSERT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
    const std::string copy = QueuedFor({"b@y.test"}).data;
    const bool clean = std::string(c.status) == "CLEAN";
    EXPECT_EQ(copy.find(body) != std::string::npos, clean) << copy;
    EXPECT_NE(copy.find("hello\r\n--b1"), std::string::npos) << copy;
    // (Python's email reads the encoded text of a forwarded message as its
    // header, so a copy that keeps one is no "well-formed" message to it.)
    if (!clean) ExpectWellFormed(copy);
    const auto lines = TakeLogLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find("status=\"" + std::string(c.status) + "\"") != std::string::npos;
    })) << c.status;
    ClearQueued();
  }
}

}  // namespace
