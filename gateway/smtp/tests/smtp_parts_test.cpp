// The pieces of the server session that stand alone: the header line check,
// the penalty schedule, message copies and the line-end report of the
// socket layer that the end of the data depends on.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/testing/file_size_limit.h"
#include "common/testing/temp_folder.h"
#include "gateway/compose/message_copy.h"
#include "gateway/smtp/smtp_server.h"

namespace {

// Table and fixture tests of four pieces that run without a server session. The header check and
// the penalty counter are called directly, with state held in the test: a flag passed by
// reference, and a CSMTPPenalty whose sleeper is replaced so that no pause is waited out. The copy
// tests write a small data file into a temporary folder and compare the bytes WriteMessageCopy
// leaves there. The line-end tests write raw bytes into one end of a socket pair and read them
// through CSocketHelper at the other; its LastLine calls describe the latest ReadLine, so they
// have to be asked before the next one.
TEST(IsValidHeaderLine, Cases) {
  struct Case {
    const char* line;
    bool seen_before;
    bool valid;
    bool seen_after;
  };
  const Case cases[] = {
      {"Subject: x\r\n", false, true, true},
      {"X-a.b_c: x\r\n", false, true, true},
      // RFC 5322 names: any printable character but the colon, and the
      // obsolete blanks before the colon.
      {"Subject : x\r\n", false, true, true},
      {"Subject \t: x\r\n", false, true, true},
      {"1abc: x\r\n", false, true, true},
      {".dot: x\r\n", false, true, true},
      {"X-{}~!: x\r\n", false, true, true},
      // Lines that cannot be a field.
      {"Subject\r: x\r\n", false, false, true},
      {"No colon here\r\n", false, false, true},
      {"Two words: x\r\n", false, false, true},
      {": no name\r\n", false, false, true},
      {"From sender@example.org Mon Dec 14 10:00:00 2026\r\n", false, false, true},
      {"NoColon\r\n", false, false, true},
      {"Na\xe9"
       "me: x\r\n",
       false, false, true},
      {" continued\r\n", true, true, true},
      {"\tcontinued\r\n", false, false, false},
      {"", true, false, true},
  };
  for (const auto& c : cases) {
    // The flag is read and written by the call. A refused line such as "No colon here" still sets
    // it, while a continuation with no field before it is refused and leaves it false. The same
    // kind of line is valid once the flag is true.
    bool seen = c.seen_before;
    EXPECT_EQ(IsValidHeaderLine(c.line, seen), c.valid) << c.line;
    EXPECT_EQ(seen, c.seen_after) << c.line;
  }
}

struct PenaltyRun {
  std::vector<unsigned> sleeps;
  int hits_before_421 = 0;
};

// Returns the number of hits that passed before the 421, which is the index of the hit that threw,
// or -1 if none of the limit hits threw.
PenaltyRun HitUntil421(int kind, int limit = 40) {
  PenaltyRun run;
  CSMTPPenalty p;
  p.sleeper = [&run](unsigned s) { run.sleeps.push_back(s); };
  for (int i = 0; i < limit; ++i) {
    try {
      p.Hit(kind);
    } catch (const ESMTPError_421& e) {
      EXPECT_EQ(e.ReplyText(), "421 4.7.0 421 Service not available, closing transmission channel");
      run.hits_before_421 = i;
      return run;
    }
  }
  run.hits_before_421 = -1;
  return run;
}

TEST(CSMTPPenalty, ScheduleByKind) {
  for (int kind : {CSMTPPenalty::kHelo, CSMTPPenalty::kRset, CSMTPPenalty::kVrfy, CSMTPPenalty::kHelp,
                   CSMTPPenalty::kNoop, CSMTPPenalty::kFailed}) {
    const PenaltyRun run = HitUntil421(kind);
    // The pauses are the cubes of 1, 2 and 3. The fourth hit throws without asking for a pause, so
    // three entries go with three passed hits.
    EXPECT_EQ(run.sleeps, (std::vector<unsigned>{1, 8, 27})) << kind;
    EXPECT_EQ(run.hits_before_421, 3) << kind;
  }
  const PenaltyRun unknown = HitUntil421(CSMTPPenalty::kUnknown);
  // Eight hits pass but seven pauses are recorded. The values fit the cube of half the count,
  // rounded down: hit 1 gives none, hits 2 and 3 give 1, hit 8 gives 64, and hit 9 throws.
  EXPECT_EQ(unknown.sleeps, (std::vector<unsigned>{1, 1, 8, 8, 27, 27, 64}));
  EXPECT_EQ(unknown.hits_before_421, 8);
  for (int kind : {CSMTPPenalty::kMail, CSMTPPenalty::kRcpt, CSMTPPenalty::kMessage}) {
    // Forty hits of these kinds pass, so a long run of ordinary mail commands does not end the
    // session.
    EXPECT_EQ(HitUntil421(kind).hits_before_421, -1) << kind;
  }
}

TEST(CSMTPPenalty, TotalLimitAndReset) {
  CSMTPPenalty p;
  p.sleeper = [](unsigned) {};
  const int kinds[] = {CSMTPPenalty::kHelo, CSMTPPenalty::kRset, CSMTPPenalty::kVrfy,
                       CSMTPPenalty::kHelp, CSMTPPenalty::kNoop, CSMTPPenalty::kFailed};
  // Three of each of six kinds, and six unknown verbs: 24 counted commands.
  for (int round = 0; round < 3; ++round) {
    for (int kind : kinds) p.Hit(kind);
  }
  // 3 x 6 + 6 = 24. No kind has reached its own limit here, so the throw below can only come from
  // the total: a seventh unknown verb would pass by itself.
  for (int i = 0; i < 6; ++i) p.Hit(CSMTPPenalty::kUnknown);
  EXPECT_EQ(p.total, 24);
  EXPECT_THROW(p.Hit(CSMTPPenalty::kUnknown), ESMTPError_421);

  // A message clears the counts even after the 421 was thrown. kNoop already had three hits, so
  // the hit below would be its fourth and would throw if the count of its kind had been kept.
  p.Hit(CSMTPPenalty::kMessage);
  EXPECT_EQ(p.total, 0);
  EXPECT_EQ(p.unknown, 0);
  EXPECT_NO_THROW(p.Hit(CSMTPPenalty::kNoop));
}

class MessageCopyTest : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(dir + "/data", std::ios::binary) << "Subject: x\r\n\r\nbody\r\n"; }
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  const TempFolder folder_{"vestra-copy"};
  // Initialised from folder_, so it must stay declared after it.
  const std::string dir = folder_.path();
};

TEST_F(MessageCopyTest, PathsAndHeads) {
  message_copy_t copy;
  copy.id = "ID1";
  copy.folder = dir + "/";
  EXPECT_EQ(MessageCopyPath(copy), dir + "/ID1");
  // One slash or backslash at the end serves as the separator and comes out as a slash. Just that
  // last character is looked at, so a double slash stays double.
  copy.folder = dir + "\\";
  EXPECT_EQ(MessageCopyPath(copy), dir + "/ID1");
  copy.folder = dir + "//";
  EXPECT_EQ(MessageCopyPath(copy), dir + "//ID1");

  copy.folder = dir;
  copy.data_file = dir + "/data";
  copy.kind = kCopyIncomingArchive;
  copy.sender = "a@example.org";
  copy.recipients = {"b@example.org", "c@example.org", "d@example.org"};
  ASSERT_TRUE(WriteMessageCopy(copy));
  // The head lines end in a bare LF and the data follows byte for byte with its own CR LF.
  EXPECT_EQ(Read(dir + "/ID1"),
            "MAIL FROM: a@example.org\nRCPT TO: b@example.org, c@example.org, d@example.org\n\n"
            "Subject: x\r\n\r\nbody\r\n");

  copy.kind = kCopyQuarantine;
  copy.diagnosis = "INFECTED";
  copy.recipients.clear();
  copy.sender.clear();
  ASSERT_TRUE(WriteMessageCopy(copy));
  // This copy goes to the same path as the one before and is shorter, so the old content must be
  // cut off, not just overwritten. An empty sender keeps the blank after the colon, an empty
  // recipient list does not.
  EXPECT_EQ(Read(dir + "/ID1"), "MAIL FROM: \nRCPT TO:\nDIAGNOSIS: INFECTED\n\nSubject: x\r\n\r\nbody\r\n");

  copy.folder = dir + "/missing";
  EXPECT_FALSE(WriteMessageCopy(copy));
  copy.folder = dir;
  copy.data_file = dir + "/no-data";
  EXPECT_FALSE(WriteMessageCopy(copy));
}

TEST_F(MessageCopyTest, LinkAtTheCopyPathIsRefused) {
  std::ofstream(dir + "/target") << "keep";
  ASSERT_EQ(symlink((dir + "/target").c_str(), (dir + "/ID2").c_str()), 0);
  message_copy_t copy;
  copy.id = "ID2";
  copy.folder = dir;
  copy.data_file = dir + "/data";
  // Following the link would put the copy into a file outside the chosen name; the target must
  // keep its content.
  EXPECT_FALSE(WriteMessageCopy(copy));
  EXPECT_EQ(Read(dir + "/target"), "keep");
}

TEST_F(MessageCopyTest, FailedWriteLeavesNoCopy) {
  // A file size limit stands in for a full disk.
  std::ofstream(dir + "/big") << std::string(64 * 1024, 'x');
  message_copy_t copy;
  copy.id = "ID3";
  copy.folder = dir;
  copy.data_file = dir + "/big";
  bool written = true;
  {
    // The 64 KB source is written before the limit applies, so it is the copy that fails, past
    // 10000 bytes. The result is kept in a variable that outlives this block.
    const FileSizeLimit limit(10000);
    ASSERT_TRUE(limit.ok());
    written = WriteMessageCopy(copy);
  }
  EXPECT_FALSE(written);
  // The part written before the failure must be removed, or it would pass for a whole message.
  EXPECT_FALSE(std::filesystem::exists(dir + "/ID3"));
}

// Reads lines from one end of a socket pair.
class LineEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    helper.SetSocket(fds[0]);
    helper.SetBufferSize(8192);
  }
  void TearDown() override {
    close(fds[0]);
    close(fds[1]);
  }
  void Put(const std::string& bytes) { ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  int fds[2];
  CSocketHelper helper;
};

TEST_F(LineEndTest, BareLineFeedIsReported) {
  // Four lines with four different ends: CR LF, a bare LF, CR CR LF, and an empty line with a bare
  // LF. ReadLine(true) returns them all with CR LF, so the LastLine calls are the one way to tell
  // them apart.
  Put("a\r\nb\nc\r\r\n\n");
  EXPECT_EQ(helper.ReadLine(true), "a\r\n");
  EXPECT_FALSE(helper.LastLineEndedBare());
  EXPECT_TRUE(helper.LastLineEndedCRLF());
  EXPECT_EQ(helper.ReadLine(true), "b\r\n");
  EXPECT_TRUE(helper.LastLineEndedBare());
  EXPECT_FALSE(helper.LastLineEndedCRLF());
  EXPECT_EQ(helper.ReadLine(true), "c\r\n");
  EXPECT_FALSE(helper.LastLineEndedBare());
  EXPECT_FALSE(helper.LastLineEndedCRLF());  // a run of CRs is no CR LF
  EXPECT_EQ(helper.ReadLine(true), "\r\n");
  EXPECT_TRUE(helper.LastLineEndedBare());
  // The line before this one ended in CR CR LF, which does not count as bare.
  EXPECT_FALSE(helper.LastLineStartedAfterBare());
}

TEST_F(LineEndTest, CarriageReturnInAnEarlierSegmentCounts) {
  Put("x\r");
  std::thread late([this] {
    // The pause lets the CR arrive alone, so the LF comes in a later read. Judged by that read
    // alone, the LF would look bare.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Put("\n");
  });
  EXPECT_EQ(helper.ReadLine(true), "x\r\n");
  late.join();
  EXPECT_FALSE(helper.LastLineEndedBare());
}

}  // namespace
