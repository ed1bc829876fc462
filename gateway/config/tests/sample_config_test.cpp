// The bundled sample configuration must load as the start script prepares it:
// "@ETC@" and "@RUN@" replaced, the folders below the run folder made.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "gateway/config/firewall.h"
#include "gateway/config/ini_file_reader.h"
#include "gateway/config/interceptor_config.h"
#include "template/check.h"
#include "template/lang_context.h"
#include "template/lang_parser.h"
#include "gateway/config/tests/write_under.h"

namespace {

const std::string kEtc = std::string(VESTRA_SOURCE_DIR) + "/etc";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string Expand(const std::string& text, const vorn::lang_context& context) {
  vorn::lang_parser parser(text, "");
  std::string out;
  parser.parse(context, out, 0);
  return out;
}

TEST(SampleConfig, LoadsWithoutError) {
  TempFolder run;
  for (const char* name : {"control", "queue", "bases", "quarantine", "backup", "log", "stat", "skanter"}) {
    MakeDirUnder(run, name);
  }
  std::string text = ReadAll(kEtc + "/vestra.conf");
  ASSERT_FALSE(text.empty());
  ReplaceAll(text, "@ETC@", kEtc);
  ReplaceAll(text, "@RUN@", run.path());
  CIniFileReader reader(WriteUnder(run, "vestra.conf", text));
  CSMTPInterceptorConfig config;
  ASSERT_EQ(config.Load(reader), 0) << ::testing::PrintToString(config.GetErrors());

  EXPECT_EQ(config.QueuePath, run / "queue");
  ASSERT_EQ(config.ListenOn.size(), 1u);
  EXPECT_EQ(config.ListenOn[0].sin_addr.s_addr, inet_addr("127.0.0.1"));
  EXPECT_EQ(ntohs(config.ListenOn[0].sin_port), 2525);
  EXPECT_EQ(config.ForwardRoute, std::vector<std::string>{"any [127.0.0.1:2526]"});
  ASSERT_EQ(config.Groups.size(), 2u);
  EXPECT_EQ(config.Groups[0].Name, "policy");
  EXPECT_EQ(config.Groups[1].Name, "postmaster");
  // Mail that could not be checked is blocked, kept in the quarantine and
  // reported; a group that does not block it replaces such parts.
  const CPolicyGroup& policy = config.Groups[0];
  EXPECT_TRUE(policy.BlockMessage.contains(CS_ERROR));
  EXPECT_TRUE(policy.SaveInQB.contains(CS_ERROR));
  EXPECT_TRUE(policy.NotifyAdmin.contains(CS_ERROR));
  for (const CPolicyGroup& group : config.Groups) EXPECT_NE(group.ActionError, ACTION_PASS) << group.Name;

  CFirewall firewall(config.Rule);
  EXPECT_TRUE(firewall.CheckRelay(inet_addr("127.0.0.1"), "user@example.org"));
  EXPECT_FALSE(firewall.CheckConnection(inet_addr("192.0.2.1")));
}

// A node with a variable of its own name holding its value.
vorn::lang_context Named(const char* name, const std::string& value) {
  vorn::lang_context node(name, value);
  node.var(name) = value;
  return node;
}

// A part node as the analysis makes it, with the check's result, its reason,
// the detection it found and what became of the message.
vorn::lang_context PartNode(const char* name, const char* type, const char* status, const char* action,
                            const char* outcome = "delivered", const std::string& reason = "",
                            const std::string& detection = "") {
  vorn::lang_context part("PART", "-");
  part.var("PARTNAME") = name;
  part.var("PARTMIMETYPE") = type;
  part.var("PARTSTATUS") = status;
  part.var("PARTACTION") = action;
  part.var("PARTREASON") = reason;
  vorn::lang_context result("SCAN_RESULT", status);
  if (!detection.empty()) result.add_child(Named("VIRUS_NAME", detection));
  if (!reason.empty()) result.add_child(Named("PARTREASON", reason));
  result.add_child(Named("OUTCOME", outcome));
  part.add_child(std::move(result));
  return part;
}

// What a reload checks before it takes them, and what tplverify says of them.
TEST(SampleConfig, TemplatesPassTheCheck) {
  for (const char* name : {"admin.tpl", "sender.tpl", "recipient.tpl", "placeholder.tpl", "dsn.tpl"}) {
    EXPECT_NO_THROW(vorn::check_template(ReadAll(kEtc + "/templates/" + name))) << name;
  }
}

// A part's name is UTF-8 (decoded from the message): the notices that
// list it declare that charset and an 8-bit text, so they are valid MIME.
TEST(SampleConfig, NoticesDeclareTheCharsetOfTheNamesTheyList) {
  const std::string name = "r\xC3\xA9sum\xC3\xA9.pdf";
  vorn::lang_context notice("ZUM_LANGUAGE", "5.0");
  notice.add_child(PartNode(name.c_str(), "application/pdf", "DETECTED", "remove", "delivered", "", "EICAR-Test-File"));
  notice.add_child(Named("OUTCOME", "delivered"));
  for (const char* file : {"admin.tpl", "sender.tpl", "recipient.tpl"}) {
    const std::string out = Expand(ReadAll(kEtc + "/templates/" + file), notice);
    const size_t body = out.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << file;
    const std::string header = out.substr(0, body + 2);
    EXPECT_NE(header.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << file << header;
    EXPECT_NE(header.find("\r\nContent-Transfer-Encoding: 8bit\r\n"), std::string::npos) << file << header;
    EXPECT_NE(out.find("part \"" + name + "\""), std::string::npos) << file << out;
  }
}

TEST(SampleConfig, TemplatesExpand) {
  vorn::lang_context part =
      PartNode("eicar.com", "application/octet-stream", "DETECTED", "remove", "delivered", "", "EICAR-Test-File");
  // The empty text before the first part of a multipart message: no name, no
  // type, nothing found. It is not listed.
  vorn::lang_context preamble = PartNode("", "", "CLEAN", "pass");
  vorn::lang_context recipient("RECIPIENT", "r@example.org");
  recipient.var("RCPT_ADDR") = "r@example.org";
  recipient.var("STATUS") = "5.0.0";
  vorn::lang_context diagnostic("DIAGNOSTIC", "TRUE");
  diagnostic.var("DIAGNOSTIC") = "550 no such user";
  recipient.add_child(diagnostic);

  vorn::lang_context notice("ZUM_LANGUAGE", "5.0");
  notice.var("SENDER") = "vestra@localhost";
  notice.var("ORIG_SENDER") = "s@example.org";
  notice.var("ENVELOPE_ID") = "6EiAbCdEf0123";
  notice.var("HOSTNAME") = "gw.example.org";
  notice.add_child(preamble);
  notice.add_child(part);
  notice.add_child(recipient);
  notice.add_child(Named("OUTCOME", "delivered"));
  vorn::lang_context quarantine("Q_ACTION", "QUARANTINE");
  quarantine.var("QUARANTINE_ID") = "ABCDEF";
  quarantine.var("COPY_FILE") = "/q/ABCDEF";
  notice.add_child(quarantine);

  for (const char* name : {"admin.tpl", "sender.tpl", "recipient.tpl"}) {
    const std::string out = Expand(ReadAll(kEtc + "/templates/" + name), notice);
    EXPECT_EQ(out.rfind("From: vestra@localhost\r\n", 0), 0u) << name << ":\n" << out;
    EXPECT_NE(out.find("\r\nTo: "), std::string::npos) << name;
    EXPECT_NE(out.find("\r\nMessage-ID: <6EiAbCdEf0123@gw.example.org>\r\n"), std::string::npos) << name;
    EXPECT_NE(out.find("  part \"eicar.com\", type \"application/octet-stream\": DETECTED, found EICAR-Test-File, "
                       "action remove\r\n"),
              std::string::npos)
        << name << ":\n"
        << out;
    EXPECT_EQ(out.find("CLEAN"), std::string::npos) << name;
    EXPECT_EQ(out.find('%'), std::string::npos) << name;
  }
  EXPECT_NE(Expand(ReadAll(kEtc + "/templates/admin.tpl"), notice).find("quarantine as /q/ABCDEF."), std::string::npos);
  // A copy that could not be written is not claimed.
  notice.children.pop_back();
  vorn::lang_context failed("Q_ACTION", "FAILED");
  failed.var("COPY_ERROR") = "cannot create the file: No space left on device";
  notice.add_child(failed);
  const std::string admin = Expand(ReadAll(kEtc + "/templates/admin.tpl"), notice);
  EXPECT_NE(admin.find("No copy of the message could be kept: cannot create the file: No space left on device."),
            std::string::npos)
      << admin;
  EXPECT_EQ(admin.find("was kept as"), std::string::npos) << admin;

  // A blocked message says so and why, and names no action of its parts: it
  // was delivered to nobody.
  vorn::lang_context blocked("ZUM_LANGUAGE", "5.0");
  blocked.add_child(PartNode("a.zip", "application/zip", "ERROR", "placeholder", "blocked", "corrupted"));
  blocked.add_child(recipient);
  blocked.add_child(Named("OUTCOME", "blocked"));
  blocked.add_child(Named("REASON", "corrupted"));
  for (const char* name : {"admin.tpl", "sender.tpl", "recipient.tpl"}) {
    const std::string out = Expand(ReadAll(kEtc + "/templates/" + name), blocked);
    EXPECT_NE(out.find("The message was blocked"), std::string::npos) << name << ":\n" << out;
    EXPECT_NE(out.find("Why it could not be checked completely: corrupted.\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  part \"a.zip\", type \"application/zip\": ERROR (corrupted)\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("placeholder"), std::string::npos) << out;
    EXPECT_EQ(out.find("The message was delivered"), std::string::npos) << out;
    EXPECT_EQ(out.find('%'), std::string::npos) << name;
  }

  // In a part's place the placeholder is a text/plain part of its own; in
  // text it is text alone.
  for (const char* place : {"PART", "INLINE"}) {
    vorn::lang_context placeholder("ZUM_LANGUAGE", "5.0");
    placeholder.add_child(vorn::lang_context("PLACE", place));
    placeholder.add_child(part);
    const std::string text = Expand(ReadAll(kEtc + "/templates/placeholder.tpl"), placeholder);
    const std::string body =
        "This part (eicar.com, application/octet-stream) was removed by the mail gateway:\r\n"
        "its check status was DETECTED.\r\n";
    EXPECT_EQ(text, std::string(place) == "PART" ? "Content-Type: text/plain; charset=utf-8\r\n"
                                                   "Content-Transfer-Encoding: 8bit\r\n"
                                                   "Content-Disposition: inline\r\n\r\n" +
                                                       body
                                                 : body);
  }

  vorn::lang_context dsn("ZUM_LANGUAGE", "5.0");
  dsn.var("SENDER") = "s@example.org";
  dsn.var("POSTMASTER") = "postmaster@localhost";
  dsn.var("MESSAGE") = "Subject: hello\r\n";
  dsn.add_child(vorn::lang_context("DSN_STATUS", "DSN_FAILED"));
  dsn.add_child(recipient);
  const std::string out = Expand(ReadAll(kEtc + "/templates/dsn.tpl"), dsn);
  EXPECT_NE(out.find("Subject: Undelivered mail returned to sender\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("<r@example.org>: 5.0.0\r\n    550 no such user\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Delayed"), std::string::npos);
}

}  // namespace
