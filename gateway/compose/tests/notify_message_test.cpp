// Generated messages: the files beside the text, a write that fails, the copy's own
// envelope, and the CR LF writer's line ends and folds.
#include "gateway/compose/notify_message.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/testing/file_size_limit.h"
#include "gateway/core/strings.h"
#include "gateway/mime/crlf_writer.h"
#include "gateway/queue/queue.h"
#include "gateway/queue/tests/queue_test_support.h"

namespace {

class NotifyMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir((scratch_.path() + "/queue").c_str(), 0700), 0);
    ASSERT_TRUE(queue_.Open(scratch_.path() + "/queue"));
    WriteWhole(FilePath("ten"), "01234567\r\n");
    WriteWhole(FilePath("other"), "XY\r\n");
    WriteWhole(FilePath("empty"), "");
  }

  std::string FilePath(const std::string& name) const { return scratch_.path() + "/" + name; }
  std::string Ref(const std::string& name) const { return "[file://" + FilePath(name) + "]"; }
  static vorn::expanded_text Plain(std::string text) { return {std::move(text), {}}; }
  std::vector<std::string> EnvFiles() const { return FolderNames(scratch_.path() + "/queue/env"); }
  std::vector<std::string> DataFiles() const { return FolderNames(scratch_.path() + "/queue/msgd"); }

  TempFolder scratch_;
  CQueue queue_;
};

// The files come beside the text, each at its offset; the text is only
// text: a reference written in it, even to a file that exists, is written as
// it stands (it came from an address, a file name or a reply).
TEST_F(NotifyMessageTest, WritesTheTextWithTheFilesAtTheirPlaces) {
  struct Case {
    const char* what;
    vorn::expanded_text text;
    std::string expected;
  };
  const std::string ten = "01234567\r\n";
  const std::string named = "name [file://x.scr\r\n\r\n";
  const Case cases[] = {
      {"no file", Plain("Subject: a\r\n\r\nbody\r\n"), "Subject: a\r\n\r\nbody\r\n"},
      {"text, file, text", {"ab\r\ncd\r\n", {{4, FilePath("ten")}}}, "ab\r\n" + ten + "cd\r\n"},
      {"two files at one place", {"", {{0, FilePath("ten")}, {0, FilePath("other")}}}, ten + "XY\r\n"},
      {"empty file", {"a\r\nb\r\n", {{3, FilePath("empty")}}}, "a\r\nb\r\n"},
      {"a reference in the text to a file that exists", Plain("see " + Ref("ten") + "\r\n"),
       "see " + Ref("ten") + "\r\n"},
      {"text holding a reference start before a file", {named, {{named.size(), FilePath("ten")}}}, named + ten},
      {"bare line ends", Plain("a\nb\rc"), "a\r\nb\r\nc\r\n"},
      {"CR at the end", Plain("a\r"), "a\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CNotifyMessage message(&queue_);
    EXPECT_EQ(message.GetEnvelopeId(), "");
    ASSERT_TRUE(message.Create("from@x.test", {"a@y.test", "b@y.test"}));
    const std::string id = message.GetEnvelopeId();
    EXPECT_EQ(id.size(), 13u);
    EXPECT_EQ(message.GetSize(), 0u);
    ASSERT_TRUE(message.InjectMessage(c.text));
    EXPECT_EQ(message.GetEnvelopeId(), id);
    EXPECT_EQ(message.GetSize(), c.expected.size());

    CEnvelope stored;
    ASSERT_TRUE(stored.ReadFile(scratch_.path() + "/queue/env/3" + id));
    EXPECT_EQ(stored.GetSender(), "from@x.test");
    EXPECT_EQ(stored.GetRecipientAddresses(), (std::vector<std::string>{"a@y.test", "b@y.test"}));
    EXPECT_EQ(stored.GetSize(), c.expected.size());
    EXPECT_EQ(ReadWhole(scratch_.path() + "/queue/msgd/" + stored.GetDataFile()), c.expected);
  }
}

TEST_F(NotifyMessageTest, UnreadableFileDropsTheMessage) {
  CNotifyMessage message(&queue_);
  ASSERT_TRUE(message.Create("", {"a@y.test"}));
  EXPECT_FALSE(message.InjectMessage({"x \r\n", {{2, FilePath("missing")}}}));
  EXPECT_FALSE(message.IsOk());
  EXPECT_EQ(message.ErrorPath(), FilePath("missing"));
  EXPECT_TRUE(EnvFiles().empty());
  EXPECT_TRUE(DataFiles().empty());
  EXPECT_FALSE(message.InjectMessage(Plain("again\r\n")));
}

TEST_F(NotifyMessageTest, WithoutQueueNothingWorks) {
  CNotifyMessage message(nullptr);
  EXPECT_FALSE(message.Create("", {"a@y.test"}));
  EXPECT_FALSE(message.InjectMessage({"x\r\n", {}}));
  EXPECT_EQ(message.GetEnvelopeId(), "");
  EXPECT_EQ(message.GetSize(), 0u);
}

TEST_F(NotifyMessageTest, CopyGetsAnEnvelopeOfItsOwn) {
  CNotifyMessage message(&queue_);
  ASSERT_TRUE(message.Create("s@x.test", {"a@y.test"}));
  CNotifyMessage copy(message);
  EXPECT_FALSE(copy.GetEnvelopeId().empty());
  ASSERT_TRUE(copy.InjectMessage({"copy\r\n", {}}));
  ASSERT_TRUE(message.InjectMessage({"original\r\n", {}}));
  EXPECT_EQ(EnvFiles().size(), 2u);
}

// A write that fails half-way (here: the file size limit) must not leave a
// truncated message in the queue.
TEST_F(NotifyMessageTest, FailedWriteQueuesNothing) {
  CNotifyMessage message(&queue_);
  ASSERT_TRUE(message.Create("s@x.test", {"a@y.test"}));
  bool injected = true;
  {
    const FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.ok());
    injected = message.InjectMessage({std::string(100000, 'a') + "\r\n", {}});
  }
  EXPECT_FALSE(injected);
  EXPECT_TRUE(EnvFiles().empty());
  EXPECT_TRUE(DataFiles().empty());
}

TEST(CrlfWriterTest, LineEndsSplitAcrossPiecesAndWriteErrors) {
  TempFolder scratch;
  const std::string path = scratch / "crlf";
  {
    FileWriter file;
    ASSERT_TRUE(file.Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600));
    CCrlfWriter writer(file);
    writer.Write("a\r");
    writer.Write("\nb\r");
    writer.Write("\rc");
    EXPECT_TRUE(writer.Finish());
    EXPECT_EQ(writer.Size(), 11u);
    EXPECT_TRUE(file.Close());
  }
  EXPECT_EQ(ReadWhole(path), "a\r\nb\r\n\r\nc\r\n");

  FileWriter full(UniqueFd(open("/dev/full", O_WRONLY | O_CLOEXEC)));
  if (!full.is_open()) GTEST_SKIP() << "no /dev/full";
  CCrlfWriter writer(full);
  writer.Write("data\r\n");
  EXPECT_FALSE(writer.Finish());
  EXPECT_EQ(writer.Error(), ENOSPC);
}

// No line the gateway writes goes over 998 octets: a longer one is folded at
// its last blank (undone by unfolding, RFC 5322 2.1.1) or, without one,
// broken by CR LF and a blank, as Postfix breaks it for the next hop; every
// line of UTF-8 stays UTF-8, and an encoded word stays whole.
TEST(CrlfWriterTest, LinesOverTheLimitAreFoldedOrBroken) {
  const std::string a998(998, 'a');
  const std::string acute = "\xc3\xa9";
  const std::string smile = "\xf0\x9f\x98\x80";
  std::string cyrillic;
  for (int i = 0; i < 600; ++i) cyrillic += "\xd0\xb4";  // 1200 octets, 600 letters
  const std::string word = "=?utf-8?B?" + std::string(80, 'Q') + "?=";
  const std::string words = "Subject:" + [] {
    std::string w;
    for (int i = 0; i < 150; ++i) w += " word" + std::to_string(i % 10);
    return w;
  }();  // 908 octets
  const struct {
    std::vector<std::string> pieces;
    std::string written;
  } cases[] = {
      {{a998 + "\r\n"}, a998 + "\r\n"},
      {{a998 + "b\n"}, a998 + "\r\n b\r\n"},
      {{a998, "b", "\r", "\n"}, a998 + "\r\n b\r\n"},
      {{std::string(2000, 'c')}, std::string(998, 'c') + "\r\n " + std::string(997, 'c') + "\r\n " + "ccccc\r\n"},
      // At the last blank, which opens the next line.
      {{words + words}, words + words.substr(0, 86) + "\r\n" + words.substr(86) + "\r\n"},
      {{"x " + a998 + "y"}, "x\r\n " + std::string(997, 'a') + "\r\n ay\r\n"},
      {{"\t" + a998 + "y"}, "\t" + std::string(997, 'a') + "\r\n ay\r\n"},
      // Between two characters: a UTF-8 sequence that the limit would cut
      // goes whole to the next line.
      {{std::string(997, 'a') + acute + "b"}, std::string(997, 'a') + "\r\n " + acute + "b\r\n"},
      {{std::string(996, 'a') + smile + "b"}, std::string(996, 'a') + "\r\n " + smile + "b\r\n"},
      {{cyrillic}, cyrillic.substr(0, 998) + "\r\n " + cyrillic.substr(998) + "\r\n"},
      // Before an encoded word the limit would cut, unless it fills the line
      // alone; a closed one (its B padding "==?=" among it) is left alone.
      {{std::string(950, 'a') + word}, std::string(950, 'a') + "\r\n " + word + "\r\n"},
      {{std::string(900, 'a') + "=?utf-8?B?QQ==?=" + std::string(200, 'c')},
       std::string(900, 'a') + "=?utf-8?B?QQ==?=" + std::string(82, 'c') + "\r\n " + std::string(118, 'c') + "\r\n"},
      {{"=?utf-8?B?" + std::string(1000, 'Q')},
       "=?utf-8?B?" + std::string(988, 'Q') + "\r\n " + std::string(12, 'Q') + "\r\n"},
  };
  for (const auto& c : cases) {
    TempFolder scratch;
    const std::string path = scratch / "long";
    FileWriter file;
    ASSERT_TRUE(file.Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600));
    CCrlfWriter writer(file);
    for (const std::string& piece : c.pieces) writer.Write(piece);
    EXPECT_TRUE(writer.Finish());
    EXPECT_TRUE(file.Close());
    const std::string written = ReadWhole(path);
    EXPECT_EQ(written, c.written) << c.pieces.front().substr(0, 20);
    EXPECT_EQ(writer.Size(), written.size());
    for (size_t start = 0, end; (end = written.find("\r\n", start)) != std::string::npos; start = end + 2) {
      EXPECT_LE(end - start, CCrlfWriter::kMaxLine);
      const std::string line = written.substr(start, end - start);
      EXPECT_EQ(ValidUtf8(line), line);
    }
  }
}

}  // namespace
