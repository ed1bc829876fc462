// The journal's lines for each kind of event.
#include "updater/frontend/unix_journal.h"

#include <gtest/gtest.h>

#include "updater/frontend/run_state.h"
#include "updater/model/tests/recording_log.h"

namespace {

TEST(JournalTest, EventsBecomeTheirLines) {
  FrontEnd().CurrentProduct.NAME = "Mail Gateway";
  RecordingLog log;
  Unix_Journal journal("7", &log);
  journal.PublishEvent("UPD_UpdateStarted");
  journal.PublishEvent("UPD_NothingToUpdate");
  journal.PublishEvent("upd_updatestarted");
  journal.PublishResult("UPD_UpdateDone", "Result", true);
  journal.PublishResult("UPD_RollbackDone", "Result", false);
  journal.PublishResult("UPD_Other", "Result", true);
  journal.PublishString("UPD_FileReplaced", "Filename", "base.avc");
  journal.PublishString("UPD_FileRolledBack", "Filename", "base.avc");
  journal.PublishString("UPD_ComponentRolledBack", "Name", "/bases/extra.xml");
  journal.PublishString("UPD_Other", "Key", "100%s");
  journal.PublishStrings("UPD_Pair", "a", "1", "b", "2");
  journal.PublishInt("UPD_UpdateVersion", "Ver", 42);
  journal.PublishInt("UPD_Error", "Body", 138);
  journal.PublishInt("UPD_Error", "Body", 136);
  journal.PublishInt("UPD_Error", "Body", 109);
  journal.PublishInt("UPD_Error", "Body", 110);
  journal.PublishIntString("UPD_Error", "Body", 144, "Filename", "50%d.avc");
  journal.PublishIntString("UPD_Error", "Body", 154, "Filename", "x");
  const std::vector<std::pair<int, std::string>> expected = {
      {3, "Start update for 'Mail Gateway'"},
      {3, "Nothing to update"},
      {1, "Published: ev_type = 'upd_updatestarted'"},
      {3, "Update 'Mail Gateway' completed successfuly"},
      {3, "Rollback 'Mail Gateway' failed"},
      {1, "Published: ev_type = 'UPD_Other'\n\tParams: 'Result' = 1"},
      {4, "File 'base.avc' replaced"},
      {4, "File 'base.avc' restored"},
      {1, "Update of '/bases/extra.xml' failed and was rolled back"},
      {1, "Published: ev_type = 'UPD_Other'\n\tParams: 'Key' = '100%s'"},
      {1, "Published: ev_type = 'UPD_Pair' \tParams: 'a' = '1', 'b' = '2'"},
      {4, "version: 42"},
      {3, "Update description file is the same as current"},
      {1, "Updating cancelled"},
      {1, "Failed to create dir"},
      {1, "Published: ev_type = 'UPD_Error'\n\tParams: 'Body' = 110"},
      {1, "No such file on server:'50%d.avc'"},
      {1, "Published: ev_type = 'UPD_Error'\n\tParams: 'Body' = '154' Params2: 'Filename' = 'x'"},
  };
  ASSERT_EQ(log.lines.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(log.lines[i].unit, "unix_journal");
    EXPECT_EQ(log.lines[i].level, expected[i].first) << expected[i].second;
    EXPECT_EQ(log.lines[i].text, expected[i].second);
  }
}

TEST(JournalTest, SourceLineReachesTheConsoleWithoutALog) {
  Unix_Journal journal("7", nullptr);
  testing::internal::CaptureStdout();
  journal.PublishString("UPD_UpdateSource", "Srv", "http://127.0.0.1/");
  journal.PublishEvent("UPD_UpdateStarted");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Trying to update from 'http://127.0.0.1/'\n");
}

// A source address may carry a login: neither the console nor the report
// shows its user or password.
TEST(JournalTest, SourceLoginIsNeverShown) {
  RecordingLog log;
  Unix_Journal journal("7", &log);
  testing::internal::CaptureStdout();
  journal.PublishString("UPD_UpdateSource", "Srv", "ftp://bob:s3cret@127.0.0.1:2121/bases/");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Trying to update from 'ftp://***@127.0.0.1:2121/bases/'\n");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].text, "Update source 'ftp://***@127.0.0.1:2121/bases/'");
}

TEST(JournalTest, LineBreaksInValuesCannotForgeLines) {
  RecordingLog log;
  Unix_Journal journal("7", &log);
  journal.PublishString("UPD_FileAdded", "Filename", "a\n[01-01-2000 00:00:00 I] forged");
  journal.PublishIntString("UPD_Error", "Body", 152, "Filename", "b\r\nc");
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0].text, "File 'a?[01-01-2000 00:00:00 I] forged' added");
  EXPECT_EQ(log.lines[1].text, "Failed to perform atomic file add:'b??c'");
}

}  // namespace
