// The running counters: how each changes by its events, and the statistics
// file written from them.
#include "common/testing/temp_folder.h"
#include "gateway/core/statistics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "gateway/core/tests/support/fake_clock.h"
#include "gateway/core/log_queue.h"
#include "gateway/core/stats_queue.h"

namespace {
namespace fs = std::filesystem;

// Posts pairs of an id and a value to the statistics queue, applies them to a new CStatistics and
// reads the counters back by id. The dump tests go one step further: they set file_name, call
// DumpStatistics under a fixed clock and compare the file line by line. Success or failure of a
// dump shows only in the file and in the newest record of the log queue, which is shared by the
// process and read under its lock.
struct Step {
  int id;
  int value;
};

// Applies the steps through the queue, as the log manager does.
CStatistics Applied(std::initializer_list<Step> steps) {
  // The order of the steps is kept, and it matters: a maximum looks at its gauge as it stands when
  // the maximum's own event is applied.
  for (const Step& s : steps) PostStatEvent(s.id, s.value);
  // A new object for each call, so that a case starts from zero counters.
  CStatistics statistics;
  ApplyStatEvents(statistics);
  return statistics;
}

// Copies the newest text while the lock is held, so the result does not depend on the queue
// afterwards. An empty queue gives an empty string instead of a call of back() on nothing.
std::string LastLogText() {
  std::lock_guard guard(LogLock());
  return LogQueue().empty() ? "" : LogQueue().back().text;
}
}  // namespace

// A maximum ignores the value of its own event and takes the gauge's. With counter 10 at 3, {11,
// 0} records 3; counter 10 then falls to 1, and {11, 99} leaves the maximum at 3.
TEST(Statistics, CountersFollowTheirRules) {
  struct Case {
    const char* what;
    // The list only refers to its elements. Brace initialisation of this aggregate keeps them
    // alive as long as `cases`; a list assigned to the member later would dangle.
    std::initializer_list<Step> steps;
    int id;
    // Wide enough for counters 3 and 6, which pass 2^32: twice 2,000,000,000 and 300,000,000 make
    // 4,300,000,000. Counter 9 has 32 bits, so -1 from zero reads as 4,294,967,295, while counter
    // 8 stops at zero: 2 less 5 gives 0.
    uint64_t expected;
  } cases[] = {
      {"plain add", {{2, 1}, {2, 1}, {2, 3}}, 2, 5},
      {"stored count never below zero", {{8, -1}}, 8, 0},
      {"stored count decreases", {{8, 2}, {8, -1}}, 8, 1},
      {"stored count clamps a large decrease", {{8, 2}, {8, -5}}, 8, 0},
      {"maximum follows a larger gauge", {{10, 3}, {11, 0}, {10, -2}, {11, 99}}, 11, 3},
      {"maximum of outgoing connections", {{18, 1}, {19, 1}}, 19, 1},
      {"maximum of scanning sessions", {{37, 2}, {38, 1}}, 38, 2},
      {"64-bit byte counter passes 2^32",
       {{3, 2'000'000'000}, {3, 2'000'000'000}, {3, 300'000'000}},
       3,
       4'300'000'000ULL},
      {"64-bit sent bytes", {{6, 2'147'483'647}, {6, 2'147'483'647}, {6, 2}}, 6, 4'294'967'296ULL},
      {"32-bit counters wrap", {{9, -1}}, 9, 4'294'967'295ULL},
  };
  for (const Case& c : cases) EXPECT_EQ(Applied(c.steps).Counter(c.id), c.expected) << c.what;
}

TEST(Statistics, IdsOutsideTheTableChangeNothing) {
  const CStatistics statistics = Applied({{0, 5}, {55, 5}, {-1, 5}});
  // The loop runs past both ends of the table, so it also shows that reading 0, 55 or 56 gives
  // zero.
  for (int id = 0; id <= 56; ++id) EXPECT_EQ(statistics.Counter(id), 0u) << id;
}

// Installs a fixed clock and owns a temporary folder for the dump. The clock is a member, so
// TearDown has to uninstall it before the fixture is destroyed.
class DumpTest : public ::testing::Test {
 protected:
  void SetUp() override { SetCurrentClock(&clock_); }
  void TearDown() override { SetCurrentClock(nullptr); }
  FakeClock clock_{1'100'000'000};
  const TempFolder folder_{"core-stats"};
  // Has to stay below folder_: members are initialised in the order of their declaration, and this
  // one reads the folder's path.
  const fs::path dir_ = folder_.path();
};

TEST_F(DumpTest, WritesTheFiftyFiveLinesInOrder) {
  // Event 1 carries the start time, which the first two lines are made from.
  CStatistics statistics = Applied({{1, 1'099'999'000}, {3, 2'000'000'000}, {3, 2'000'000'000}, {54, 1}, {8, 7}});
  statistics.file_name = (dir_ / "stats").string();
  DumpStatistics(statistics);

  std::ifstream in(statistics.file_name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Stops the test on a short file, because the checks below index up to lines[54].
  ASSERT_EQ(lines.size(), 55u);
  EXPECT_EQ(lines[0], "time_initialized=1099999000");
  // No event sets this line: it is the clock's 1,100,000,000 less the start time of 1,099,999,000.
  EXPECT_EQ(lines[1], "time_processing=1000");
  EXPECT_EQ(lines[2], "mta_received_messages=0");
  // Above 2,147,483,647, so a value printed as a signed 32-bit number would come out negative.
  EXPECT_EQ(lines[3], "mta_received_bytes=4000000000");
  EXPECT_EQ(lines[8], "mta_stored_messages_current=7");
  EXPECT_EQ(lines[16], "mta_incoming_connections_refused_for_connections_per_ip_limit=0");
  EXPECT_EQ(lines[54], "task_antivirus_running=1");
  // The keys as the files readers expect them, written out here rather than
  // taken from the code's own table.
  const char* const keys[] = {"mta_received_messages=",
                              "mta_received_bytes=",
                              "mta_received_recipients=",
                              "mta_sent_messages=",
                              "mta_sent_bytes=",
                              "mta_sent_recipients=",
                              "mta_stored_messages_current=",
                              "mta_incoming_connections_total=",
                              "mta_incoming_connections_current=",
                              "mta_incoming_connections_maximum=",
                              "mta_incoming_connection_errors=",
                              "mta_incoming_connections_refused_total=",
                              "mta_incoming_connections_refused_for_relaying=",
                              "mta_incoming_connections_refused_for_connections_limit=",
                              "mta_incoming_connections_refused_for_connections_per_ip_limit=",
                              "mta_outgoing_connections_total=",
                              "mta_outgoing_connections_current=",
                              "mta_outgoing_connections_maximum=",
                              "mta_outgoing_connection_errors=",
                              "mta_outgoing_connections_failed_total=",
                              "mta_outgoing_connections_failed_through_cache=",
                              "mta_routing_queries_total=",
                              "mta_dns_queries_total=",
                              "mta_dns_queries_through_cache=",
                              "mta_dns_queries_failed=",
                              "mta_receivings_refused_total=",
                              "mta_receivings_refused_for_message_size_limit=",
                              "mta_receivings_refused_for_session_size_limit=",
                              "mta_receivings_refused_for_hops_limit=",
                              "mta_receivings_refused_for_messages_per_session_limit=",
                              "mta_sendings_failed_total=",
                              "mta_sendings_failed_for_message_size_limit=",
                              "mta_sendings_failed_for_8bitmime=",
                              "mta_malformed_messages=",
                              "mta_dsn_generated=",
                              "antiviral_checking_sessions_current=",
                              "antiviral_checking_sessions_maximum=",
                              "antiviral_checked_objects_total=",
                              "antiviral_checked_objects_infected=",
                              "antiviral_checked_objects_disinfected=",
                              "antiviral_checked_objects_suspicious=",
                              "antiviral_checked_objects_protected=",
                              "antiviral_checked_objects_filtered=",
                              "antiviral_checked_objects_error=",
                              "antiviral_checked_messages_total=",
                              "antiviral_checked_messages_blocked=",
                              "antiviral_checked_messages_modified=",
                              "antiviral_notifications_generated_for_sender=",
                              "antiviral_notifications_generated_for_recipients=",
                              "antiviral_notifications_generated_for_admin=",
                              "task_sender_running=",
                              "task_receiver_running=",
                              "task_antivirus_running="};
  ASSERT_EQ(std::size(keys), 53u);
  // rfind with position 0 matches only at the start of the line. The "=" that closes each key
  // keeps a longer key with the same beginning from passing. Id 2 uses keys[0] and id 54 keys[52].
  for (int id = 2; id <= 54; ++id) EXPECT_EQ(lines[id].rfind(keys[id - 2], 0), 0u) << id;
  // The completion message has to be the newest record, so nothing may be logged after it on
  // success.
  EXPECT_EQ(LastLogText(), "Dumping statistics information completed.");
}

TEST_F(DumpTest, MissingFolderLogsAndWritesNothing) {
  CStatistics statistics;
  // The folder "missing" is never created, and the dump must not create it either.
  statistics.file_name = (dir_ / "missing" / "stats").string();
  DumpStatistics(statistics);
  EXPECT_FALSE(fs::exists(statistics.file_name));
  EXPECT_EQ(LastLogText(), "Dumping statistics information failed, cannot open file.");
  // Taken only after LastLogText has returned, since that function takes LogLock() itself.
  std::lock_guard guard(LogLock());
  EXPECT_EQ(LogQueue().back().level, 1);
}
