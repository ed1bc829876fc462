// What an operator meets with the real orvalle against sites served by
// nginx: relative folders, sources it cannot use, the lines of its report
// and console, and the logins in source addresses.
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/updater_engine/orvalle_fixture.h"
#include "tests/updater_transfer/peers.h"
#include "updater/model/tests/model_test_util.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class OrvalleOperatorTest : public OrvalleFixture {
 protected:
  void SetUp() override {
    OrvalleFixture::SetUp();
    if (IsSkipped()) return;
    MakeVersion(1, {{"daily.zeb", PatternBytes(3000, 1)}, {"main.zeb", PatternBytes(9000, 2)}});
  }
  std::string Report() const { return ReadFile(root_ + "report.log"); }
  // A signed sites list in the bases folder naming one site, for the runs
  // that do not use UpdateServerUrl.
  void WriteSitesList(const std::string& url) {
    WriteSigned(Bases() + "updcfg.xml",
                "<?xml version=\"1.0\"?>\n<UpdaterSettingsSection>\n<UpdateFileDescription Filename=\"master.xml\" "
                "RelativeSrvPath=\"index\" LocalPath=\"%BaseFolder%\"/>\n<sites_list>\n<site url=\"" +
                    url + "\"/>\n</sites_list>\n</UpdaterSettingsSection>\n");
  }
  void ExpectInstalled(const std::string& folder) {
    for (const char* name : {"master.xml", "daily.zeb", "main.zeb"})
      EXPECT_TRUE(ReadFile(folder + name) == ReadFile(SitePath(1, std::string("index/") + name))) << folder << name;
  }
};

// Every folder the updater is given may be relative to the folder it runs
// in, also through ".."; all of them are taken as such, and nothing is
// refused.
TEST_F(OrvalleOperatorTest, RelativeFoldersInstallEverything) {
  Serve(1);
  for (const char* dir : {"rb", "rt", "rtmp", "mrel"}) fs::create_directories(root_ + dir);
  const std::string up = "../" + fs::path(folder_.path()).filename().string() + "/";
  struct Case {
    const char* what;
    std::string options;
    std::string tmp;
    std::string installedAlso;
  } cases[] = {
      {"-b", "-b rb -p 1234", "", ""},
      {"-t", "-t rt -p 1234", "", ""},
      {"TMP", "-p 1234", "rtmp", ""},
      {"-u", "-u mrel -p 1234", "", root_ + "mrel/index/"},
      {"-b through ..", "-b " + up + "rb -p 1234", "", ""},
      {"-t through ..", "-t ./rt/../rt -p 1234", "", ""},
      {"TMP through ..", "-p 1234", up + "rtmp", ""},
      {"-u through ..", "-u " + up + "mrel -p 1234", "", root_ + "mrel/index/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Bases());
    fs::create_directories(Bases());
    tmp_ = c.tmp;
    std::string out;
    EXPECT_EQ(Orvalle(&out, c.options), 1) << out;
    ExpectInstalled(Bases());
    if (!c.installedAlso.empty()) ExpectInstalled(c.installedAlso);
    EXPECT_THAT(Report(), Not(HasSubstr("efused")));
  }
  // -b: the lists of the update are where the option said.
  EXPECT_TRUE(fs::exists(root_ + "rb/rollback.conf"));
}

// A source folder relative to where the run starts is taken as such, like
// the folder options; one that cannot be resolved is a bad configuration.
TEST_F(OrvalleOperatorTest, RelativeSourceFolderIsTakenFromTheWorkingFolder) {
  const std::string up = "../" + fs::path(folder_.path()).filename().string() + "/";
  for (const std::string& source : {std::string("site/v1"), up + "site/v1/", std::string("./site/../site/v1")}) {
    SCOPED_TRACE(source);
    fs::remove_all(Bases());
    fs::create_directories(Bases());
    settings.UpdateServerUrl = source;
    std::string out;
    EXPECT_EQ(Orvalle(&out), 1) << out;
    ExpectInstalled(Bases());
  }
  settings.UpdateServerUrl = "./missing/../site/v1";
  std::string out;
  EXPECT_EQ(Orvalle(&out), 75) << out;
  EXPECT_THAT(out, HasSubstr("update server folder ./missing/../site/v1 cannot be resolved"));
}

// A source the network module cannot fetch from ends the run at start, as
// a bad configuration, and its login is not shown there either.
TEST_F(OrvalleOperatorTest, UnsupportedSourceIsRefusedAtStart) {
  const ReservedPort nobody;
  settings.UpdateServerUrl = "https://bob:s3cret@127.0.0.1:" + std::to_string(nobody.port()) + "/";
  std::string out;
  EXPECT_EQ(Orvalle(&out), 75) << out;
  EXPECT_THAT(out, HasSubstr("Update server address https://***@127.0.0.1:"));
  EXPECT_THAT(out, HasSubstr("is not supported"));
  EXPECT_THAT(out + Report(), Not(HasSubstr("s3cret")));
  EXPECT_THAT(Report(), Not(HasSubstr("Trying")));

  // In a sites list such a site is left out, and the next one serves.
  Serve(1);
  extraOptions_ = "UseUpdateServerUrl=no\n";
  WriteSitesList(settings.UpdateServerUrl);
  WriteSigned(Bases() + "sites.xml",
              "<?xml version=\"1.0\"?>\n<UpdaterSettingsSection>\n<sites_list>\n<site url=\"https://127.0.0.1/\"/>\n"
              "</sites_list>\n</UpdaterSettingsSection>\n");
  EXPECT_EQ(Orvalle(&out), 1) << out;
  EXPECT_THAT(Report(), HasSubstr("Update site https://127.0.0.1/ is not supported, skipped"));
  ExpectInstalled(Bases());
}

// The user and password of a source never reach the report or the console,
// and the report is made readable by its owner and group only, also one
// that was there before.
TEST_F(OrvalleOperatorTest, SourceLoginIsNeverShown) {
  Serve(1);
  const std::string plain = settings.UpdateServerUrl;
  settings.UpdateServerUrl = "http://bob:s3cret@" + plain.substr(7);
  WriteFile(root_ + "report.log", "an earlier run\n");
  ::chmod((root_ + "report.log").c_str(), 0644);
  std::string out;
  EXPECT_EQ(Orvalle(&out), 1) << out;
  ExpectInstalled(Bases());
  EXPECT_THAT(out, HasSubstr("Trying to update from 'http://***@" + plain.substr(7) + "'\n"));
  EXPECT_THAT(Report(), HasSubstr("Update source 'http://***@" + plain.substr(7) + "'"));
  EXPECT_THAT(out + Report(), Not(HasSubstr("s3cret")));
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "report.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A "/" in the password makes the address unusable; it is refused
  // without showing the password either.
  settings.UpdateServerUrl = "ftp://bob:se/cr3t@" + plain.substr(7);
  EXPECT_EQ(Orvalle(&out), 75) << out;
  EXPECT_THAT(out, HasSubstr("Update server address ftp://***@" + plain.substr(7) + " is not supported"));
  EXPECT_THAT(out + Report(), Not(HasSubstr("cr3t")));
}

// The report and the console say what happened, once, and name what it
// happened to.
TEST_F(OrvalleOperatorTest, MessagesNameWhatHappened) {
  Serve(1);
  const std::string site = settings.UpdateServerUrl;
  std::string out;
  const ReservedPort down;
  struct Case {
    const char* what;
    std::function<void()> prepare;
    int code;
    std::vector<std::string> reported;
    std::vector<std::string> absent;
  } cases[] = {
      {"a server error",
       [&] {
         extraOptions_ = "UseUpdateServerUrl=no\n";
         WriteSitesList(site + "fail/");
       },
       10,
       {"answered 'HTTP/1.1 500 Internal Server Error' for /fail/.closed"},
       {"No such file", "sevrer"}},
      {"a proxy that is down",
       [&] {
         extraOptions_ =
             "UseUpdateServerUrl=no\nUseProxy=yes\nProxyAddress=127.0.0.1:" + std::to_string(down.port()) + "\n";
         WriteSitesList(site);
       },
       10,
       {"Cannot connect to the proxy 127.0.0.1:"},
       {}},
      {"a redirect on the same server",
       [&] {
         extraOptions_.clear();
         settings.UpdateServerUrl = site + "old/";
       },
       1,
       {"Update 'Mail Gateway' completed successfuly"},
       {"No such file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Bases());
    fs::create_directories(Bases());
    c.prepare();
    ::unlink((root_ + "report.log").c_str());
    EXPECT_EQ(Orvalle(&out), c.code) << out;
    const std::string report = Report();
    for (const std::string& line : c.reported) EXPECT_THAT(report, HasSubstr(line));
    for (const std::string& text : c.absent) EXPECT_THAT(report, Not(HasSubstr(text)));
    EXPECT_EQ(Occurrences(report, "Update 'Mail Gateway' "), 1u) << report;
  }
  // The description of a later site is damaged: the report names it.
  settings.UpdateServerUrl = site;
  MakeVersion(2, {{"daily.zeb", PatternBytes(3300, 5)}, {"main.zeb", PatternBytes(9000, 2)}});
  FlipByte(SitePath(2, "index/master.xml"), 40);
  Serve(2);
  ::unlink((root_ + "report.log").c_str());
  EXPECT_EQ(Orvalle(&out), 10) << out;
  EXPECT_THAT(Report(), HasSubstr("Wrong file signature:'" + root_ + "tmp/"));
  EXPECT_EQ(Occurrences(Report(), "Update 'Mail Gateway' failed"), 1u);

  // Nothing to do: nothing is said of the reserve or of replacing files.
  Serve(1);
  EXPECT_EQ(Orvalle(&out), 0) << out;
  EXPECT_THAT(out, HasSubstr("Nothing to update"));
  EXPECT_THAT(out, Not(HasSubstr("Clearing reserve dir")));
  EXPECT_THAT(out, Not(HasSubstr("Replacing files")));
}

}  // namespace
