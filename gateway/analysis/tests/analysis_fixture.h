/*
 * Builds test messages and runs them through a real queue and analyzer, with only the engine
 * manager left to the derived class. A test calls Start() with its policy groups, then Receive()
 * to store a message and bring its envelope to esChecking, and hands that envelope to analyzer_.
 * Queued() and QueuedFor() then read back what the analysis put into the queue, while statistics
 * records collect in records_. The folders all lie under one scratch folder made for each test.
 * ClearQueued() lets one test run several cases over the same queue.
 */
#pragma once
// The fixture of the analysis tests: a queue folder with backup and
// quarantine folders, an analyzer over an engine manager the test chooses,
// messages received into the queue and what the analysis queued.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>

#include "gateway/analysis/mail_analizer.h"
#include "gateway/mime/mime_codecs.h"
#include "gateway/queue/queue.h"
#include "gateway/analysis/tests/analysis_test_support.h"
#include "gateway/queue/tests/queue_test_support.h"
#include "gateway/analysis/engine_proxy_facade.h"

inline std::string Encoded(void (*encode)(std::istream&, std::ostream&, const char*), const std::string& text,
                           const char* name = nullptr) {
  std::istringstream in(text);
  std::ostringstream out;
  encode(in, out, name);
  return out.str();
}

// A multipart message: a text part and one attachment.
inline std::string Multipart(const std::string& attachment_header, const std::string& attachment_body) {
  // The header lines given must each end in CR LF, as the one added after them makes the empty
  // line that ends the header. The body must end with a line end too, or the closing "--b1--"
  // would not begin a line.
  return "From: a@x.test\r\nTo: b@y.test\r\nSubject: test\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
         "preamble\r\n--b1\r\nContent-Type: text/plain\r\n\r\nhello\r\n--b1\r\n" +
         attachment_header + "\r\n" + attachment_body + "--b1--\r\n";
}

inline std::string Base64Attachment(const std::string& content, const std::string& name = "file.com",
                                    const std::string& type = "application/octet-stream") {
  return Multipart("Content-Type: " + type + "; name=\"" + name + "\"\r\nContent-Transfer-Encoding: base64\r\n",
                   Encoded(EncodeBase64, content));
}

struct Output {
  std::vector<std::string> recipients;
  std::string data;
  CEnvelope envelope;
};

class AnalysisFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"/queue", "/backup", "/quarantine", "/tmp"}) {
      ASSERT_EQ(mkdir((scratch_.path() + folder).c_str(), 0700), 0);
    }
    ASSERT_TRUE(queue_.Open(scratch_.path() + "/queue"));
    // Log lines and statistics events sit in queues outside the fixture; emptying them keeps an
    // earlier test's entries out of this one.
    TakeLogLines();
    TakeStats();
  }

  CPolicyGroup Group(const std::string& name, const std::string& recipient_mask) {
    CPolicyGroup group;
    group.Check = true;
    group.Name = name;
    // With an empty mask Recipients keeps its default.
    if (!recipient_mask.empty()) group.Recipients = {recipient_mask};
    group.BackupPath = scratch_.path() + "/backup";
    group.QuarantinePath = scratch_.path() + "/quarantine";
    group.AdminNotifyAddress = "admin@gw.test";
    group.ActionInfected = ACTION_REMOVE;
    return group;
  }

  // The manager of the engine the analysis uses.
  virtual CBasicAVManager& Manager() = 0;

  // Manager() is virtual and implemented by the derived class, so this cannot be done in the
  // fixture's constructor. A test may call it again for another set of groups: proxy and analyzer
  // are made anew, the queue stays.
  void Start(const CPolicyGroupList& groups, bool cure = false, int32_t timeout = 10) {
    proxy_ = std::make_unique<CZUMEProxy>(&Manager(), CheckOptions{1, 1, static_cast<uint8_t>(cure)}, timeout);
    analyzer_ = std::make_unique<CMailAnalizer>();
    analyzer_->Init(scratch_.path() + "/tmp", groups, &queue_, proxy_.get(), true, "/stats");
    analyzer_->SetHostName("gw.test");
    analyzer_->SetNotifySender("postmaster@gw.test");
    // Records are caught in records_ for the test to look at; the writer's first argument is
    // ignored.
    analyzer_->SetStatRecordWriter(
        [this](const std::string&, const CStatRecord& record) { records_.push_back(record); });
  }

  // Stores the message as received and takes it to esChecking, as the manager does.
  CEnvelope Receive(const std::string& text, const std::vector<std::string>& recipients,
                    const std::string& sender = "a@x.test") {
    auto envelope = queue_.CreateEnvelope();
    envelope->SetSender(sender);
    envelope->SetClientAddress("127.0.0.1");
    envelope->SetMessageId("<m1@x.test>");
    for (const auto& r : recipients) envelope->AddRecipient(r, NotifySet(), std::string());
    std::string path, name;
    const int fd = queue_.CreateDataFile(path, name);
    // EXPECT and not ASSERT, since ASSERT returns without a value and this method returns an
    // envelope.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    // The envelope gets the file's name, not its path; GetDataFilePath() gives the path back when
    // needed.
    envelope->SetDataFile(name);
    envelope->SetSize(static_cast<uint32_t>(text.size()));
    // The envelope passes through esToCheck on its way to esChecking.
    EXPECT_TRUE(MoveByStep(queue_, *envelope, esToCheck));
    EXPECT_TRUE(MoveByStep(queue_, *envelope, esChecking));
    return *envelope;
  }

  // Only reads: the envelopes stay in their state, so a test can call it repeatedly.
  std::vector<Output> Queued(char state = esReadyToSplit) {
    std::vector<CEnvelope> list;
    queue_.Scan(state, 0, list);
    std::vector<Output> outputs;
    for (const auto& envelope : list) {
      std::string path;
      queue_.GetDataFilePath(envelope, path);
      outputs.push_back({envelope.GetRecipientAddresses(), ReadWhole(path), envelope});
    }
    return outputs;
  }

  // Finishes everything queued and forgets the statistics records, for the
  // next case of a table.
  void ClearQueued() {
    // Finishes only what is in esReadyToSplit, the default of Queued(); envelopes in other states
    // are left to the test.
    for (auto& output : Queued()) MoveByStep(queue_, output.envelope, esFinished);
    records_.clear();
  }

  // The queued envelope for exactly these recipients.
  Output QueuedFor(const std::vector<std::string>& recipients) {
    for (auto& output : Queued()) {
      // The order counts: {"b", "c"} does not match an envelope whose recipients are {"c", "b"}.
      if (output.recipients == recipients) return output;
    }
    // The test is marked failed but goes on with an empty Output. The message uses the first
    // recipient, so the list must not be empty.
    ADD_FAILURE() << "nothing queued for " << recipients.front();
    return {};
  }

  // Python's email package finds no defect in the message.
  static void ExpectWellFormed(const std::string& text) {
    const std::string path = ::testing::TempDir() + "/analysis_check.eml";
    WriteWhole(path, text);
    FILE* pipe = popen(("python3 " MAIL_CHECK_SCRIPT " " + path).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char block[4096];
    for (size_t n; (n = fread(block, 1, sizeof block, pipe)) > 0;) output.append(block, n);
    pclose(pipe);
    // The script's output must hold an empty defects list. If it did not run or stopped early,
    // that text is absent and the check fails as well.
    EXPECT_NE(output.find("\"defects\": []"), std::string::npos) << output << "\n" << text;
  }

  TempFolder scratch_;
  CQueue queue_;
  // The analyzer is given plain pointers to the queue and the proxy. Members are destroyed in
  // reverse order, so declaring it after both makes it go first.
  std::unique_ptr<CZUMEProxy> proxy_;
  std::unique_ptr<CMailAnalizer> analyzer_;
  std::vector<CStatRecord> records_;
};
