// Updates from real sites over HTTP: whole and difference updates, older or
// forged sites, failing servers and refused file operations.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/updater_engine/site_fixture.h"
#include "updater/model/tests/model_test_util.h"
#include "updater/model/tests/recording_log.h"
#include "updater/transfer/updater_result.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class SiteUpdateTest : public ::testing::Test, public SiteFixture {
 public:
 protected:
  // The files of site version v as published (signed).
  std::string Published(int version, const std::string& name) { return ReadFile(SitePath(version, "index/" + name)); }
  void ExpectBasesAre(int version, const std::vector<std::string>& names) {
    const auto files = BaseFiles();
    for (const std::string& name : names) {
      ASSERT_TRUE(files.count(name)) << name;
      EXPECT_TRUE(files.at(name) == Published(version, name)) << name << " differs from site version " << version;
    }
    EXPECT_TRUE(files.count("master.xml") && files.at("master.xml") == Published(version, "master.xml"));
  }
  // The name of the one difference file of site version.
  std::string DifferenceName(int version) {
    std::string name;
    DIR* dir = ::opendir(SitePath(version, "index/").c_str());
    while (dirent* e = ::readdir(dir))
      if (std::string(e->d_name).find(".vcdiff") != std::string::npos) name = e->d_name;
    ::closedir(dir);
    return name;
  }
  // Installs site 1 with main.zeb; site 2 changes five bytes of it and
  // offers a difference against site 1.
  void InstallWithDifferenceAhead() {
    const std::string old = PatternBytes(20000, 1);
    std::string changed = old;
    changed.replace(100, 5, "fresh");
    MakeVersion(1, {{"main.zeb", old}});
    MakeVersion(2, {{"main.zeb", changed}}, 1);
    Serve(1);
    ASSERT_EQ(RunUpdate(), kUpdaterOk);
  }
};

TEST_F(SiteUpdateTest, InstallsSiteThenFindsNothingToUpdate) {
  MakeVersion(1, {{"daily.zeb", PatternBytes(3000, 1)}, {"main.zeb", PatternBytes(9000, 2)}});
  Serve(1);
  EngineRecord first;
  EXPECT_EQ(RunUpdate(&first), kUpdaterOk);
  ExpectBasesAre(1, {"daily.zeb", "main.zeb"});
  EXPECT_THAT(first.events, Contains("UPD_UpdateDone Result=true"));
  EXPECT_EQ(first.saves, 1);
  EXPECT_EQ(lists.ChangedFiles.size(), 3u);  // the two bases and the description

  EngineRecord second;
  EXPECT_EQ(RunUpdate(&second), kUpdaterNothingToUpdate);
  EXPECT_THAT(second.events, Contains("UPD_NothingToUpdate"));
  EXPECT_THAT(second.messages, Contains("1:44"));
  ExpectBasesAre(1, {"daily.zeb", "main.zeb"});
}

// A site whose files do not match its signed description changes nothing,
// and is not asked again: another attempt, a minute or ten later, would
// find the same files. Only the source lock is waited for.
TEST_F(SiteUpdateTest, FilesThatDoNotMatchTheirDescriptionEndTheRunAtOnce) {
  MakeVersion(1, {{"daily.zeb", PatternBytes(3000, 1)}});
  MakeVersion(2, {{"daily.zeb", PatternBytes(3100, 3)}}, 0);
  Serve(1);
  ASSERT_EQ(RunUpdate(), kUpdaterOk);
  const auto before = BaseFiles();

  struct Case {
    const char* name;
    std::string file;
    std::function<std::string(std::string)> spoil;
  } cases[] = {
      {"description signature", SitePath(2, "index/master.xml"),
       [](std::string s) { return s.replace(s.size() - 5, 1, 1, static_cast<char>(s[s.size() - 5] ^ 1)); }},
      {"base file signature", SitePath(2, "index/daily.zeb"),
       [](std::string s) { return s.replace(s.size() - 5, 1, 1, static_cast<char>(s[s.size() - 5] ^ 1)); }},
      {"base file size", SitePath(2, "index/daily.zeb"), [](std::string s) { return s + "x"; }},
  };
  settings.UseSitesList = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string good = ReadFile(c.file);
    WriteFile(c.file, c.spoil(good));
    Serve(2);
    EngineRecord record;
    EXPECT_EQ(RunUpdate(&record), kUpdaterBadSignature);
    EXPECT_TRUE(BaseFiles() == before) << "bases changed";
    EXPECT_THAT(record.messages, Not(Contains("0:39"))) << "waited to try again";
    EXPECT_THAT(record.events, Contains("UPD_UpdateDone Result=false"));
    WriteFile(c.file, good);
  }
  Serve(2);
  EXPECT_EQ(RunUpdate(), kUpdaterOk);
  ExpectBasesAre(2, {"daily.zeb"});
}

TEST_F(SiteUpdateTest, OlderSiteIsRefused) {
  MakeVersion(1, {{"daily.zeb", PatternBytes(3000, 1)}});
  MakeVersion(2, {{"daily.zeb", PatternBytes(3100, 3)}});
  Serve(2);
  ASSERT_EQ(RunUpdate(), kUpdaterOk);
  Serve(1);
  EngineRecord record;
  EXPECT_EQ(RunUpdate(&record), kUpdaterCurrentIsNewer);
  // No failure, and not in a rollback's words (134).
  EXPECT_THAT(record.events, Not(Contains("UPD_Error Body=134")));
  EXPECT_THAT(record.events, Contains("UPD_UpdateDone Result=true"));
  ExpectBasesAre(2, {"daily.zeb"});
}

// A site answering the description request with more than any description
// holds fills no temporary folder: nothing of it is fetched, and the run
// fails saying why.
TEST_F(SiteUpdateTest, OversizedDescriptionIsNotDownloaded) {
  MakeVersion(1, {{"daily.zeb", PatternBytes(3000, 1)}});
  MakeVersion(2, {{"daily.zeb", PatternBytes(3100, 3)}});
  Serve(1);
  ASSERT_EQ(RunUpdate(), kUpdaterOk);
  const auto before = BaseFiles();
  WriteFile(SitePath(2, "index/master.xml"), std::string(kMaxUnsizedFileBytes + 1, '<'));
  Serve(2);
  settings.UseSitesList = false;
  RecordingLog recorded;
  EngineRecord record;
  TestUpdater updater(settings, product, &lists, &record, &recorded);
  time_t now = 0;
  updater.SetClock([&] { return now; }, [&] { now += 100; });
  EXPECT_EQ(updater.RunUpdate(false), kUpdaterBadSignature);
  EXPECT_THAT(recorded.All(), HasSubstr("is 4194305 bytes on the server, more than the 4194304 bytes"));
  EXPECT_THAT(record.messages, Not(Contains("0:39"))) << "waited to try again";
  EXPECT_TRUE(BaseFiles() == before);
  for (const auto& [name, content] : FileTree(settings.TempPath))
    EXPECT_LT(content.size(), kMaxUnsizedFileBytes) << name;
}

// A base file with a header dated year-month-day hour:00 (the loader's
// header at offset 64, with records).
std::string DatedBaseFile(uint16_t year, uint8_t month, uint8_t day, uint8_t hour) {
  std::string bytes(300, '\0');
  bytes.replace(64, 4, "TW.8");
  bytes[64 + 20] = 1;
  bytes[64 + 40] = static_cast<char>(year & 0xff);
  bytes[64 + 41] = static_cast<char>(year >> 8);
  bytes[64 + 42] = static_cast<char>(month);
  bytes[64 + 46] = static_cast<char>(day);
  bytes[64 + 48] = static_cast<char>(hour);
  return bytes;
}

// An older signed set is refused when the installed description cannot be
// read (a damaged byte) and when the bases never had one (a bundled set):
// the date of the bases installed stands for it. A set newer than them
// still installs.
TEST_F(SiteUpdateTest, OlderSiteIsRefusedWithoutAnInstalledDescription) {
  MakeVersion(1, {{"daily.zeb", PatternBytes(3000, 1)}});
  MakeVersion(2, {{"daily.zeb", PatternBytes(3100, 3)}});
  Serve(2);
  ASSERT_EQ(RunUpdate(), kUpdaterOk);
  const std::string description = Bases() + "master.xml";
  std::string damaged = ReadFile(description);
  damaged[damaged.rfind('<')] = '\x01';
  WriteFile(description, damaged);
  const auto installed = BaseFiles();
  Serve(1);
  // Refused on the date its files give: a failure an operator must see.
  EngineRecord record;
  EXPECT_EQ(RunUpdate(&record), kUpdaterBadDescription);
  EXPECT_THAT(record.events, Contains("UPD_UpdateDone Result=false"));
  EXPECT_TRUE(BaseFiles() == installed) << "an older set replaced a newer one";

  // A bundled set: base files whose headers give the date, and no
  // description. The sites are dated 1 June 2026, 12:01 and 12:02. A date
  // far in the future (a wrong clock, a garbled header) dates nothing: it
  // would stop every update for good.
  struct Case {
    const char* name;
    std::vector<std::string> bases;
    int result;
    const char* logged;
  } cases[] = {
      {"bundled set newer", {DatedBaseFile(2026, 6, 1, 13)}, kUpdaterBadDescription, "have no readable description"},
      {"bundled set older", {DatedBaseFile(2026, 5, 31, 12)}, kUpdaterOk, nullptr},
      {"one base dated in the future",
       {DatedBaseFile(2026, 5, 31, 12), DatedBaseFile(2099, 1, 1, 0)},
       kUpdaterOk,
       "bundled1.zeb' lies in the future"},
      {"only a base dated in the future", {DatedBaseFile(2099, 1, 1, 0)}, kUpdaterOk, "lies in the future"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Bases());
    lists = UpdaterListsData();
    std::filesystem::create_directories(Bases());
    for (size_t i = 0; i < c.bases.size(); ++i) WriteFile(Bases() + "bundled" + std::to_string(i) + ".zeb", c.bases[i]);
    RecordingLog recorded;
    log = &recorded;
    EXPECT_EQ(RunUpdate(), c.result);
    log = nullptr;
    EXPECT_EQ(BaseFiles().count("daily.zeb") != 0, c.result == kUpdaterOk);
    if (c.logged != nullptr) {
      EXPECT_THAT(recorded.All(), HasSubstr(c.logged));
    }
  }
}

// A single server that fails an attempt just as it failed the one before
// (locked again, refusing connections, answering 503 or closing every
// connection again) is given up after that second attempt: the waits of the
// later ones would only bring the same.
TEST_F(SiteUpdateTest, AServerFailingTheSameWayTwiceIsGivenUp) {
  MakeVersion(1, {{"daily.zeb", PatternBytes(3000, 1)}});
  WriteFile(SitePath(1, ".closed"), "");
  Serve(1);
  const ReservedPort closed;
  ScriptServer unavailable(folder_, "http_script.py", "unavailable", SitePath(1, "index/master.xml"));
  ScriptServer closing(folder_, "http_script.py", "close", SitePath(1, "index/master.xml"));
  ASSERT_TRUE(unavailable.up() && closing.up());
  const struct {
    const char* name;
    std::string url;
    std::string failure;
    size_t lockedEvents;
  } cases[] = {
      {"locked", settings.UpdateServerUrl, "its lock file .closed is there", 2},
      {"refusing connections", "http://127.0.0.1:" + std::to_string(closed.port()) + "/",
       ".closed: NetError: Can not establish connection", 0},
      {"answering 503", unavailable.url("http", "/"), ".closed: an HTTP status of 500 or above", 0},
      {"closing every connection", closing.url("http", "/"), ".closed: NetError: generic socket i/o error", 0},
  };
  settings.UseSitesList = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.UpdateServerUrl = c.url;
    int sleeps = 0;
    RecordingLog recorded;
    EngineRecord record;
    TestUpdater updater(settings, product, &lists, &record, &recorded);
    time_t now = 0;
    updater.SetClock([&] { return now; }, [&] { now += 100, ++sleeps; });
    EXPECT_EQ(updater.RunUpdate(false), kUpdaterDownloadFailed);
    EXPECT_EQ(std::count(record.events.begin(), record.events.end(), "UPD_Error Body=143"), c.lockedEvents);
    EXPECT_EQ(sleeps, 1) << "one wait, between the two attempts";
    EXPECT_THAT(recorded.All(),
                HasSubstr("failed again as at the attempt before (" + c.failure + "), giving up on that site"));
    EXPECT_TRUE(BaseFiles().empty());
  }
}

TEST_F(SiteUpdateTest, DifferenceUpdateFetchesOnlyTheDifference) {
  ASSERT_NO_FATAL_FAILURE(InstallWithDifferenceAhead());
  Serve(2);
  const size_t seen = nginx_->AccessLog().size();
  EXPECT_EQ(RunUpdate(), kUpdaterOk);
  EXPECT_TRUE(BaseFiles()["main.zeb"] == Published(2, "main.zeb"));
  // The server saw the difference asked for, never the whole file.
  const std::string requests = nginx_->AccessLogWith("GET /index/main.zeb.").substr(seen);
  EXPECT_THAT(requests, HasSubstr("GET /index/main.zeb.")) << requests;
  EXPECT_THAT(requests, Not(HasSubstr("GET /index/main.zeb HTTP")));
}

TEST_F(SiteUpdateTest, FailingDifferenceFallsBackToWholeFile) {
  ASSERT_NO_FATAL_FAILURE(InstallWithDifferenceAhead());
  // The difference's bytes are garbage of the announced size: the transform
  // fails and the run fetches the whole file instead.
  const std::string diffName = DifferenceName(2);
  const std::string index = SitePath(2, "index/");
  ASSERT_FALSE(diffName.empty());
  const std::string diff = ReadFile(index + diffName);
  WriteFile(index + diffName, std::string(diff.size(), 'x'));
  Serve(2);
  const size_t seen = nginx_->AccessLog().size();
  EngineRecord record;
  EXPECT_EQ(RunUpdate(&record), kUpdaterOk);
  EXPECT_TRUE(BaseFiles()["main.zeb"] == Published(2, "main.zeb"));
  // The difference first, then the whole file instead.
  const std::string requests = nginx_->AccessLogWith("GET /index/main.zeb HTTP").substr(seen);
  EXPECT_THAT(requests, HasSubstr("GET /index/" + diffName + " "));
  EXPECT_THAT(requests, HasSubstr("GET /index/main.zeb HTTP"));
}

// The transaction takes absolute folders only: one that refuses the files
// of an update fails the run instead of installing nothing and reporting
// success.
TEST_F(SiteUpdateTest, RefusedFileOperationsFailTheRun) {
  MakeVersion(1, {{"daily.zeb", PatternBytes(3000, 1)}});
  Serve(1);
  // The description goes to the bases folder, here a relative one.
  product.BasesPath = "relative/bases/";
  EngineRecord record;
  EXPECT_EQ(RunUpdate(&record), kUpdaterLocalFileFailed);
  EXPECT_THAT(record.events, Contains("UPD_UpdateDone Result=false"));
  EXPECT_THAT(record.events, Not(Contains("UPD_UpdateDone Result=true")));
  EXPECT_EQ(record.saves, 0);
  EXPECT_TRUE(BaseFiles().empty());
}

// sitebuild publishes an unchanged file as the previous site held it, with
// no difference; a changed file's difference is signed and its entry names
// that signature.
TEST_F(SiteUpdateTest, SitebuildKeepsUnchangedFilesAndSignsDifferences) {
  const std::string same = PatternBytes(5000, 3);
  MakeVersion(1, {{"daily.zeb", PatternBytes(3000, 1)}, {"main.zeb", same}});
  MakeVersion(2, {{"daily.zeb", PatternBytes(3100, 2)}, {"main.zeb", same}}, 1);
  EXPECT_TRUE(Published(2, "main.zeb") == Published(1, "main.zeb"));
  // One difference only, for the file that changed.
  const std::string difference = DifferenceName(2);
  EXPECT_EQ(difference.rfind("daily.zeb.", 0), 0u);
  EXPECT_EQ(Published(2, "master.xml").find("main.zeb."), std::string::npos);
  const std::string sign = SigntoolSignature(SitePath(2, "index/" + difference));
  EXPECT_THAT(Published(2, "master.xml"), HasSubstr("Filename=\"" + difference + "\""));
  EXPECT_THAT(Published(2, "master.xml"), HasSubstr("FileSign=\"" + sign + "\"/></Difference>"));
}

// A difference replaced on the server by one of the announced size that
// would build a file many times larger is refused before anything runs on
// it, and the whole file is fetched instead.
TEST_F(SiteUpdateTest, ForgedDifferenceIsRefusedBeforeItIsApplied) {
  ASSERT_NO_FATAL_FAILURE(InstallWithDifferenceAhead());
  const std::string diffName = DifferenceName(2);
  const std::string index = SitePath(2, "index/");
  ASSERT_FALSE(diffName.empty());
  const size_t size = ReadFile(index + diffName).size();
  // A valid difference from the installed file to 20 MB of zeros.
  const std::string huge = folder_.path() + "/huge";
  const std::string forged = folder_.path() + "/forged.vcdiff";
  WriteFile(huge, std::string(20 * 1024 * 1024, '\0'));
  const std::string installed = Bases() + "main.zeb";
  const char* const argv[] = {"/usr/bin/xdelta3", "-e",         "-f",           "-9",   "-s",
                              installed.c_str(),  huge.c_str(), forged.c_str(), nullptr};
  ASSERT_EQ(RunProgram(argv), 0);
  std::string bytes = ReadFile(forged);
  ASSERT_LE(bytes.size(), size);
  bytes.resize(size, '\0');
  WriteFile(index + diffName, bytes);
  Serve(2);
  RecordingLog recorded;
  log = &recorded;
  EXPECT_EQ(RunUpdate(), kUpdaterOk);
  log = nullptr;
  EXPECT_TRUE(BaseFiles()["main.zeb"] == Published(2, "main.zeb"));
  EXPECT_THAT(recorded.All(), HasSubstr("refused, fetching the whole file"));
  EXPECT_THAT(recorded.All(), Not(HasSubstr("Failed to perform diff transformation")));
}

}  // namespace

namespace {

TEST_F(SiteUpdateTest, LockedSiteIsSkippedForTheNextOne) {
  MakeVersion(1, {{"daily.zeb", PatternBytes(3000, 1)}});
  // One nginx root holding a locked copy and the real site; the sites list
  // puts the locked one first through its region.
  const std::string root = folder_.path() + "/sites/";
  ::mkdir(root.c_str(), 0755);
  ASSERT_EQ(::symlink(SitePath(1).c_str(), (root + "good").c_str()), 0);
  ::mkdir((root + "locked").c_str(), 0755);
  WriteFile(root + "locked/.closed", "");
  nginx_ = std::make_unique<NginxServer>(folder_, root);
  ASSERT_TRUE(nginx_->up());
  WriteSigned(Bases() + "updcfg.xml",
              "<?xml version=\"1.0\"?>\n<UpdaterSettingsSection>\n"
              "<UpdateFileDescription Filename=\"master.xml\" RelativeSrvPath=\"index\"/>\n<sites_list>\n"
              "<site url=\"" +
                  nginx_->url("http", "/locked/") +
                  "\" region=\"near\"/>\n"
                  "<site url=\"" +
                  nginx_->url("http", "/good/") +
                  "\" region=\"far\"/>\n"
                  "</sites_list>\n</UpdaterSettingsSection>\n");
  settings.UseSitesList = true;
  settings.RegionSettings = "near";
  EngineRecord record;
  EXPECT_EQ(RunUpdate(&record), kUpdaterOk);
  EXPECT_THAT(record.events, Contains("UPD_Error Body=143"));
  EXPECT_THAT(record.events, Contains("UPD_UpdateSource Srv=" + nginx_->url("http", "/good/")));
  EXPECT_TRUE(BaseFiles()["daily.zeb"] == Published(1, "daily.zeb"));
}

}  // namespace
