// DSNs: the template context, the bundled template's report as Python reads
// it, and what a template error or an empty text does.
#include "gateway/compose/dsn_message.h"

#include <gtest/gtest.h>

#include "gateway/queue/queue.h"
#include "gateway/queue/tests/queue_test_support.h"

namespace {

// Drives CDSNMessage through its public calls: Create takes the template and the address reported
// to, then BuildContext gives the tree a template reads, or Send queues a finished report. The
// sending tests use a real queue in a scratch folder and read the result back from disk, the
// envelope under env and, through the name it holds, the data file under msgd. A Python parser
// then judges the report's structure, and its JSON is searched as plain text, so key order and
// spacing count in the expected strings. Cases looped over within one test share the queue, which
// is why files are found by envelope id.
std::vector<std::string> ChildNames(const vorn::lang_context& node) {
  std::vector<std::string> names;
  for (const auto& child : node.children) names.push_back(child.name);
  return names;
}

// Runs the independent parser over a message file; its JSON output.
std::string CheckWithPython(const std::string& path) { return CheckDsnFile(DSN_CHECK_SCRIPT, path); }

class DSNMessageTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test works on a queue that did
  // not open.
  void SetUp() override { ASSERT_TRUE(queue_.Open(scratch_.path())); }

  // The data file of the one queued DSN, or "".
  std::string QueuedText(const std::string& id) {
    CEnvelope stored;
    // An envelope that cannot be read gives an empty text instead of stopping the test; it then
    // shows up in the callers as a search that finds nothing.
    if (!stored.ReadFile(scratch_.path() + "/env/3" + id)) return std::string();
    // The address given to Create is where the report goes, not its envelope sender. The sender
    // stays empty, the null reverse-path, so that a report that cannot be delivered brings forth
    // no further report.
    EXPECT_EQ(stored.GetSender(), "");
    return ReadWhole(scratch_.path() + "/msgd/" + stored.GetDataFile());
  }

  // Declared before the queue because members are destroyed in reverse order: the queue goes
  // first, while its folder object still exists.
  TempFolder scratch_;
  CQueue queue_;
};

TEST_F(DSNMessageTest, ContextFollowsKindFlagsAndEntries) {
  // Kind 7 is none of the known kinds and has to read as DSN_FAILED below. The two flags are the
  // reverse of those of with_envid further down, so each optional node is seen once present and
  // once absent.
  CDSNMessage dsn(&queue_, 7, true, false);
  ASSERT_TRUE(dsn.Create("x", "sender@x.test"));
  // The first entry leaves every optional field empty and the second fills them all; comparing
  // their nodes shows that an empty field makes no node or variable at all.
  const std::vector<dsn_recipient_t> entries = {
      {"a@y.test", "", kDsnFailed, "", "", ""},
      {"b@y.test", "rfc822;b@y.test", kDsnFailed, "5.1.1", "550 unknown", "192.0.2.1"},
  };
  const auto root = dsn.BuildContext(entries, {{"ENVID", "E1"}, {"INITIAL_MSG_TYPE", "HEADERS"}, {"QUEUEDAYS", "5"}});
  EXPECT_EQ(root.name, "ZUM_LANGUAGE");
  EXPECT_EQ(root.value, "5.0");
  // ENVID was passed but has no node here, since the last flag is false. The order is part of the
  // check: the lines below pick children by position, 2 for the status, 3 and 4 for the recipients
  // in the order of the entries.
  EXPECT_EQ(ChildNames(root),
            (std::vector<std::string>{"TRACE_INFO", "INITIAL_MSG_TYPE", "DSN_STATUS", "RECIPIENT", "RECIPIENT"}));
  EXPECT_EQ(root.children[2].value, "DSN_FAILED");
  EXPECT_EQ(root.variables.at("SENDER"), "sender@x.test");
  EXPECT_EQ(root.variables.at("ENVELOPE_ID"), dsn.GetEnvelopeId());
  EXPECT_EQ(root.variables.at("QUEUEDAYS"), "5");
  // HOSTNAME was not among the values passed, so it must be missing rather than present and empty.
  EXPECT_EQ(root.variables.count("HOSTNAME"), 0u);

  const auto& bare = root.children[3];
  EXPECT_EQ(ChildNames(bare), std::vector<std::string>{"DSN_STATUS"});
  EXPECT_EQ(bare.variables.at("RCPT_ADDR"), "a@y.test");
  EXPECT_EQ(bare.variables.count("STATUS"), 0u);
  const auto& full = root.children[4];
  EXPECT_EQ(ChildNames(full), (std::vector<std::string>{"DSN_STATUS", "ORCPT", "DIAGNOSTIC", "REMOTEHOST"}));
  EXPECT_EQ(full.variables.at("STATUS"), "5.1.1");
  EXPECT_EQ(full.children[2].variables.at("DIAGNOSTIC"), "550 unknown");

  CDSNMessage with_envid(&queue_, kDsnDelayed, false, true);
  ASSERT_TRUE(with_envid.Create("x", "sender@x.test"));
  // Without entries there is no RECIPIENT node, and without an INITIAL_MSG_TYPE value no node for
  // it either.
  const auto root2 = with_envid.BuildContext({}, {{"ENVID", "E1"}});
  EXPECT_EQ(ChildNames(root2), (std::vector<std::string>{"ENVID", "DSN_STATUS"}));
  EXPECT_EQ(root2.children[0].variables.at("ENVID"), "E1");
  EXPECT_EQ(root2.children[1].value, "DSN_DELAYED");
}

// The bundled template makes a delivery status report that an independent
// parser reads: multipart/report, the readable part, message/delivery-status
// with its per-message and per-recipient fields, then the returned message or
// headers, 8-bit bytes never in a part that claims us-ascii.
TEST_F(DSNMessageTest, BundledTemplateGivesADeliveryStatusReport) {
  // The body holds a complete reference to a file, so the case that passes this message as text
  // can show that it is not expanded.
  const std::string original = "Subject: hello\r\nMessage-ID: <1@x.test>\r\n\r\nline [file:///etc/passwd]\r\n";
  const std::string data_path = scratch_.path() + "/original";
  WriteWhole(data_path, original);
  const std::string data_8bit_path = scratch_.path() + "/original-8bit";
  WriteWhole(data_8bit_path,
             "Subject: 8-bit\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
             "Content-Transfer-Encoding: 8bit\r\n\r\nna\xc3\xafve\r\n");

  struct Case {
    const char* what;
    int kind;
    const char* type;
    std::string message;
    std::string file;  // the data file MESSAGE stands for
    const char* action;
    const char* returned;
    bool eight_bit;  // the DSN's envelope asks for 8BITMIME
  };
  // The returned message comes either from a file or as the MESSAGE value, not both. In the last
  // case the byte E9 alone is not valid UTF-8; kept or replaced by U+FFFD, it still leaves bytes
  // above 127, so 8BITMIME is expected. Its text also ends in a CR without LF.
  const Case cases[] = {
      {"message by reference", kDsnFailed, "FULL", "", data_path, "failed", "message/rfc822", false},
      {"8-bit message by reference", kDsnFailed, "FULL", "", data_8bit_path, "failed", "message/rfc822", true},
      {"message as text", kDsnDelayed, "FULL", original, "", "delayed", "message/rfc822", false},
      {"8-bit headers", kDsnRelayed, "HEADERS", "Subject: caf\xe9\r\nFrom: a@x.test\r", "", "relayed",
       "text/rfc822-headers", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CDSNMessage dsn(&queue_, c.kind, true, true);
    ASSERT_TRUE(dsn.Create(ReadWhole(DSN_TEMPLATE_FILE), "sender@x.test"));
    // The second recipient has no original address, reply or host. Its expected JSON object closes
    // right after Status, which proves that the report leaves those fields out instead of writing
    // them empty.
    const std::vector<dsn_recipient_t> entries = {
        {"rcpt@y.test", "rfc822;Rcpt@Y.test", c.kind, "5.1.1", "550 User unknown", "192.0.2.7"},
        {"other@y.test", "", c.kind, "5.0.0", "", ""}};
    ASSERT_TRUE(dsn.Send(entries,
                         {{"HOSTNAME", "gw.x.test"},
                          {"POSTMASTER", "postmaster@x.test"},
                          {"QUEUEDAYS", "5"},
                          {"ENVID", "ENV-1"},
                          {"INITIAL_MSG_TYPE", c.type},
                          {"MESSAGE", c.message},
                          {"ARRIVAL_DATE", "Mon, 14 Dec 2026 08:00:00 +0000"}},
                         c.file));
    const std::string text = QueuedText(dsn.GetEnvelopeId());
    if (c.file.empty() && c.message == original) {
      // A reference that came with the message stays text.
      EXPECT_NE(text.find("[file:///etc/passwd]"), std::string::npos);
    }
    if (!c.file.empty()) {
      // The file can be looked for byte for byte because it was written with CR LF line ends,
      // which the data file keeps.
      EXPECT_NE(text.find(ReadWhole(c.file)), std::string::npos);
    }

    CEnvelope queued;
    ASSERT_TRUE(queued.ReadFile(scratch_.path() + "/env/3" + dsn.GetEnvelopeId()));
    // The flag must follow the bytes written, those copied from a referenced file included: the
    // second case has its 8-bit bytes only there.
    EXPECT_EQ(queued.Is8BitMime(), c.eight_bit);
    const std::string checked = CheckWithPython(scratch_.path() + "/msgd/" + queued.GetDataFile());
    for (const std::string& expected : {
             std::string("\"defects\": []"),
             std::string("\"To\": \"sender@x.test\""),
             std::string("\"Auto-Submitted\": \"auto-replied\""),
             "\"Message-ID\": \"<" + dsn.GetEnvelopeId() + "@gw.x.test>\"",
             std::string("<rcpt@y.test>: 5.1.1 (host 192.0.2.7)"),
             std::string("\"per_message\": {\"Reporting-MTA\": \"dns; gw.x.test\", \"Original-Envelope-Id\": "
                         "\"ENV-1\", \"Arrival-Date\": \"Mon, 14 Dec 2026 08:00:00 +0000\"}"),
             std::string("{\"Original-Recipient\": \"rfc822;Rcpt@Y.test\", \"Final-Recipient\": \"rfc822; "
                         "rcpt@y.test\", \"Action\": \"") +
                 c.action +
                 "\", \"Status\": \"5.1.1\", \"Remote-MTA\": \"dns; 192.0.2.7\", \"Diagnostic-Code\": \"smtp; "
                 "550 User unknown\"}",
             std::string("{\"Final-Recipient\": \"rfc822; other@y.test\", \"Action\": \"") + c.action +
                 "\", \"Status\": \"5.0.0\"}",
         }) {
      EXPECT_NE(checked.find(expected), std::string::npos) << expected << "\n" << checked;
    }
    EXPECT_NE(text.find(std::string("Content-Type: ") + c.returned), std::string::npos) << text;
  }
}

// An ENVID and a next hop's reply are text however they read: one holding
// "[file://" before the returned message neither hides that message nor
// shows the path of the queue's data file.
TEST_F(DSNMessageTest, ValuesHoldingAReferenceStartStayText) {
  const std::string data_path = scratch_.path() + "/returned";
  WriteWhole(data_path, "Subject: returned\r\nMessage-ID: <r@x.test>\r\n\r\nthe returned body\r\n");
  const struct {
    const char* what;
    std::string envid;
    std::string diagnostic;
  } cases[] = {
      {"ENVID", "env[file://", "550 5.1.1 unknown"},
      {"reply", "ENV-2", "550 5.1.1 see [file://x and more"},
      {"both, closed", "[file://" + data_path + "]", "550 5.1.1 [file://" + data_path + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CDSNMessage dsn(&queue_, kDsnFailed, false, true);
    ASSERT_TRUE(dsn.Create(ReadWhole(DSN_TEMPLATE_FILE), "sender@x.test"));
    ASSERT_TRUE(dsn.Send({{"rcpt@y.test", "", kDsnFailed, "5.1.1", c.diagnostic, ""}},
                         {{"HOSTNAME", "gw.x.test"},
                          {"POSTMASTER", "postmaster@x.test"},
                          {"ENVID", c.envid},
                          {"INITIAL_MSG_TYPE", "FULL"},
                          {"ARRIVAL_DATE", "Mon, 14 Dec 2026 08:00:00 +0000"}},
                         data_path));
    const std::string text = QueuedText(dsn.GetEnvelopeId());
    // The line end is part of the search, so a value cut short or run on would not match.
    EXPECT_NE(text.find("Original-Envelope-Id: " + c.envid + "\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("the returned body"), std::string::npos) << text;
    EXPECT_NE(text.find("Message-ID: <r@x.test>"), std::string::npos) << text;
    // The one path in the report is the one a value wrote, as text.
    const bool path_from_values = (c.envid + c.diagnostic).find(data_path) != std::string::npos;
    // In the first two cases the path must not appear at all; in the third it must, because the
    // values themselves spell it.
    EXPECT_EQ(text.find(data_path) != std::string::npos, path_from_values) << text;
    CEnvelope queued;
    ASSERT_TRUE(queued.ReadFile(scratch_.path() + "/env/3" + dsn.GetEnvelopeId()));
    const std::string checked = CheckWithPython(scratch_.path() + "/msgd/" + queued.GetDataFile());
    EXPECT_NE(checked.find("\"defects\": []"), std::string::npos) << checked;
  }
}

TEST_F(DSNMessageTest, TemplateErrorQueuesNothing) {
  CDSNMessage dsn(&queue_, kDsnFailed, false, false);
  // Create accepts the template although its closing FOR has no opening one; the error only comes
  // out when Send expands it.
  ASSERT_TRUE(dsn.Create("text</FOR>", "sender@x.test"));
  EXPECT_FALSE(dsn.Send({{"a@y.test", "", kDsnFailed, "", "", ""}}, {}, ""));
  EXPECT_TRUE(FolderNames(scratch_.path() + "/env").empty());
  // The data folder is checked as well as the envelopes, since a data file left behind would
  // belong to no message.
  EXPECT_TRUE(FolderNames(scratch_.path() + "/msgd").empty());
}

// A template that writes nothing for a report (all of it in a FOR that
// selects nothing, or values that are empty), or a header alone, gives way
// to the built-in text: no report goes out without a body, and the log says
// so. Vertical tabs and form feeds write nothing either.
TEST_F(DSNMessageTest, TemplateThatWritesNothingGivesWayToTheBuiltInText) {
  // In turn: a FOR over a node that does not exist, line ends and a tab around an unset variable,
  // a header without the empty line after it, a header whose body is such a FOR, a header whose
  // body is only white space, and bare control characters.
  for (const char* shape : {"<FOR NO_SUCH_NODE==\"*\">From: %POSTMASTER%%CRLF%%CRLF%failed%CRLF%</FOR>\n",
                            "%CRLF%%NO_SUCH_VARIABLE%%TAB%\n\n", "From: %POSTMASTER%%CRLF%Subject: failed%CRLF%\n",
                            "From: %POSTMASTER%%CRLF%Subject: failed%CRLF%%CRLF%<FOR NO_SUCH_NODE==\"*\">x</FOR>\n",
                            "From: %POSTMASTER%%CRLF%%CRLF%\v\f%TAB%%CRLF%\n", "\v\f"}) {
    SCOPED_TRACE(shape);
    TakeLogLines();
    CDSNMessage dsn(&queue_, kDsnFailed, false, false);
    ASSERT_TRUE(dsn.Create(shape, "sender@x.test"));
    // Falling back to the built-in text counts as success, so Send returns true.
    ASSERT_TRUE(dsn.Send({{"a@y.test", "", kDsnFailed, "5.1.1", "550 unknown", ""}},
                         {{"HOSTNAME", "gw.x.test"},
                          {"POSTMASTER", "postmaster@x.test"},
                          {"ARRIVAL_DATE", "Mon, 14 Dec 2026 08:00:00 +0000"}},
                         ""));
    CEnvelope queued;
    ASSERT_TRUE(queued.ReadFile(scratch_.path() + "/env/3" + dsn.GetEnvelopeId()));
    const std::string checked = CheckWithPython(scratch_.path() + "/msgd/" + queued.GetDataFile());
    // The recipient field shows that the built-in text is a full status report too, not just a
    // readable note.
    for (const char* expected : {"\"defects\": []", "\"Final-Recipient\": \"rfc822; a@y.test\""}) {
      EXPECT_NE(checked.find(expected), std::string::npos) << expected << "\n" << checked;
    }
    EXPECT_TRUE(HasLine(TakeLogLines(), dsn.GetEnvelopeId() +
                                            ": DSN: the DSN template writes no text for this report; the built-in "
                                            "text is sent instead."));
  }
}

TEST(DsnStatusNameTest, UnknownKindReadsAsFailed) {
  // Pins the numbers of the kinds to their names, as templates select on these words; a renumbered
  // kind would otherwise report the wrong outcome.
  EXPECT_STREQ(DsnStatusName(0), "DSN_FAILED");
  EXPECT_STREQ(DsnStatusName(1), "DSN_DELAYED");
  EXPECT_STREQ(DsnStatusName(2), "DSN_DELIVERED");
  EXPECT_STREQ(DsnStatusName(3), "DSN_RELAYED");
  EXPECT_STREQ(DsnStatusName(7), "DSN_FAILED");
}

}  // namespace
