// Kills the analysis of an infected message at every step of its queue
// writes: after the restart, and the analysis made again of whatever came
// back to be checked, each notification of the message is queued exactly
// once and no data file is left without its envelope.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "gateway/analysis/tests/analysis_fixture.h"
#include "tests/analysis/analysed.h"

namespace {
// Zero matches no step, as the count is raised before the comparison, so a process that leaves
// this at 0 is never killed.
int g_stop_at = 0;
int g_steps = 0;

void StopAtStep(const char*) {
  // SIGKILL cannot be caught: no destructor runs and no buffer is flushed, so the disk keeps just
  // what the steps so far have written.
  if (++g_steps == g_stop_at) kill(getpid(), SIGKILL);
}

class NotificationCrashTest : public AnalysisFixture {
 protected:
  CBasicAVManager& Manager() override { return manager_; }
  ScriptedManager manager_;
};

// Analyses every envelope waiting to be checked, as the Antivirus stage
// does after a restart.
void AnalyseWaiting(CQueue& queue, CMailAnalizer& analyzer) {
  std::vector<CEnvelope> waiting;
  ASSERT_TRUE(queue.Scan(esToCheck, 0, waiting));
  for (CEnvelope& envelope : waiting) {
    ASSERT_TRUE(MoveByStep(queue, envelope, esChecking));
    Analysed(queue, analyzer, envelope);
  }
}

TEST_F(NotificationCrashTest, EveryNotificationIsQueuedExactlyOnce) {
  CPolicyGroup group = Group("policy", "");
  group.BlockMessage = group.NotifyAdmin = group.NotifySender = {CS_DETECTED};
  group.NotifyAdminTemplate = "Subject: for the administrator%CRLF%%CRLF%virus%CRLF%";
  group.NotifySenderTemplate = "Subject: for the sender%CRLF%%CRLF%virus%CRLF%";
  const std::string text = Base64Attachment(kEicar);
  int max_steps = 0;
  // Each round lets the child get one step further. With 6 steps, rounds 1 to 6 are killed and
  // round 7 runs to the end, which ends the loop.
  for (int stop_at = 1;; ++stop_at) {
    ASSERT_LT(stop_at, 64) << "the analysis never finished";
    const std::string where = "killed after step " + std::to_string(stop_at);
    const std::string folder = scratch_.path() + "/queue" + std::to_string(stop_at);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(queue_.Open(folder));
    Start({group});
    CEnvelope envelope = Receive(text, {"b@y.test"});

    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      g_stop_at = stop_at;
      // Set after the fork, so the hook and its counters act in the child alone and the parent's
      // recovery below runs unharmed.
      SetQueueStepHook(StopAtStep);
      Analysed(queue_, *analyzer_, envelope);
      const std::string steps = std::to_string(g_steps);
      // _exit keeps the child from running the parent's exit handlers and the rest of the test.
      _exit(write(pipe_fds[1], steps.data(), steps.size()) > 0 ? 0 : 1);
    }
    // The parent must drop its own write end, or the read below would wait forever for a killed
    // child, whose pipe ends without a byte.
    close(pipe_fds[1]);
    char buffer[16] = {};
    const bool finished = read(pipe_fds[0], buffer, sizeof buffer - 1) > 0;
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (finished) max_steps = std::atoi(buffer);

    CQueue restarted;
    ASSERT_TRUE(restarted.Open(folder));
    restarted.Recover();
    // The analyzer still points at the queue from before the crash, so it is set up again on the
    // reopened one.
    analyzer_->Init(scratch_.path() + "/tmp", {group}, &restarted, proxy_.get(), true, "/stats");
    AnalyseWaiting(restarted, *analyzer_);

    std::map<std::string, int> notices;
    std::vector<CEnvelope> queued;
    ASSERT_TRUE(restarted.Scan(esReadyToSplit, 0, queued));
    for (const CEnvelope& e : queued) {
      for (const std::string& address : e.GetRecipientAddresses()) ++notices[address];
    }
    EXPECT_EQ(notices, (std::map<std::string, int>{{"a@x.test", 1}, {"admin@gw.test", 1}})) << where;
    std::vector<CEnvelope> left;
    ASSERT_TRUE(restarted.Scan(esToCheck, 0, left));
    EXPECT_TRUE(left.empty()) << where;
    restarted.Tidy();
    CQueue again;
    ASSERT_TRUE(again.Open(folder));
    again.Recover();
    EXPECT_EQ(FolderNames(folder + "/msgd"), DataFilesNamedIn(folder + "/env")) << where;
    if (finished) break;
  }
  // Guards against a hook that is hardly called, with which the loop would end early having tested
  // almost nothing.
  EXPECT_GT(max_steps, 4);
}

}  // namespace
