/*
 * Checks the delivery status messages of CDSNMessage at three levels: the template context, the
 * whole message queued from the bundled template, and a queue left empty when the template fails.
 * Each fixture test opens its own queue in a scratch folder. What Send stored is read straight
 * from there: an envelope in env, which names its data file in msgd. The bundled template's output
 * is also parsed by a Python script, so the project's own code is not its only judge.
 */
#include "gateway/mail/dsn_message.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "gateway/mail/queue.h"
#include "gateway/mail/tests/queue_test_support.h"

namespace {

// Order and duplicates are kept, so one comparison checks both which children exist and their
// sequence.
std::vector<std::string> ChildNames(const vorn::lang_context& node) {
  std::vector<std::string> names;
  for (const auto& child : node.children) names.push_back(child.name);
  return names;
}

// Runs the independent parser over a message file; its JSON output.
std::string CheckWithPython(const std::string& path) {
  const std::string command = std::string("/usr/bin/python3 ") + DSN_CHECK_SCRIPT + " " + path;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::string();
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  // The exit status is not looked at. A script that fails without output gives an empty string, in
  // which the callers' searches find nothing.
  pclose(pipe);
  return output;
}

class DSNMessageTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(queue_.Open(scratch_.path())); }

  // The data file of the one queued DSN, or "".
  std::string QueuedText(const std::string& id) {
    CEnvelope stored;
    // The file name is the state digit 3 followed by the id, so an envelope in another state is
    // not found and reads as "".
    if (!stored.ReadFile(scratch_.path() + "/env/3" + id)) return std::string();
    // A report carries the empty sender so that it cannot bounce into a further report.
    EXPECT_EQ(stored.GetSender(), "");
    return ReadWhole(scratch_.path() + "/msgd/" + stored.GetDataFile());
  }

  ScratchFolder scratch_;
  CQueue queue_;
};

TEST_F(DSNMessageTest, ContextFollowsKindFlagsAndEntries) {
  // Kind 7 has no name of its own, and the context must still say DSN_FAILED.
  CDSNMessage dsn(&queue_, 7, true, false);
  ASSERT_TRUE(dsn.Create("x", "sender@x.test"));
  const std::vector<dsn_recipient_t> entries = {
      {"a@y.test", "", kDsnFailed, "", "", ""},
      {"b@y.test", "rfc822;b@y.test", kDsnFailed, "5.1.1", "550 unknown", "192.0.2.1"},
  };
  const auto root = dsn.BuildContext(entries, {{"ENVID", "E1"}, {"INITIAL_MSG_TYPE", "HEADERS"}, {"QUEUEDAYS", "5"}});
  EXPECT_EQ(root.name, "ZUM_LANGUAGE");
  EXPECT_EQ(root.value, "5.0");
  // The first flag gives TRACE_INFO. ENVID is missing although a value was passed, because the
  // second flag is false. Each entry gives one RECIPIENT.
  EXPECT_EQ(ChildNames(root), (std::vector<std::string>{"TRACE_INFO", "INITIAL_MSG_TYPE", "DSN_STATUS", "RECIPIENT",
                                                        "RECIPIENT"}));
  EXPECT_EQ(root.children[2].value, "DSN_FAILED");
  EXPECT_EQ(root.variables.at("SENDER"), "sender@x.test");
  EXPECT_EQ(root.variables.at("ENVELOPE_ID"), dsn.GetEnvelopeId());
  EXPECT_EQ(root.variables.at("QUEUEDAYS"), "5");
  EXPECT_EQ(root.variables.count("HOSTNAME"), 0u);

  // Empty fields of an entry leave no trace: neither a child nor a STATUS variable.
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
  // The flags are now the other way round, so ENVID appears and TRACE_INFO does not; with no
  // entries there is no RECIPIENT.
  const auto root2 = with_envid.BuildContext({}, {{"ENVID", "E1"}});
  EXPECT_EQ(ChildNames(root2), (std::vector<std::string>{"ENVID", "DSN_STATUS"}));
  EXPECT_EQ(root2.children[0].variables.at("ENVID"), "E1");
  EXPECT_EQ(root2.children[1].value, "DSN_DELAYED");
}

TEST_F(DSNMessageTest, BundledTemplateGivesAWellFormedMessage) {
  const std::string original = "Subject: hello\r\nMessage-ID: <1@x.test>\r\n\r\nline [file:///etc/passwd]\r\n";
  const std::string data_path = scratch_.path() + "/original";
  WriteWhole(data_path, original);

  struct Case {
    const char* what;
    std::string message;
    std::string allowed;
  };
  // The first case passes a bracketed file reference and allows that same path; the second passes
  // the text itself and allows none. Both must lead to the same message.
  const Case cases[] = {
      {"message by reference", "[file://" + data_path + "]", data_path},
      {"message as text", original, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CDSNMessage dsn(&queue_, kDsnFailed, true, true);
    ASSERT_TRUE(dsn.Create(ReadWhole(DSN_TEMPLATE_FILE), "sender@x.test"));
    const std::vector<dsn_recipient_t> entries = {
        {"rcpt@y.test", "", kDsnFailed, "5.1.1", "550 User unknown", "192.0.2.7"}};
    ASSERT_TRUE(dsn.Send(entries,
                         {{"HOSTNAME", "gw.x.test"}, {"POSTMASTER", "postmaster@x.test"}, {"QUEUEDAYS", "5"},
                          {"ENVID", "ENV-1"}, {"INITIAL_MSG_TYPE", "FULL"}, {"MESSAGE", c.message}},
                         c.allowed));
    const std::string text = QueuedText(dsn.GetEnvelopeId());
    // The reported message is inside, and a reference that came with it
    // stays text.
    EXPECT_NE(text.find(original), std::string::npos);
    EXPECT_NE(text.find("[file:///etc/passwd]"), std::string::npos);

    // The script needs a path and QueuedText gives only contents, so the envelope is read again
    // for its data file's name.
    const std::string checked = CheckWithPython(scratch_.path() + "/msgd/" + [&] {
      CEnvelope e;
      e.ReadFile(scratch_.path() + "/env/3" + dsn.GetEnvelopeId());
      return e.GetDataFile();
    }());
    // These are plain text searches in the JSON, so they depend on its spacing, such as the blank
    // after each colon.
    EXPECT_NE(checked.find("\"defects\": []"), std::string::npos) << checked;
    EXPECT_NE(checked.find("\"To\": \"sender@x.test\""), std::string::npos) << checked;
    EXPECT_NE(checked.find("\"Subject\": \"Undelivered mail returned to sender\""), std::string::npos) << checked;
    EXPECT_NE(checked.find("<rcpt@y.test>: 5.1.1 (host 192.0.2.7)"), std::string::npos) << checked;
    EXPECT_NE(checked.find("550 User unknown"), std::string::npos) << checked;
    EXPECT_NE(checked.find("Envelope id: ENV-1"), std::string::npos) << checked;
  }
}

TEST_F(DSNMessageTest, TemplateErrorQueuesNothing) {
  CDSNMessage dsn(&queue_, kDsnFailed, false, false);
  // A closing FOR without an opening one: Create accepts it, and the error shows only in Send.
  ASSERT_TRUE(dsn.Create("text</FOR>", "sender@x.test"));
  EXPECT_FALSE(dsn.Send({{"a@y.test", "", kDsnFailed, "", "", ""}}, {}, ""));
  // Both folders must be empty, as a data file without its envelope would be a leftover too.
  EXPECT_TRUE(FolderNames(scratch_.path() + "/env").empty());
  EXPECT_TRUE(FolderNames(scratch_.path() + "/msgd").empty());
}

TEST(DsnStatusNameTest, UnknownKindReadsAsFailed) {
  EXPECT_STREQ(DsnStatusName(0), "DSN_FAILED");
  EXPECT_STREQ(DsnStatusName(1), "DSN_DELAYED");
  EXPECT_STREQ(DsnStatusName(2), "DSN_DELIVERED");
  EXPECT_STREQ(DsnStatusName(3), "DSN_RELAYED");
  EXPECT_STREQ(DsnStatusName(7), "DSN_FAILED");
}

}  // namespace
