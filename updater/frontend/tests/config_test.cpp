// The configuration file and the product list: values, defaults, proxy
// rules and error texts.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "updater/frontend/product_list.h"
#include "updater/frontend/tests/scratch_folder.h"
#include "updater/frontend/updater_config.h"

namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
    mkdir((dir_ + "/bases").c_str(), 0700);
    mkdir((dir_ + "/backup").c_str(), 0700);
    std::ofstream(dir_ + "/diff") << "";
    setenv("TMP", dir_.c_str(), 1);
    unsetenv("http_proxy");
  }
  void TearDown() override { unsetenv("TMP"); }
  std::string Base() const {
    return "[path]\nBasesPath=" + dir_ + "/bases\nOther=1\n[updater.path]\nBackUpPath=" + dir_ +
           "/backup\nDiffUtilPath=" + dir_ + "/diff\n[vestra.path]\nAnything=1\n";
  }
  bool Load(const std::string& text) {
    std::ofstream(dir_ + "/u.conf") << text;
    chmod((dir_ + "/u.conf").c_str(), 0600);
    return LoadUpdaterConfig(config_, dir_ + "/u.conf");
  }

  TempFolder scratch_;
  std::string dir_;
  UpdaterConfig config_;
};

TEST_F(ConfigTest, MinimalFileAndDefaults) {
  ASSERT_TRUE(Load(Base())) << config_.ErrorText;
  EXPECT_EQ(config_.BasesPath, dir_ + "/bases/");
  EXPECT_EQ(config_.BackUpPath, dir_ + "/backup/");
  EXPECT_FALSE(config_.UseProxy);
  EXPECT_EQ(config_.ReportLevel, 4);
  EXPECT_EQ(config_.ConnectTimeout, 20);
  EXPECT_TRUE(config_.UseUpdateServerUrlOnly);
  EXPECT_EQ(config_.ReportFileName, config_.OwnTempDir + "orvalle.log");
  struct stat st;
  ASSERT_EQ(stat(config_.OwnTempDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  setenv("http_proxy", "proxy.local:3128", 1);
  ASSERT_TRUE(Load(Base()));
  EXPECT_TRUE(config_.UseProxy);
  EXPECT_EQ(config_.ProxyHost, "proxy.local");
  EXPECT_EQ(config_.ProxyPort, 3128);
}

// The time limits of transfers and of the run, with their defaults and
// bounds: a rate may be 0 (no allowance, no cut), a time may not.
TEST_F(ConfigTest, TransferAndRunLimits) {
  ASSERT_TRUE(Load(Base())) << config_.ErrorText;
  EXPECT_EQ(config_.TransferMinRate, 8192);
  EXPECT_EQ(config_.TransferGraceTime, 120);
  EXPECT_EQ(config_.TransferLowRate, 1024);
  EXPECT_EQ(config_.TransferLowRateTime, 60);
  EXPECT_EQ(config_.RunDeadline, 600);
  ASSERT_TRUE(Load(Base() + "[updater.options]\nTransferMinRate=0\nTransferGraceTime=5\nTransferLowRate=0\n"
                            "TransferLowRateTime=7\nRunDeadline=9\n"))
      << config_.ErrorText;
  EXPECT_EQ(config_.TransferMinRate, 0);
  EXPECT_EQ(config_.TransferGraceTime, 5);
  EXPECT_EQ(config_.TransferLowRate, 0);
  EXPECT_EQ(config_.TransferLowRateTime, 7);
  EXPECT_EQ(config_.RunDeadline, 9);
  for (const char* key : {"TransferGraceTime", "TransferLowRateTime", "RunDeadline"})
    EXPECT_FALSE(Load(Base() + "[updater.options]\n" + key + "=0\n")) << key;
}

// The user the daemon reads the bases as: zumuser unless named; empty
// names none (a daemon that keeps root).
TEST_F(ConfigTest, OwnerUser) {
  ASSERT_TRUE(Load(Base())) << config_.ErrorText;
  EXPECT_EQ(config_.OwnerUser, "zumuser");
  ASSERT_TRUE(Load(Base() + "[updater.options]\nOwnerUser=avscan\n")) << config_.ErrorText;
  EXPECT_EQ(config_.OwnerUser, "avscan");
  ASSERT_TRUE(Load(Base() + "[updater.options]\nOwnerUser=\n")) << config_.ErrorText;
  EXPECT_EQ(config_.OwnerUser, "");
  ASSERT_TRUE(Load(Base())) << config_.ErrorText;
  EXPECT_EQ(config_.OwnerUser, "zumuser");
}

TEST_F(ConfigTest, ProxyAddressWithCredentials) {
  ASSERT_TRUE(Load(Base() + "[updater.options]\nProxyAddress=http://user:secret@127.0.0.1:8080\n"));
  EXPECT_TRUE(config_.ProxyAuthorization);
  EXPECT_EQ(config_.ProxyUser, "user");
  EXPECT_EQ(config_.ProxyPassword, "secret");
  EXPECT_EQ(config_.ProxyHost, "127.0.0.1");
  EXPECT_EQ(config_.ProxyPort, 8080);
  EXPECT_FALSE(config_.ProxyPasswordExposed);
  chmod((dir_ + "/u.conf").c_str(), 0644);
  ASSERT_TRUE(LoadUpdaterConfig(config_, dir_ + "/u.conf"));
  EXPECT_TRUE(config_.ProxyPasswordExposed);
  // The password may hold "@" and ":"; the host follows the last "@".
  ASSERT_TRUE(Load(Base() + "[updater.options]\nProxyAddress=user:se@c:r@et@127.0.0.1:8080\n")) << config_.ErrorText;
  EXPECT_EQ(config_.ProxyUser, "user");
  EXPECT_EQ(config_.ProxyPassword, "se@c:r@et");
  EXPECT_EQ(config_.ProxyHost, "127.0.0.1");
  EXPECT_EQ(config_.ProxyPort, 8080);
}

TEST_F(ConfigTest, ErrorTexts) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"[updater.options]\nProxyAddress=127.0.0.1:0\n", "Config error in line 10: Bad proxy address 127.0.0.1:0"},
      {"[updater.report]\nReportLevel=-1\n", "Config error in line 10: value -1 is less than minimum allowed value 0"},
      {"[updater.report]\nReportLevel=x1\n", "Config error in line 10: value x1 is not a valid integer number"},
      {"[updater.report]\nColour=1\n", "Config error in line 10:  invalid key Colour"},
      {"[updater.path]\nDiffUtilPath=/nonexistent\n",
       "Config error in line 10: Could not read file /nonexistent: No such file or directory"},
      {"[updater.path]\nUploadPatchPath=/nonexistent\n",
       "Config error in line 10: path /nonexistent is not an existing directory"},
      {"[]\nKey=1\n", "Config error in line 10: key Key belongs to no section"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Load(Base() + c.text)) << c.text;
    EXPECT_EQ(config_.ErrorText, c.error);
  }
  // Paths are kept from an earlier load: a fresh record shows the blank key.
  UpdaterConfig fresh;
  std::ofstream(dir_ + "/blank.conf") << "[path]\nBasesPath = " + dir_ + "/bases\n";
  EXPECT_FALSE(LoadUpdaterConfig(fresh, dir_ + "/blank.conf"));
  EXPECT_EQ(fresh.ErrorText, "Config error: Bases path not found");
  EXPECT_FALSE(LoadUpdaterConfig(config_, dir_ + "/missing.conf"));
  EXPECT_EQ(config_.ErrorText, "No such file or directory");
  // RandomServerOrder is only deprecated where the updater reads it.
  EXPECT_TRUE(Load(Base() + "[path]\nRandomServerOrder=1\n"));
}

// As root, the post-update command and the difference utility run as root:
// files others can change are refused.
TEST_F(ConfigTest, RootRefusesFilesOthersCanChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(Load(Base()));
  chmod((dir_ + "/u.conf").c_str(), 0666);
  EXPECT_FALSE(LoadUpdaterConfig(config_, dir_ + "/u.conf"));
  EXPECT_NE(config_.ErrorText.find("must be owned by root and writable by no one else"), std::string::npos);
  chmod((dir_ + "/u.conf").c_str(), 0600);
  chmod((dir_ + "/diff").c_str(), 0664);
  EXPECT_FALSE(LoadUpdaterConfig(config_, dir_ + "/u.conf"));
  EXPECT_EQ(config_.ErrorText,
            "Config error: diff utility " + dir_ + "/diff must be owned by root and writable by no one else");
}

TEST_F(ConfigTest, ProductList) {
  const std::string path = dir_ + "/applications.setup";
  std::ofstream(path) << "# products\n[a]\nID=\nVERSION=1\n[b]\nID = 9\nNAME=B\n[c]\nID=100000\n";
  InstallInfo info;
  ASSERT_TRUE(LoadInstallInfo(info, path)) << info.ErrorText;
  ASSERT_EQ(info.Products.size(), 3u);
  EXPECT_EQ(info.Products[0].ID, 0);
  EXPECT_EQ(info.Products[0].VERSION, "1");
  EXPECT_EQ(info.Products[1].ID, 0);  // "ID " is another key
  EXPECT_EQ(info.Products[2].ID, 100000);
  const std::pair<const char*, const char*> failures[] = {
      {"[a]\nID=100001\n", "Config error in line 2: value 100001 is greater than maximum allowed value 100000"},
      {"[a]\nID=seven\n", "Config error in line 2: value seven is not a valid integer number"},
      {"NAME=x\n", "Config error in line 1: key NAME belongs to no section"},
  };
  for (const auto& [text, error] : failures) {
    std::ofstream(path) << text;
    EXPECT_FALSE(LoadInstallInfo(info, path));
    EXPECT_EQ(info.ErrorText, error);
  }
}

}  // namespace
