// The real orvalle against a site made by sitebuild and served by nginx. The
// product list lives at a fixed path, so each run happens in a private mount
// namespace with its own /var holding the test's list.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/updater_engine/site_fixture.h"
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

class OrvalleSiteTest : public ::testing::Test, public SiteFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    root_ = folder_.path() + "/";
    WriteFile(root_ + "applications.setup",
              "[one]\nID=1234\nVERSION=5.0\nDEFAULTCONFIG=" + root_ + "updater.conf\nNAME=Mail Gateway\n");
  }
  void WriteConfig() {
    WriteFile(root_ + "updater.conf", "[path]\nBasesPath=" + Bases() + "\n[updater.path]\nBackUpPath=" + root_ +
                                          "reserve\nDiffUtilPath=" ORVALLE_DIFF "\n[updater.options]\n"
                                          "UseUpdateServerUrl=yes\nUseUpdateServerUrlOnly=yes\nUpdateServerUrl=" +
                                          std::string(settings.UpdateServerUrl) + "\n[updater.report]\nReportFileName=" + root_ +
                                          "report.log\nReportLevel=9\n");
    ::chmod((root_ + "updater.conf").c_str(), 0600);
  }
  // Runs orvalle for the product; its standard output goes to *out.
  int Orvalle(std::string* out) {
    WriteConfig();
    const std::string script = "mount --make-rprivate / && mount -t tmpfs tmpfs /var && mkdir -p /var/db/zum && "
                               "cp " + root_ + "applications.setup /var/db/zum/ && exec " ORVALLE " -p 1234";
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open((root_ + "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("TMP", (root_ + "tmp").c_str(), 1);
      ::unsetenv("TEMP");
      ::unsetenv("http_proxy");
      ::execl("/usr/bin/unshare", "unshare", "-m", "/bin/sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(99);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    *out = ReadFile(root_ + "out");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string root_;
};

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
