// The installed layout and what "nobody" plants around root's orvalle.
#include "tests/updater_engine/installed_layout.h"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tests/updater_engine/orvalle_child.h"
#include "updater/model/tests/model_test_util.h"
#include "updater/transaction/durable_install.h"

namespace fs = std::filesystem;

namespace {

// The step hook of the child: set before OrvalleMain runs there.
std::function<void(const char*)> g_onStep;

// A plain function that forwards to g_onStep, since the callbacks from KillAt and ActAt carry
// captures. With g_onStep empty a step does nothing.
void OnStep(const char* step) {
  if (g_onStep) g_onStep(step);
}

// Kills every process of the session: the run and all it started.
void KillSession(pid_t session) {
  // Numeric names under /proc are process ids. A process that ends during the walk makes getsid
  // return -1, which matches no session.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (::getsid(pid) == session) ::kill(pid, SIGKILL);
  }
}

}  // namespace

// Runs act in a forked child, so the test process itself stays root. What act changes on disk
// remains, but changes to variables are lost with the child; only its result comes back, as the
// exit status.
bool AsNobody(const std::function<bool()>& act) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The groups go first and the user last: once the user id is dropped, the process may no
    // longer change its groups.
    const bool dropped = ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
                         ::setresuid(kNobody, kNobody, kNobody) == 0;
    ::_exit(dropped && act() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that was killed by a signal counts as false too.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool Link(const std::string& target, const std::string& at) { return ::symlink(target.c_str(), at.c_str()) == 0; }

// lchown changes a link itself and not its target, so a planted link never hands over the file it
// points to.
void GiveToNobody(const std::string& path) {
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
  }
  ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0) << path;
}

// symlink does not replace an existing name, so what stands at path is first moved to path.moved,
// where Unplant finds it. symlink_status also sees a link whose target is gone.
bool PlantLink(const std::string& target, const std::string& path) {
  std::error_code error;
  if (fs::exists(fs::symlink_status(path))) fs::rename(path, path + ".moved", error);
  fs::create_directories(fs::path(path).parent_path(), error);
  return !error && Link(target, path);
}

// Removes the link, not its target. The rename may fail without harm when PlantLink found nothing
// to move aside.
void Unplant(const std::string& path) {
  fs::remove(path);
  std::error_code error;
  fs::rename(path + ".moved", path, error);
}

void InstalledLayoutTest::SetUp() {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run orvalle as root and plant files as another user";
  root_ = folder_.path() + "/";
  // The installed layout: var/lib/vestra and orvalle's folders are root's.
  for (const std::string& folder : {Reserve(), ReportFolder(), Victim()}) {
    // The mode is set separately because the one create_directories gives depends on the umask.
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
  }
  ::chmod(ReportFolder().c_str(), 0750);
  WriteFile(Victim() + "precious", "precious");
  fs::create_directories(Victim() + "sub");
  WriteFile(Victim() + "sub/deep", "deep");
  WriteFile(Secret(), "root only\n");
  ::chmod(Secret().c_str(), 0600);
  WriteFile(root_ + "applications.setup",
            "[one]\nID=1234\nVERSION=5.0\nDEFAULTCONFIG=" + root_ + "orvalle.conf\nNAME=Mail Gateway\n");
  // The sites list of the offline runs: one site where nothing listens.
  WriteOfflineSitesList(Bases(), offline_.port());
  MakeVersion(1, {{"daily.zeb", PatternBytes(3000, 1)}, {"main.zeb", PatternBytes(9000, 2)}});
  MakeVersion(2, {{"daily.zeb", PatternBytes(3300, 3)}, {"main.zeb", PatternBytes(9100, 4)}}, 1);
}

// Version 0 is the offline run: UseUpdateServerUrl is "no", and the address is merely filled in
// with version 1's. extraOptions_ lands in [updater.options] and must end in a newline, or the
// next section header would join its last line.
void InstalledLayoutTest::WriteConfig(int version) {
  WriteFile(
      root_ + "orvalle.conf",
      "[path]\nBasesPath=" + Bases() + "\n[updater.path]\nBackUpPath=" + Reserve() +
          "\nDiffUtilPath=" ORVALLE_DIFF "\n[updater.options]\nUseUpdateServerUrl=" + (version == 0 ? "no" : "yes") +
          "\nUseUpdateServerUrlOnly=yes\nUpdateServerUrl=" + SitePath(version == 0 ? 1 : version) + "\n" +
          extraOptions_ + "[updater.report]\nReportFileName=" + Report() + "\nReportLevel=9\n");
  ::chmod((root_ + "orvalle.conf").c_str(), 0600);
}

// Returns the exit status, -1 when a signal ended the run, or -2 when it exceeded its bound.
// beforeRun_ and onStep run in the child, so variables they set stay unchanged in the test.
int InstalledLayoutTest::Run(int version, const std::vector<std::string>& args,
                             const std::function<void(const char*)>& onStep) {
  WriteConfig(version);
  // Otherwise the child would inherit unwritten output, and its freopen would write it a second
  // time.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A session of its own: what the run starts (a utility in a group of
    // its own too) goes with it when it is killed.
    ::setsid();
    if (std::freopen((root_ + "out").c_str(), "w", stdout) == nullptr || ::dup2(::fileno(stdout), 2) < 0) ::_exit(97);
    if (cron_) ::clearenv();
    ::setenv("TMP", (tmp_.empty() ? root_ + "tmp" : tmp_).c_str(), 1);
    ::unsetenv("TEMP");
    ::unsetenv("http_proxy");
    if (beforeRun_) beforeRun_();
    g_onStep = onStep;
    SetTransactionStepHook(OnStep);
    std::vector<std::string> all{"-p", "1234"};
    all.insert(all.end(), args.begin(), args.end());
    ExitWithOrvalleMain(all, root_ + "applications.setup");
  }
  // A run that waits on something (a FIFO) never ends: it is bounded, so
  // that the test fails instead of hanging.
  int status = 0;
  // Twenty polls a second means a pause of 1000000000 / 20 = 50000000 ns, or 50 ms.
  constexpr int kStepsPerSecond = 20;
  for (int step = 0; step < kRunBound * kStepsPerSecond; ++step) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      out_ = ReadFile(root_ + "out");
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const struct timespec pause { 0, 1000 * 1000 * 1000 / kStepsPerSecond };
    ::nanosleep(&pause, nullptr);
  }
  // The child leads its session, so its pid is the session id. It is reaped only afterwards, which
  // keeps that pid from being reused during the kill.
  KillSession(pid);
  ::waitpid(pid, &status, 0);
  out_ = ReadFile(root_ + "out");
  ADD_FAILURE() << "orvalle still ran after " << kRunBound << " seconds";
  return -2;
}

// Run truncates the output file but leaves the report, so removing it here makes Said and Why
// speak of this run alone.
int InstalledLayoutTest::RunAlone(int version, const std::vector<std::string>& args,
                                  const std::function<void(const char*)>& onStep) {
  fs::remove(Report());
  return Run(version, args, onStep);
}

bool InstalledLayoutTest::Said(const std::string& text) const {
  return (ReadFile(Report()) + out_).find(text) != std::string::npos;
}

std::string InstalledLayoutTest::Why() const {
  std::string why;
  const std::string report = ReadFile(Report());
  for (size_t start = 0, end; start < report.size(); start = end + 1) {
    // A last line without a newline ends at the report's size. For "a E] x\nb" the ends are 6 and
    // 8, and start = 9 then stops the loop.
    end = std::min(report.find('\n', start), report.size());
    const std::string line = report.substr(start, end - start);
    if (line.find(" E] ") != std::string::npos || line.find(" F] ") != std::string::npos) why += line + "\n";
  }
  return why + out_;
}

// SIGKILL lets no handler or destructor run, as in a crash; Run then returns -1.
std::function<void(const char*)> InstalledLayoutTest::KillAt(const std::string& step) {
  return [step](const char* now) {
    if (now == step) ::kill(::getpid(), SIGKILL);
  };
}

// Acts only the first time the step comes up in a run. The child clears its own copy of act, so
// the same callback works again in a later Run.
std::function<void(const char*)> InstalledLayoutTest::ActAt(const std::string& step, std::function<void()> act) {
  return [step, act](const char* now) mutable {
    if (now != step || !act) return;
    act();
    act = nullptr;
  };
}

void InstalledLayoutTest::ExpectOthersUntouched(const Tree& victim) {
  EXPECT_EQ(TreeOf(Victim()), victim);
  EXPECT_EQ(ReadFile(Secret()), "root only\n");
}

// Call it once per test, after both folders exist: copying over files already kept would throw.
void InstalledLayoutTest::KeepStart() {
  for (const char* name : {"bases", "var/lib/vestra/reserve"}) {
    fs::create_directories(fs::path(root_ + "start/" + name).parent_path());
    fs::copy(root_ + name, root_ + "start/" + name, fs::copy_options::recursive);
  }
}

// Needs KeepStart first and can be repeated, as the kept copy stays. Removing the folders first
// also drops files a run added.
void InstalledLayoutTest::BackToStart() {
  for (const char* name : {"bases", "var/lib/vestra/reserve"}) {
    fs::remove_all(root_ + name);
    fs::copy(root_ + "start/" + name, root_ + name, fs::copy_options::recursive);
  }
}
