// The real orvalle against a site made by sitebuild and served by nginx.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/updater_engine/orvalle_fixture.h"
#include "updater/model/tests/model_test_util.h"

namespace {

using ::testing::HasSubstr;

using OrvalleSiteTest = OrvalleFixture;

TEST_F(OrvalleSiteTest, UpdatesBasesThenNothingThenRefusesBadSignature) {
  MakeVersion(1, {{"daily.zeb", PatternBytes(3000, 1)}, {"main.zeb", PatternBytes(9000, 2)}});
  MakeVersion(2, {{"daily.zeb", PatternBytes(3300, 5)}, {"main.zeb", PatternBytes(9000, 2)}});
  Serve(1);
  std::string out;
  ASSERT_EQ(Orvalle(&out), 1) << out;
  for (const char* name : {"daily.zeb", "main.zeb", "master.xml"})
    EXPECT_TRUE(ReadFile(Bases() + name) == ReadFile(SitePath(1, std::string("index/") + name))) << name;
  EXPECT_THAT(ReadFile(root_ + "reserve/rollback.conf"), HasSubstr("daily.zeb"));

  ASSERT_EQ(Orvalle(&out), 0) << out;
  EXPECT_THAT(out, HasSubstr("Nothing to update"));

  const std::string flipped = SitePath(2, "index/master.xml");
  FlipByte(flipped, ReadFile(flipped).size() - 5);
  Serve(2);
  const auto before = BaseFiles();
  EXPECT_EQ(Orvalle(&out), 10) << out;
  EXPECT_TRUE(BaseFiles() == before) << "bases changed";
}

}  // namespace
