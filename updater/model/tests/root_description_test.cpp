// The root description: read, expanded, signed, and its defaults on every
// failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "updater/model/map_string_string.h"
#include "updater/model/root_description_info.h"
#include "updater/model/tests/model_test_util.h"
#include "updater/model/tests/recording_log.h"

namespace {

using testing::HasSubstr;

// Wraps body in the root element next to a one-site list, so a case varies just the description.
// With an empty body the document stays well formed and merely lacks the description.
std::string Settings(const std::string& body) {
  return "<UpdaterSettingsSection>\n" + body +
         "\n<sites_list><site url=\"http://a/\"/></sites_list>\n"
         "</UpdaterSettingsSection>\n";
}

// Holds what one read needs: a scratch folder, the file path, the folder variables, the log and
// the verifier. Members are built in the order declared, so path_ must stay below dir_.
class RootDescriptionTest : public testing::Test {
 protected:
  RootDescriptionTest() { folders_.Set("%Folder%", dir_ / "product/"); }

  // Expects true whatever the text is: a bad file shows itself in default values and log lines,
  // not in the return value. The fresh info keeps values of an earlier read out of the result.
  RootDescriptionInfo Read(const std::string& text, bool sign = true) {
    WriteFile(path_, text);
    if (sign) SignFile(path_);
    RootDescriptionInfo info;
    EXPECT_TRUE(ReadRootDescriptionInfo(info, folders_, path_, &log_, &verifier_));
    return info;
  }
  bool IsDefault(const RootDescriptionInfo& info) const {
    return info.Filename == "master.xml" && info.RelativeSrvPath == "index/" && info.LocalPath == "";
  }
  // The newline belongs to the logged text. It also ends the match, so "Invalid path: ../up"
  // cannot be satisfied by a longer path.
  std::string ErrorLine(const std::string& message) const {
    return "Error parsing update description file: " + message + "\n";
  }

  TempDir dir_;
  std::string path_ = dir_ / "updcfg.xml";
  MapStringStringWrapper folders_;
  RecordingLog log_;
  SignatureVerifier verifier_;
};

TEST_F(RootDescriptionTest, ReadsAndExpandsTheDescription) {
  RootDescriptionInfo info =
      Read(Settings("<UpdateFileDescription Filename=\"upd.xml\" RelativeSrvPath=\"index\\\\v5\" "
                    "LocalPath=\"%Folder%/desc\" X=\"1\"/>"));
  EXPECT_EQ(info.Filename, "upd.xml");
  // The attribute holds two backslashes. The pair comes out as one slash, and a closing slash is
  // added.
  EXPECT_EQ(info.RelativeSrvPath, "index/v5/");
  // "%Folder%" already ends in a slash and the attribute adds another before "desc"; the expanded
  // path has one there.
  EXPECT_EQ(info.LocalPath, dir_ / "product/desc/");
  EXPECT_TRUE(log_.Contains("Unexpected tag (X)"));
  EXPECT_TRUE(log_.Contains("Start parsing config file for root update description file information (" + path_ + ")"));

  info = Read(Settings("<UpdateFileDescription Filename=\"only.xml\"/>"));
  EXPECT_EQ(info.Filename, "only.xml");
  // An absent optional attribute gives an empty string here. The default "index/" belongs to
  // failed reads, so the two outcomes can be told apart.
  EXPECT_EQ(info.RelativeSrvPath, "");
  EXPECT_EQ(info.LocalPath, "");
}

TEST_F(RootDescriptionTest, EveryFailureGivesTheDefaults) {
  RootDescriptionInfo info;
  // Nothing has been written to path_ yet, so this covers the missing file. It must come before
  // the first Read, which creates it.
  ASSERT_TRUE(ReadRootDescriptionInfo(info, folders_, path_, &log_, &verifier_));
  EXPECT_TRUE(IsDefault(info));
  EXPECT_TRUE(log_.Contains("Failed to find specified file (" + path_ + ")"));

  struct Case {
    const char* what;
    std::string text;
    bool sign;
    std::string line;  // a log line that must be there (prefix match)
  } cases[] = {
      {"unsigned", Settings("<UpdateFileDescription Filename=\"a.xml\"/>"), false,
       "Wrong signature of update description root info file, won't use it"},
      {"empty", " \n", true, "Failed to parse"},
      {"empty file's message", " \n", true, "Error parsing update description file: near "},
      {"no file name", Settings("<UpdateFileDescription RelativeSrvPath=\"x\"/>"), true,
       ErrorLine("No update descripion filename specified")},
      {"empty file name", Settings("<UpdateFileDescription Filename=\"\"/>"), true,
       ErrorLine("No update descripion filename specified")},
      {"description as root", "<UpdateFileDescription Filename=\"a.xml\"/>", true,
       ErrorLine("Invalid parent section for UpdateFileDescription")},
      {"nested root", Settings("<UpdaterSettingsSection/>"), true, "Error parsing update description file: "},
      {"other root", "<Other><UpdateFileDescription Filename=\"a.xml\"/></Other>", true, ""},
      {"sites only", Settings(""), true, ""},
      {"name with a slash", Settings("<UpdateFileDescription Filename=\"../x.xml\"/>"), true,
       ErrorLine("Invalid file name: ../x.xml")},
      {"server path up", Settings("<UpdateFileDescription Filename=\"a.xml\" RelativeSrvPath=\"../up\"/>"), true,
       ErrorLine("Invalid path: ../up")},
      {"local path outside", Settings("<UpdateFileDescription Filename=\"a.xml\" LocalPath=\"/etc\"/>"), true,
       ErrorLine("Invalid path: /etc")},
      {"line break", Settings("<UpdateFileDescription Filename=\"a&#10;.xml\"/>"), true,
       ErrorLine("Invalid file name: a?.xml")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, a message left by an earlier case could satisfy a later one: several cases
    // expect the same text.
    log_.lines.clear();
    EXPECT_TRUE(IsDefault(Read(c.text, c.sign)));
    // The text is looked for anywhere in the joined log. An empty one means that the case checks
    // the defaults alone.
    if (!c.line.empty()) {
      EXPECT_THAT(log_.All(), HasSubstr(c.line)) << log_.All();
    }
  }
}

}  // namespace
