// The real orvalle against sites made by sitebuild. The product list lives at
// a fixed path, so each run happens in a private mount namespace with its own
// /var holding the test's list.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/updater_engine/site_fixture.h"
#include "updater/model/tests/model_test_util.h"

class OrvalleFixture : public ::testing::Test, public SiteFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    root_ = folder_.path() + "/";
    WriteFile(root_ + "applications.setup",
              "[one]\nID=1234\nVERSION=5.0\nDEFAULTCONFIG=" + root_ + "updater.conf\nNAME=Mail Gateway\n");
  }
  // A configuration file for bases, reserve and source; extraOptions are
  // more lines of [updater.options].
  void WriteConfig(const std::string& path, const std::string& bases, const std::string& reserve,
                   const std::string& source, const std::string& extraOptions = "") {
    WriteFile(path, "[path]\nBasesPath=" + bases + "\n[updater.path]\nBackUpPath=" + reserve +
                        "\nDiffUtilPath=" ORVALLE_DIFF
                        "\n[updater.options]\n"
                        "UseUpdateServerUrl=yes\nUseUpdateServerUrlOnly=yes\nUpdateServerUrl=" +
                        source + "\n" + extraOptions + "[updater.report]\nReportFileName=" + root_ +
                        "report.log\nReportLevel=" + std::to_string(reportLevel_) + "\n");
    ::chmod(path.c_str(), 0600);
  }
  void WriteConfig() {
    WriteConfig(root_ + "updater.conf", Bases(), root_ + "reserve", settings.UpdateServerUrl, extraOptions_);
  }
  // Runs orvalle with the options; its standard output goes to *out. The
  // default configuration is written first unless writeConfig is false.
  int Orvalle(std::string* out, const std::string& options = "-p 1234", bool writeConfig = true) {
    if (writeConfig) WriteConfig();
    const std::string script =
        "mount --make-rprivate / && mount -t tmpfs tmpfs /var && mkdir -p /var/db/zum && "
        "cp " +
        root_ + "applications.setup /var/db/zum/ && " + prelude_ + "cd '" + (cwd_.empty() ? root_ : cwd_) + "' && " +
        (epilogue_.empty() ? "exec " ORVALLE " " + options
                           : ORVALLE " " + options + "; code=$?; " + epilogue_ + "; exit $code");
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open((root_ + "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("TMP", tmp_.empty() ? (root_ + "tmp").c_str() : tmp_.c_str(), 1);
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
  std::string extraOptions_;
  int reportLevel_ = 9;
  std::string cwd_;  // the working folder of the runs; root_ when empty
  std::string tmp_;  // TMP of the runs; root_ + "tmp" when empty
  // Shell commands run in the run's namespace before orvalle (each ending
  // with "&& " or "; "), and after it (its exit code kept).
  std::string prelude_;
  std::string epilogue_;
};
