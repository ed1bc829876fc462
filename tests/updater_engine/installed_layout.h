// orvalle's front end and engine (OrvalleMain in a child, as root) in the
// installed layout, and what another user ("nobody", standing for the
// daemon's user) may plant around it: the fixture and helpers of the tests
// that run root's orvalle against such a user.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/loopback_ports.h"
#include "tests/updater_engine/site_fixture.h"

inline constexpr uid_t kNobody = 65534;

// Runs act as "nobody" in a child process; true when it returned true.
bool AsNobody(const std::function<bool()>& act);
bool Link(const std::string& target, const std::string& at);
// Gives the folder and everything below it to nobody.
void GiveToNobody(const std::string& path);
// Puts a link to target at path, moving what is there aside (to path +
// ".moved") and making the folders above it first.
bool PlantLink(const std::string& target, const std::string& path);
// Takes the link away and puts back what it replaced.
void Unplant(const std::string& path);

class InstalledLayoutTest : public ::testing::Test, public SiteFixture {
 protected:
  using Tree = std::map<std::string, std::string>;

  void SetUp() override;

  std::string Reserve() const { return root_ + "var/lib/vestra/reserve/"; }
  std::string ReportFolder() const { return root_ + "var/log/orvalle/"; }
  std::string Report() const { return ReportFolder() + "orvalle.log"; }
  std::string Victim() const { return root_ + "victim/"; }
  std::string Secret() const { return root_ + "secret"; }
  // Where the reserve keeps the copies of the bases: below it, by their path.
  std::string KeptBases() const { return Reserve() + Bases().substr(1); }

  // The configuration of a run from the site of version (0: offline, from
  // the sites list, whose site does not answer), with extraOptions as more
  // lines of [updater.options].
  void WriteConfig(int version);

  // OrvalleMain with args in a child; onStep is called at every transaction
  // step there. Its exit code (-1 when killed, -2 when it still ran after
  // kRunBound seconds: it is then killed, and the test fails); what it
  // printed goes to out_.
  int Run(int version, const std::vector<std::string>& args = {},
          const std::function<void(const char*)>& onStep = nullptr);
  static constexpr int kRunBound = 120;
  // Run with a report of its own.
  int RunAlone(int version, const std::vector<std::string>& args = {},
               const std::function<void(const char*)>& onStep = nullptr);
  // What the run said: the report or its output holds text.
  bool Said(const std::string& text) const;
  // The report's error lines and the run's output: enough to see why.
  std::string Why() const;

  // Kills the run at the first step named step.
  static std::function<void(const char*)> KillAt(const std::string& step);
  // Runs act (once) at the first step named step.
  static std::function<void(const char*)> ActAt(const std::string& step, std::function<void()> act);

  // Nothing outside the bases, reserve and report folders changed.
  void ExpectOthersUntouched(const Tree& victim);

  // The bases and the reserve as they are now, kept aside and put back.
  void KeepStart();
  void BackToStart();

  std::string root_;
  std::string out_;
  const ReservedPort offline_;
  // The runs' environment: TMP (root_ + "tmp" when empty) and, with cron_,
  // nothing else, as cron starts a job.
  std::string tmp_;
  bool cron_ = false;
  std::string extraOptions_;
  // Called in the run's process before OrvalleMain (set up a namespace).
  std::function<void()> beforeRun_;
};
