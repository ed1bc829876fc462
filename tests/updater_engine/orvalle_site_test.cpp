// The real orvalle against a site made by sitebuild and served by nginx.

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/updater_engine/orvalle_fixture.h"
#include "updater/model/tests/model_test_util.h"

namespace {

using ::testing::HasSubstr;

// The signed description's text without its signature line, and without
// the FileSign attribute of the entry for `name`.
std::string WithoutSignText(const std::string& signedText, const std::string& name) {
  std::string text = signedText.substr(0, signedText.find("</UpdateFiles>")) + "</UpdateFiles>\n";
  const size_t entry = text.find("Filename=\"" + name + "\"");
  const size_t sign = text.find(" FileSign=\"", entry);
  EXPECT_NE(sign, std::string::npos);
  text.erase(sign, text.find('"', sign + 11) + 1 - sign);
  return text;
}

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

  // Site 2 twice made unusable: a flipped byte in the signed description,
  // then a description whose entry for daily.zeb names no signature text.
  const std::string description = SitePath(2, "index/master.xml");
  const std::string good = ReadFile(description);
  struct Case {
    const char* name;
    std::function<void()> spoil;
    const char* reported;
  } cases[] = {
      {"flipped description byte", [&] { FlipByte(description, good.size() - 5); },
       "Wrong update description file signature"},
      {"file without signature text", [&] { WriteSigned(description, WithoutSignText(good, "daily.zeb")); },
       "names a file without signature (daily.zeb)"},
  };
  const auto before = BaseFiles();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(description, good);
    c.spoil();
    Serve(2);
    ::unlink((root_ + "report.log").c_str());
    EXPECT_EQ(Orvalle(&out), 10) << out;
    EXPECT_THAT(ReadFile(root_ + "report.log"), HasSubstr(c.reported));
    EXPECT_TRUE(BaseFiles() == before) << "bases changed";
    EXPECT_TRUE(ReadFile(Bases() + "master.xml") == ReadFile(SitePath(1, "index/master.xml")));
  }
}

}  // namespace
