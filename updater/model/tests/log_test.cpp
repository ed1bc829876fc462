// The updater log: values with percent signs reach a line unchanged.
#include "updater/model/log.h"

#include <gtest/gtest.h>

#include <typeinfo>

#include "updater/model/tests/recording_log.h"

namespace {

TEST(UpdaterLog, PercentSignsInValuesArriveUnchanged) {
  RecordingLog log;
  Log* base = &log;
  base->Write("update_info", kLogDiagnostic, "%s", "%Folder%/bases/%s%n");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].unit, "update_info");
  EXPECT_EQ(log.lines[0].level, 9);
  EXPECT_EQ(log.lines[0].text, "%Folder%/bases/%s%n");
  EXPECT_STREQ(typeid(Log).name(), "3Log");
}

}  // namespace
