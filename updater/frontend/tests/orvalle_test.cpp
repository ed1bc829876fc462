// The orvalle program with a scripted engine: options, exit codes, messages,
// the report log, the post-update command, the run lock and SIGTERM.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "updater/frontend/run_lock.h"
#include "updater/frontend/tests/scratch_folder.h"
#include "updater/transaction/journal_file.h"

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

std::string ReadFile(const std::string& path) { return ReadText(path); }
void WriteFile(const std::string& path, const std::string& text) { WriteText(path, text); }

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

class OrvalleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.path();
    for (const char* folder : {"bases", "backup", "tmp", "mirror"}) mkdir((root_ + "/" + folder).c_str(), 0700);
    WriteFile(root_ + "/diff", "");
    chmod((root_ + "/diff").c_str(), 0644);
    WriteConfig("");
    WriteFile(root_ + "/applications.setup",
              "[one]\nID=7\nVERSION=5.0\nDEFAULTCONFIG=" + root_ + "/updater.conf\nNAME=Mail Gateway\n");
    WriteFile(Script(), "result 0\n");
  }

  // A configuration with the folders of the fixture and the extra lines.
  void WriteConfig(const std::string& extra, const std::string& reportExtra = "") {
    WriteFile(root_ + "/updater.conf", "[path]\nBasesPath=" + root_ + "/bases\n[updater.path]\nBackUpPath=" + root_ +
                                           "/backup\nDiffUtilPath=" + root_ + "/diff\n[updater.options]\n" + extra +
                                           "[updater.report]\nReportFileName=" + Report() + "\nReportLevel=9\n" +
                                           reportExtra);
    chmod((root_ + "/updater.conf").c_str(), 0600);
  }
  std::string Script() const { return root_ + "/script"; }
  std::string Trace() const { return root_ + "/trace"; }
  std::string Report() const { return root_ + "/report.log"; }

  pid_t Start(const std::vector<std::string>& args) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      int out = open((root_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open((root_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(err, 2);
      // A private mount namespace where "/bin/sh" is /dev/null, which cannot
      // be executed.
      if (hideShell_ && (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                         mount("/dev/null", "/bin/sh", nullptr, MS_BIND, nullptr) != 0))
        _exit(98);
      setenv("ORVALLE_SCRIPT", Script().c_str(), 1);
      setenv("ORVALLE_TRACE", Trace().c_str(), 1);
      setenv("ORVALLE_PRODUCT_LIST", (root_ + "/applications.setup").c_str(), 1);
      setenv("TMP", (root_ + "/tmp").c_str(), 1);
      unsetenv("TEMP");
      unsetenv("http_proxy");
      if (runAs_ && (setgroups(0, nullptr) != 0 || setresgid(runAs_->second, runAs_->second, runAs_->second) != 0 ||
                     setresuid(runAs_->first, runAs_->first, runAs_->first) != 0))
        _exit(97);
      std::vector<char*> argv = {const_cast<char*>(ORVALLE_SCRIPTED)};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(ORVALLE_SCRIPTED, argv.data());
      _exit(99);
    }
    return pid;
  }
  Outcome Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(root_ + "/out"), ReadFile(root_ + "/err")};
  }
  Outcome Run(const std::vector<std::string>& args) { return Wait(Start(args)); }

  TempFolder scratch_;
  std::string root_;
  bool hideShell_ = false;
  std::optional<std::pair<uid_t, gid_t>> runAs_;  // the user the runs run as, when not this one
};

const char kBanner[] = "Talvanger Orvalle 5.0.50/RELEASE build #41\n";

TEST_F(OrvalleTest, UsageVersionAndListing) {
  Outcome usage = Run({"-h"});
  EXPECT_EQ(usage.code, 0);
  EXPECT_EQ(usage.out, std::string("Usage: ") + ORVALLE_SCRIPTED +
                           " [-v|h|r|i|s] [-a list] [-p ID] [-c conf] [-b backup] [-t tmp] [-l log]\n"
                           "   -v       Show program version and exit\n"
                           "   -h       Show this message and exit\n"
                           "   -r       Rollback last update\n"
                           "   -s       Show update sites info\n"
                           "   -i       Show list of installed products\n"
                           "   -a list  Read the installed products from file <list>\n"
                           "   -p ID    product ID for update\n"
                           "   -c cfile Use file <cfile> as a configuration file.\n"
                           "   -b bpath Set backup path to <bpath>\n"
                           "   -t tpath Set path for temp files to <tpath>\n"
                           "   -u rdir  Retranslation product update to <rdir>\n"
                           "   -x rdir  Retranslation all updates to <rdir>\n"
                           "   -l lfile Write log in file <lfile>.\n");
  // Options act in order: the version line alone.
  Outcome version = Run({"-v", "-h"});
  EXPECT_EQ(version.code, 0);
  // The date and time the program was built.
  EXPECT_THAT(version.out,
              MatchesRegex("Talvanger Orvalle 5\\.0\\.50/RELEASE build #41, compiled "
                           "[A-Z][a-z][a-z] [ 0-9][0-9] 20[0-9][0-9], [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\n"));

  WriteFile(root_ + "/applications.setup", "[a]\nID=5\nNAME=First\n[b]\nID=7\nNAME=Second\n");
  Outcome list = Run({"-i"});
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(list.out, std::string(kBanner) + "5\tFirst\n7\tSecond\n");
  // -a names another product list.
  WriteFile(root_ + "/other.setup", "[c]\nID=9\nNAME=Other\n");
  Outcome other = Run({"-a", root_ + "/other.setup", "-i"});
  EXPECT_EQ(other.code, 0);
  EXPECT_EQ(other.out, std::string(kBanner) + "9\tOther\n");
  Outcome listAndMissing = Run({"-i", "-p", "9"});
  EXPECT_EQ(listAndMissing.code, 10);
  EXPECT_EQ(listAndMissing.out,
            std::string(kBanner) + "5\tFirst\n7\tSecond\nCan't update product with ID=9. Product not installed\n");
}

TEST_F(OrvalleTest, SitesListingFallsBackToBuiltInSites) {
  Outcome sites = Run({"-s"});
  EXPECT_EQ(sites.code, 0);
  EXPECT_THAT(sites.out, HasSubstr("Update sites info (URL and regions)\n"));
  EXPECT_THAT(sites.out, ::testing::ContainsRegex("\n[a-z]+://[^\t]+\t\t"));
  EXPECT_EQ(ReadFile(Trace()), "");
}

TEST_F(OrvalleTest, EngineResultsMapToExitCodes) {
  const struct {
    int result;
    int code;
  } cases[] = {{0, 1}, {10, 0}, {20, 0}, {17, 10}, {19, 10}, {27, 10}, {21, 12}, {24, 12}, {32, 0}, {-1, 0}};
  for (const auto& c : cases) {
    WriteFile(Script(), "result " + std::to_string(c.result) + "\n");
    EXPECT_EQ(Run({}).code, c.code) << "result " << c.result;
  }
  EXPECT_EQ(ReadFile(Trace()).substr(0, 15), "run update 7:5.");
  WriteFile(Script(), "throw\n");
  EXPECT_EQ(Run({}).code, 10);
  WriteFile(Script(), "result 0\n");
  Outcome rollback = Run({"-r"});
  EXPECT_EQ(rollback.code, 1);
  EXPECT_THAT(ReadFile(Trace()), HasSubstr("run rollback 7:5.0\n"));
  EXPECT_THAT(rollback.out, HasSubstr("Exiting\n\n"));
}

TEST_F(OrvalleTest, ProductSelection) {
  WriteFile(root_ + "/applications.setup", "[a]\nID=5\nVERSION=1\nDEFAULTCONFIG=" + root_ +
                                               "/updater.conf\n[b]\nID=7\nVERSION=2\nDEFAULTCONFIG=" + root_ +
                                               "/updater.conf\n");
  EXPECT_EQ(Run({"-p", "7"}).code, 1);
  EXPECT_EQ(ReadFile(Trace()), "run update 7:2\n");
  Outcome missing = Run({"-p", "007"});
  EXPECT_EQ(missing.code, 10);
  EXPECT_THAT(missing.out, HasSubstr("Can't update product with ID=007. Product not installed"));
  // -c with two products is ignored, with the line before each run; -x runs
  // the first product only.
  Outcome ignored = Run({"-c", "/nonexistent"});
  EXPECT_EQ(ignored.code, 1);
  EXPECT_EQ(ReadFile(Trace()), "run update 7:2\nrun update 5:1\nrun update 7:2\n");
  EXPECT_THAT(ignored.out, HasSubstr("More then one product installed. Option -c ignored.\n"));
  EXPECT_EQ(Run({"-x", root_ + "/mirror"}).code, 1);
  EXPECT_EQ(ReadFile(Trace()), "run update 7:2\nrun update 5:1\nrun update 7:2\nrun update 5:1\n");
  // An unknown option is ignored.
  EXPECT_EQ(Run({"-Z", "-p", "5"}).code, 1);
}

TEST_F(OrvalleTest, BrokenProductListsAndRetranslationFolders) {
  for (const char* list : {"", "# only a comment\n", "ID=5\n", "[a]\nID=100001\n", "[a]\nnot a pair\n"}) {
    WriteFile(root_ + "/applications.setup", list);
    Outcome outcome = Run({});
    EXPECT_EQ(outcome.code, 10) << list;
    // The line, then the list and what is wrong with it.
    EXPECT_THAT(outcome.err,
                StartsWith("Can't load install info. No product installed\n" + root_ + "/applications.setup: "))
        << list;
  }
  EXPECT_THAT(Run({}).err, HasSubstr("applications.setup: Config error in line 2: not a key=value pair"));
  Outcome missing = Run({"-u", root_ + "/nowhere"});
  EXPECT_EQ(missing.code, 10);
  EXPECT_EQ(missing.err, "Path " + root_ + "/nowhere/ is not an existing directory.\n");
}

// A product list beside the program that others may write is not taken,
// and the run says so instead of only that no product is installed.
TEST_F(OrvalleTest, AProductListOthersMayWriteIsRefusedSayingWhy) {
  const std::string name = "product-list-" + std::to_string(getpid()) + ".setup";
  const std::string program = ORVALLE_SCRIPTED;
  const std::string beside = program.substr(0, program.rfind('/') + 1) + name;
  WriteFile(beside, "[one]\nID=7\nVERSION=5.0\nDEFAULTCONFIG=" + root_ + "/updater.conf\nNAME=Mail Gateway\n");
  setenv("ORVALLE_PRODUCT_LIST_BESIDE", name.c_str(), 1);
  chmod(beside.c_str(), 0664);
  const Outcome refused = Run({"-i"});
  chmod(beside.c_str(), 0644);
  const Outcome taken = Run({"-i"});
  unsetenv("ORVALLE_PRODUCT_LIST_BESIDE");
  unlink(beside.c_str());
  EXPECT_EQ(refused.code, 10);
  EXPECT_THAT(refused.err, HasSubstr("The product list " + beside +
                                     " is not used: it must be a file that belongs to "
                                     "root (or the user orvalle runs as) and that no group or other user may write"));
  EXPECT_EQ(taken.code, 0) << taken.err;
  EXPECT_THAT(taken.out, HasSubstr("7\tMail Gateway"));
}

TEST_F(OrvalleTest, ConfigurationErrorsReachTheReportLog) {
  const std::string log = root_ + "/given.log";
  const struct {
    std::string options;
    std::string error;
  } cases[] = {
      {"ConnectTimeout=100001\n", "Config error in line 7: value 100001 is greater than maximum allowed value 100000"},
      {"RandomServerOrder=1\n", "Config error in line 7:  deprecated key RandomServerOrder"},
      {"Bogus=1\n", "Config error in line 7:  invalid key Bogus"},
      {"KeepSilent=maybe\n", "Config error in line 7: value maybe is not a valid boolean value"},
      {"UseProxy=yes\n", "Config error: Proxy address not found neither in the config file or enviroment."},
      {"ProxyAddress=http://host\nUseProxy=yes\n", "Config error in line 11: Bad proxy address host"},
      {"!include other\n", "Config error in line 7: not a key=value pair"},
      {"UseUpdateServerUrl=yes\n", "Config error: Update server url is empty"},
  };
  for (const auto& c : cases) {
    WriteConfig(c.options);
    unlink(log.c_str());
    Outcome outcome = Run({"-l", log});
    EXPECT_EQ(outcome.code, 75) << c.options;
    const std::string line = "Could not load configuration file " + root_ + "/updater.conf: " + c.error;
    EXPECT_THAT(ReadFile(log), HasSubstr(" E] " + line + "\n")) << c.options;
    EXPECT_THAT(outcome.out, HasSubstr(line + "\n"));
  }
  WriteFile(root_ + "/updater.conf", "[updater.path]\nBackUpPath=" + root_ + "/backup\n");
  Run({"-l", log});
  EXPECT_THAT(ReadFile(log), HasSubstr("Config error: Bases path not found"));
  Outcome badTemp = Run({"-l", log, "-t", root_ + "/nowhere"});
  EXPECT_EQ(badTemp.code, 75);
}

TEST_F(OrvalleTest, ReportLogLinesCarryDateTimeAndLevel) {
  WriteConfig("", "");
  WriteFile(root_ + "/updater.conf",
            ReadFile(root_ + "/updater.conf") + "[locale]\nDateFormat=%Y/%m/%d\nTimeFormat=%H.%M\n");
  WriteFile(Script(), "error 144 base.avc\nerror 138\nresult 10\n");
  EXPECT_EQ(Run({}).code, 0);
  const std::string report = ReadFile(Report());
  // "[YYYY/MM/DD HH.MM L] text"
  EXPECT_THAT(report,
              ::testing::ContainsRegex("\\[[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}\\.[0-9]{2} I\\] Configuration file: "));
  EXPECT_THAT(report, ::testing::ContainsRegex(" E\\] No such file on server:'base.avc'\n"));
  EXPECT_THAT(report, ::testing::ContainsRegex(" I\\] Update description file is the same as current\n"));
}

TEST_F(OrvalleTest, PostUpdateCommandRunsAndIsRemoved) {
  const std::string marker = root_ + "/ran";
  WriteConfig("PostUpdateCmd=echo hidden; echo shown >&2; touch " + marker + "; exit 3\n");
  Outcome ran = Run({});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);
  EXPECT_THAT(ran.out, Not(HasSubstr("\nhidden\n")));
  EXPECT_THAT(ran.err, HasSubstr("shown"));
  EXPECT_THAT(ReadFile(Report()), HasSubstr("was executed with code 3\n"));
  // No script remains in the temporary folder, nor in the run folder there.
  EXPECT_EQ(std::system(("find " + root_ + "/tmp -name 'wx*' | grep -q .").c_str()) == 0, false);

  WriteConfig("PostUpdateCmd=/nonexistent/program\n");
  Outcome missing = Run({});
  EXPECT_EQ(missing.code, 30);
  EXPECT_THAT(missing.out, HasSubstr("Can't exec post update command\n"));
  // Nothing changed: no command.
  WriteFile(Script(), "result 10\n");
  EXPECT_EQ(Run({}).code, 0);
}

// A "/bin/sh" that cannot be started ran nothing: the run says that the
// command could not be run (30: the next run tries again), never that it
// was executed.
TEST_F(OrvalleTest, AShellThatCannotStartRanNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hide /bin/sh in a private mount namespace";
  WriteConfig("PostUpdateCmd=true\n");
  hideShell_ = true;
  const Outcome run = Run({});
  EXPECT_EQ(run.code, 30) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Can't exec post update command\n"));
  EXPECT_THAT(ReadFile(Report()), Not(HasSubstr("was executed")));
}

TEST_F(OrvalleTest, FolderLayoutIsChecked) {
  symlink((root_ + "/backup").c_str(), (root_ + "/link").c_str());
  mkdir((root_ + "/bases/inner").c_str(), 0700);
  const struct {
    std::vector<std::string> args;
    int code;
    const char* text;
  } cases[] = {
      {{"-b", "/"}, 75, "The backup folder may not be /"},
      {{"-b", root_ + "/bases/inner"}, 75, "overlaps the bases folder"},
      {{"-b", root_ + "/link"}, 75, "is a symbolic link"},
      {{"-b", root_}, 75, "overlaps the bases folder"},
      {{"-t", root_ + "/backup"}, 75, "The temporary folder"},
  };
  for (const auto& c : cases) {
    Outcome outcome = Run(c.args);
    EXPECT_EQ(outcome.code, c.code) << c.args[1];
    EXPECT_THAT(outcome.out, HasSubstr(c.text)) << c.args[1];
  }
  EXPECT_EQ(ReadFile(Trace()), "");
  // A mirror folder at fault refuses the mirror alone: the bases are
  // updated all the same (and announced), and the run fails, whether it
  // changed them or not: the mirror it was asked for is not there.
  for (const auto& [result, code] : {std::pair{0, 10}, std::pair{1, 10}}) {
    WriteFile(Script(), "result " + std::to_string(result) + "\n");
    Outcome mirror = Run({"-u", root_ + "/backup/"});
    EXPECT_EQ(mirror.code, code);
    EXPECT_THAT(mirror.out, HasSubstr("The retranslation folder " + root_ + "/backup/ overlaps the backup folder"));
    EXPECT_THAT(mirror.out, HasSubstr("the mirror is not built, and the bases are updated from the sites"));
  }
  EXPECT_EQ(ReadFile(Trace()), "run update 7:5.0\nrun update 7:5.0\n");
  Outcome notDir = Run({"-b", root_ + "/diff"});
  EXPECT_EQ(notDir.code, 75);
  EXPECT_THAT(notDir.out, HasSubstr("Can't set backup dir to " + root_ + "/diff: directory does not exists"));
}

// orvalle's own folders (the backup folder, the report's folder and file)
// must be its user's alone, also the folders above them; the folders whose
// files it reaches without following links are named by their real paths.
TEST_F(OrvalleTest, OwnFoldersMustBeTheUsersAlone) {
  const std::string uid = std::to_string(geteuid());
  mkdir((root_ + "/open").c_str(), 0700);
  chmod((root_ + "/open").c_str(), 0777);
  mkdir((root_ + "/open/backup").c_str(), 0700);
  mkdir((root_ + "/sticky").c_str(), 0700);
  chmod((root_ + "/sticky").c_str(), 01777);
  mkdir((root_ + "/sticky/backup").c_str(), 0700);
  symlink(root_.c_str(), (root_ + "/via").c_str());
  WriteFile(root_ + "/victim", "precious");
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::function<void()> prepare;
    int code;
    std::string text;
  } cases[] = {
      {"backup writable by others",
       {},
       [&] { chmod((root_ + "/backup").c_str(), 0777); },
       10,
       "The backup folder " + root_ +
           "/backup may be written by others (mode 0777): orvalle's own folders must "
           "belong to the user it runs as and be writable by no one else"},
      {"backup in a folder others may change",
       {"-b", root_ + "/open/backup"},
       nullptr,
       10,
       "The backup folder " + root_ + "/open/backup lies in " + root_ + "/open, which user " + uid +
           " owns with mode 0777: others could put another folder in its place"},
      {"backup reached through a link",
       {"-b", root_ + "/via/backup"},
       nullptr,
       75,
       "The backup folder " + root_ + "/via/backup/ is reached through a symbolic link: name its real path " + root_ +
           "/backup/"},
      {"report a link",
       {},
       [&] { symlink((root_ + "/victim").c_str(), Report().c_str()); },
       10,
       "The report log " + Report() + " is a symbolic link"},
      {"report in a folder others may write",
       {"-l", root_ + "/open/given.log"},
       nullptr,
       10,
       "The report log folder " + root_ + "/open may be written by others (mode 0777)"},
      {"temporary folder others may write",
       {"-t", root_ + "/open"},
       nullptr,
       75,
       "The temporary folder " + root_ + "/open belongs to user " + uid +
           " with mode 0777: others could put their files in place of orvalle's"},
      {"temporary folder in a folder others may change",
       {"-t", root_ + "/open/backup"},
       nullptr,
       75,
       "The temporary folder " + root_ + "/open/backup lies in " + root_ + "/open"},
      {"bases reached through a link",
       {},
       [&] {
         WriteFile(root_ + "/updater.conf", ReadFile(root_ + "/updater.conf")
                                                .replace(0, std::string("[path]\nBasesPath=" + root_).size(),
                                                         "[path]\nBasesPath=" + root_ + "/via"));
       },
       75,
       "The bases folder " + root_ + "/via/bases/ is a symbolic link or reached through one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prepare) c.prepare();
    Outcome outcome = Run(c.args);
    EXPECT_EQ(outcome.code, c.code) << outcome.out;
    EXPECT_THAT(outcome.out, HasSubstr(c.text));
    EXPECT_EQ(ReadFile(Trace()), "") << "the engine ran";
    EXPECT_EQ(ReadFile(root_ + "/victim"), "precious");
    // Back to the sound layout.
    chmod((root_ + "/backup").c_str(), 0700);
    unlink(Report().c_str());
    WriteConfig("");
  }
  // A sticky folder (as /tmp) lets nobody else replace what it holds.
  EXPECT_EQ(Run({"-b", root_ + "/sticky/backup"}).code, 1);
  EXPECT_EQ(Run({"-t", root_ + "/sticky"}).code, 1);
}

TEST_F(OrvalleTest, SecondUpdaterIsRefusedAndSigtermEndsAfterTheComponent) {
  WriteFile(Script(), "component 3000\nresult 0\n");
  pid_t first = Start({});
  // Wait until the first one is inside its component.
  for (int i = 0; i < 300 && ReadFile(Trace()).find("component started") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_THAT(ReadFile(Trace()), HasSubstr("component started"));
  // Another backup folder changes nothing: the lock is the bases folder's
  // (in root's lock folder; a run as another user keeps its locks in its
  // backup folder).
  mkdir((root_ + "/backup2").c_str(), 0700);
  const std::string backup = geteuid() == 0 ? " -b " + root_ + "/backup2" : "";
  pid_t second = fork();
  if (second == 0) {
    execl("/bin/sh", "sh", "-c",
          (std::string("ORVALLE_SCRIPT=") + Script() + " ORVALLE_TRACE=" + Trace() + " ORVALLE_PRODUCT_LIST=" + root_ +
           "/applications.setup TMP=" + root_ + "/tmp " + ORVALLE_SCRIPTED + backup + " >" + root_ + "/out2 2>&1")
              .c_str(),
          static_cast<char*>(nullptr));
    _exit(99);
  }
  int status = 0;
  waitpid(second, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 10);
  EXPECT_THAT(ReadFile(root_ + "/out2"), HasSubstr("Another updater is running: " + root_ +
                                                   "/bases/ is locked by process " + std::to_string(first)));

  kill(first, SIGTERM);
  Outcome outcome = Wait(first);
  EXPECT_EQ(outcome.code, 255);
  EXPECT_THAT(ReadFile(Trace()), HasSubstr("component rolled back\n"));
  EXPECT_THAT(ReadFile(Report()), HasSubstr(" I] Terminating updater\n"));
  // Once it ended, the lock is free again.
  WriteFile(Script(), "result 10\n");
  EXPECT_EQ(Run({}).code, 0);
}

// The deadline bounds the whole run, over all its products: once it has
// passed, the product being updated stops and no further one starts.
TEST_F(OrvalleTest, TheDeadlineBoundsTheWholeRun) {
  WriteConfig("RunDeadline=1\n");
  WriteFile(root_ + "/applications.setup", "[a]\nID=5\nVERSION=1\nDEFAULTCONFIG=" + root_ +
                                               "/updater.conf\n[b]\nID=7\nVERSION=2\nDEFAULTCONFIG=" + root_ +
                                               "/updater.conf\n");
  WriteFile(Script(), "component 2500\nresult 0\n");
  const Outcome run = Run({});
  EXPECT_EQ(run.code, 10);
  EXPECT_EQ(ReadFile(Trace()), "run update 5:1\ncomponent started\ncomponent rolled back\n");
  EXPECT_THAT(run.out, HasSubstr("The run did not end within its deadline of 1 seconds (RunDeadline): it stops"));
}

// A run as another user than root keeps its locks in the bases folder it
// updates, which must be that user's alone: a folder in /tmp named for the
// user (where such runs kept them once) may be made first by anyone, and
// then it locks nothing and stops nothing; one in the backup folder (where
// they were kept next) let a second run with another backup folder (-b)
// work on the same bases at once.
TEST_F(OrvalleTest, ARunAsAnotherUserLocksInTheBasesFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run orvalle as another user";
  const passwd* owner = getpwnam("zumuser");
  if (owner == nullptr) GTEST_SKIP() << "no user zumuser (scripts/deps makes it)";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_))
    ASSERT_EQ(lchown(entry.path().c_str(), owner->pw_uid, owner->pw_gid), 0);
  ASSERT_EQ(chown(root_.c_str(), owner->pw_uid, owner->pw_gid), 0);
  // The folder the other user made first, as "nobody".
  const std::string squatted = "/tmp/orvalle-" + std::to_string(owner->pw_uid);
  const pid_t squatter = fork();
  if (squatter == 0)
    _exit(setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0 &&
                  (mkdir(squatted.c_str(), 0755) == 0 || errno == EEXIST)
              ? 0
              : 1);
  struct stat made {};
  int status = 0;
  waitpid(squatter, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(lstat(squatted.c_str(), &made), 0);
  if (made.st_uid == owner->pw_uid) GTEST_SKIP() << squatted << " is the user's own already";
  // A build in a folder the user cannot enter (a clone in root's home)
  // cannot be run as that user at all.
  const pid_t probe = fork();
  if (probe == 0)
    _exit(setgroups(0, nullptr) == 0 && setresgid(owner->pw_gid, owner->pw_gid, owner->pw_gid) == 0 &&
                  setresuid(owner->pw_uid, owner->pw_uid, owner->pw_uid) == 0 && access(ORVALLE_SCRIPTED, X_OK) == 0
              ? 0
              : 1);
  waitpid(probe, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    GTEST_SKIP() << "zumuser cannot run " << ORVALLE_SCRIPTED << " (a build in a folder it cannot enter)";
  runAs_ = std::pair{owner->pw_uid, owner->pw_gid};

  WriteFile(Script(), "component 3000\nresult 0\n");
  const pid_t first = Start({});
  for (int i = 0; i < 3000 && ReadFile(Trace()).find("component started") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_THAT(ReadFile(Trace()), HasSubstr("component started"));
  const std::string locks = root_ + "/bases/.orvalle-locks";
  struct stat st {};
  ASSERT_EQ(lstat(locks.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, owner->pw_uid);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string otherBackup = root_ + "/backup2";
  ASSERT_EQ(mkdir(otherBackup.c_str(), 0700), 0);
  ASSERT_EQ(chown(otherBackup.c_str(), owner->pw_uid, owner->pw_gid), 0);
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-b", otherBackup}}) {
    const Outcome second = Run(args);
    EXPECT_EQ(second.code, 10) << second.out;
    EXPECT_THAT(second.out, HasSubstr("Another updater is running: " + root_ + "/bases/ is locked by process " +
                                      std::to_string(first)));
  }
  kill(first, SIGTERM);
  EXPECT_EQ(Wait(first).code, 255);
  // Its file went with it; the folder stays for the next run.
  EXPECT_TRUE(std::filesystem::is_empty(locks));
  WriteFile(Script(), "result 0\n");
  EXPECT_EQ(Run({}).code, 1);
  if (made.st_uid == 65534) rmdir(squatted.c_str());
}

// A mirror run locks its mirror folder too; so does every run of a bases
// folder whose journal links to a mirror's left by a killed run, since it
// puts that mirror right first. The lock is the run lock another run holds
// (here a process that took it and waits); a flock on the folder itself,
// which any user who can open it could take, locks nothing.
TEST_F(OrvalleTest, MirrorAndLinkedFoldersAreLockedToo) {
  const std::string mirror = root_ + "/mirror/";
  const int onFolder = ::open(mirror.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(onFolder, 0);
  ASSERT_EQ(::flock(onFolder, LOCK_EX), 0);
  EXPECT_EQ(Run({"-u", mirror}).code, 1);
  ::close(onFolder);

  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  std::fflush(nullptr);
  const pid_t holder = ::fork();
  if (holder == 0) {
    char c = TakeRunLock(mirror, RunLockFolder(root_ + "/bases")).held ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  const std::string locked =
      "Another updater is running: " + mirror + " is locked by process " + std::to_string(holder);
  WriteFile(Trace(), "");
  Outcome outcome = Run({"-u", mirror});
  EXPECT_EQ(outcome.code, 10);
  EXPECT_THAT(outcome.out, HasSubstr(locked));
  EXPECT_EQ(ReadFile(Trace()), "");
  // Without -u: free, unless the bases folder links to it.
  EXPECT_EQ(Run({}).code, 1);
  JournalFile link(root_ + "/bases/");
  ASSERT_TRUE(link.Create({{JournalVerb::kKind, "link", ""}, {JournalVerb::kLinked, mirror, ""}}));
  outcome = Run({});
  EXPECT_EQ(outcome.code, 10);
  EXPECT_THAT(outcome.out, HasSubstr(locked));
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  ::waitpid(holder, nullptr, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  EXPECT_EQ(Run({}).code, 1);
}

}  // namespace
