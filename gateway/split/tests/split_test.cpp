// The split worker's outcome for each way a split ends, and the split's
// back-off and journal text.
#include <gtest/gtest.h>

#include <optional>

#include "gateway/split/tests/split_fixture.h"

namespace {

class SplitOutcomeTest : public SplitFixture {};

// What the worker says of each way a split ends. Before the journal counts
// it leaves the source held as it came, with nothing else in the queue: its
// step is the daemon's. A split that counted did the journal's own work:
// the new envelopes are stored and the source is finished with it.
TEST_F(SplitOutcomeTest, TheWorkerSaysWhatBecomesOfTheSource) {
  struct Case {
    const char* name;
    std::vector<std::string> recipients;
    bool with_data;
    bool disk_full;
    SplitOutcome outcome;
    const char* reason;
    bool names_id;
  };
  const Case cases[] = {
      {"one domain", {"u@d", "v@d"}, true, false, SplitOutcome::kSendOn, "", true},
      {"no recipient", {}, true, false, SplitOutcome::kInvalid, "", true},
      {"no data file", {"a@A", "b@B"}, false, false, SplitOutcome::kDamaged, "is missing", true},
      {"no room for the copies",
       {"a@A", "b@B"},
       true,
       true,
       SplitOutcome::kPutOff,
       "SPLIT: Error copying data file: File too large",
       true},
      {"several domains", {"a@A", "b@B"}, true, false, SplitOutcome::kSplit, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = Source(c.recipients, c.with_data);
    const std::string held = std::string(1, esSpliting) + source->GetId();
    const std::string stored = ReadWhole(Env() + "/" + held);
    const std::vector<std::string> data = FolderNames(Msgd());
    SplitResult result;
    {
      std::optional<FileSizeLimit> limit;
      if (c.disk_full) {
        ASSERT_TRUE(limit.emplace(4).ok());
      }
      CSplitTask task(Settings());
      result = task.Split(*source);
    }
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_EQ(result.names_id, c.names_id);
    EXPECT_FALSE(result.rest_waits);
    if (c.outcome == SplitOutcome::kSplit) {
      EXPECT_EQ(InState(esToSend), (std::multiset<std::vector<std::string>>{{"a@A"}, {"b@B"}}));
      EXPECT_FALSE(std::filesystem::exists(Env() + "/" + held));
    } else {
      EXPECT_EQ(FolderNames(Env()), std::vector<std::string>{held});
      EXPECT_EQ(ReadWhole(Env() + "/" + held), stored);
      EXPECT_EQ(FolderNames(Msgd()), data);
      EXPECT_FALSE(std::filesystem::exists(scratch_.path() + "/corrupt"));
    }
    for (const std::string& folder : {Env(), Msgd()}) {
      for (const auto& name : FolderNames(folder)) ASSERT_EQ(unlink((folder + "/" + name).c_str()), 0);
    }
  }
}

TEST(SplitBackoffTest, DelaysDoubleUpToTheLongestAndEndWithASuccess) {
  FakeClock clock;
  SetCurrentClock(&clock);
  SplitBackoff backoff;
  backoff.SetLongestDelay(100 * 1000);
  EXPECT_FALSE(backoff.Waiting("A"));
  std::vector<int64_t> delays;
  for (int i = 0; i < 5; ++i) delays.push_back(backoff.Failed("A") / 1000);
  EXPECT_EQ(delays, (std::vector<int64_t>{15, 30, 60, 100, 100}));
  EXPECT_TRUE(backoff.Waiting("A"));
  EXPECT_FALSE(backoff.Waiting("B"));
  clock.Advance(99);
  EXPECT_TRUE(backoff.Waiting("A"));
  clock.Advance(1);
  EXPECT_FALSE(backoff.Waiting("A"));
  backoff.Failed("A");
  backoff.Succeeded("A");
  EXPECT_FALSE(backoff.Waiting("A"));
  EXPECT_EQ(backoff.Failed("A"), SplitBackoff::kFirstDelayMs);
  SetCurrentClock(nullptr);
}

TEST(SplitJournalTest, ParsesWhatItWritesAndRefusesTheRest) {
  SplitJournal journal;
  journal.source_id = "SRC";
  journal.source_data_file = "DATA";
  journal.envelope_texts = {"Na\nIb\n", "", "N5\n"};
  journal.stored = {false, true, false};
  SplitJournal back;
  const std::string text = FormatSplitJournal(journal);
  ASSERT_TRUE(ParseSplitJournal(text, back));
  EXPECT_EQ(back.source_id, "SRC");
  EXPECT_EQ(back.source_data_file, "DATA");
  EXPECT_EQ(back.envelope_texts, journal.envelope_texts);
  EXPECT_EQ(back.stored, journal.stored);
  for (size_t offset : back.mark_offsets) EXPECT_TRUE(text[offset] == '-' || text[offset] == '+');
  // A journal written before parts had marks reads as nothing stored yet.
  ASSERT_TRUE(ParseSplitJournal("SRC\nDATA\n3\nN5\n", back));
  EXPECT_EQ(back.stored, std::vector<bool>{false});
  for (const char* bad : {"", "SRC\n", "SRC\nDATA\n", "SRC\nDATA\n9\nshort", "SRC\nDATA\nx\n", "\nDATA\n0\n",
                          "SRC\nDATA\n-1\n", "SRC\nDATA\n99999999999999999999999\n"}) {
    EXPECT_FALSE(ParseSplitJournal(bad, back)) << ::testing::PrintToString(std::string(bad));
  }
}
}  // namespace
