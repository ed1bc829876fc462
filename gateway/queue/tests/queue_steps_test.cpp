// The changes the queue allows, and the named steps: a held envelope whose
// change fails is made again at the managers' passes, never left held until
// a restart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <utility>

#include "common/testing/file_faults.h"
#include "gateway/core/event.h"
#include "gateway/queue/queue.h"
#include "gateway/queue/tests/queue_test_support.h"

namespace {

class QueueStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(queue_.Open(scratch_.path()));
    TakeLogLines();
  }

  std::string Env() const { return scratch_.path() + "/env"; }

  // A new envelope with a data file, stored in `state` unless that is esNew.
  std::unique_ptr<CEnvelope> Stored(char state) {
    auto e = queue_.CreateEnvelope();
    QueueDataWriter data = queue_.NewDataWriter();
    EXPECT_TRUE(data.ok());
    EXPECT_EQ(write(data.file().fd(), "body", 4), 4);
    EXPECT_TRUE(data.Close());
    data.CommitTo(*e);
    e->SetSender("s@x");
    e->AddRecipient("r@y", {}, "");
    if (state != esNew) {
      EXPECT_TRUE(MoveByStep(queue_, *e, state)) << state;
    }
    return e;
  }

  std::vector<std::string> Names() { return FolderNames(Env()); }

  TempFolder scratch_;
  CQueue queue_;
};

// Every named step from every state: a step makes exactly the changes
// listed here, all of them pairs of the queue's table (a change to the state
// an envelope has changes nothing), and refuses the others (errno EINVAL),
// leaving the envelope and its files as they were. Nothing changes an
// envelope that has no state or is finished.
TEST_F(QueueStepsTest, TheNamedStepsMakeOnlyTheirOwnChanges) {
  using StepCall = std::function<bool(CQueue&, CEnvelope&)>;
  const std::vector<std::pair<const char*, StepCall>> steps = {
      {"Store 1", [](CQueue& q, CEnvelope& e) { return q.Store(e, esToCheck); }},
      {"Store 3", [](CQueue& q, CEnvelope& e) { return q.Store(e, esReadyToSplit); }},
      {"Store 5", [](CQueue& q, CEnvelope& e) { return q.Store(e, esToSend); }},
      {"Store 2", [](CQueue& q, CEnvelope& e) { return q.Store(e, esChecking); }},
      {"Claim 2", [](CQueue& q, CEnvelope& e) { return q.Claim(e, esChecking); }},
      {"Claim 4", [](CQueue& q, CEnvelope& e) { return q.Claim(e, esSpliting); }},
      {"Claim 6", [](CQueue& q, CEnvelope& e) { return q.Claim(e, esSending); }},
      {"SkipCheck", [](CQueue& q, CEnvelope& e) { return q.SkipCheck({&e}).front() != 0; }},
      {"HandBack", [](CQueue& q, CEnvelope& e) { return q.HandBack(e); }},
      {"Checked", [](CQueue& q, CEnvelope& e) { return q.Checked(e); }},
      {"SendOn", [](CQueue& q, CEnvelope& e) { return q.SendOn(e); }},
      {"Requeue", [](CQueue& q, CEnvelope& e) { return q.Requeue(e); }},
      {"Finish", [](CQueue& q, CEnvelope& e) { return q.Finish(e); }},
      {"Drop", [](CQueue& q, CEnvelope& e) { return q.Drop(e); }},
  };
  // (step, from) -> to; every other pair is refused.
  const std::map<std::pair<std::string, char>, char> made = {
      {{"Store 1", '0'}, '1'},  {{"Store 3", '0'}, '3'},  {{"Store 5", '0'}, '5'},   {{"Claim 2", '1'}, '2'},
      {{"Claim 4", '3'}, '4'},  {{"Claim 6", '5'}, '6'},  {{"SkipCheck", '1'}, '3'}, {{"HandBack", '2'}, '1'},
      {{"HandBack", '4'}, '3'}, {{"HandBack", '6'}, '5'}, {{"Checked", '2'}, '3'},   {{"SendOn", '4'}, '5'},
      {{"Requeue", '6'}, '5'},  {{"Finish", '0'}, '9'},   {{"Finish", '1'}, '9'},    {{"Finish", '2'}, '9'},
      {{"Finish", '3'}, '9'},   {{"Finish", '4'}, '9'},   {{"Finish", '5'}, '9'},    {{"Finish", '6'}, '9'},
      {{"Drop", '0'}, '9'},     {{"Drop", '1'}, '9'},     {{"Drop", '2'}, '9'},      {{"Drop", '3'}, '9'},
      {{"Drop", '4'}, '9'},     {{"Drop", '5'}, '9'},     {{"Drop", '6'}, '9'}};
  for (const auto& [name, step] : steps) {
    for (const char from : {'0', '1', '2', '3', '4', '5', '6'}) {
      SCOPED_TRACE(std::string(name) + " from " + from);
      auto e = Stored(from);
      const std::vector<std::string> before = Names();
      const auto found = made.find({name, from});
      errno = 0;
      const bool ok = step(queue_, *e);
      EXPECT_EQ(ok, found != made.end());
      if (ok) {
        EXPECT_EQ(e->GetState(), found->second);
        EXPECT_TRUE(IsAllowedChange(from, found->second));
        ASSERT_TRUE(queue_.Finish(*e));
        continue;
      }
      EXPECT_EQ(errno, EINVAL);
      EXPECT_EQ(e->GetState(), from);
      EXPECT_EQ(Names(), before);
      ASSERT_TRUE(queue_.Finish(*e));
    }
  }
  auto finished = Stored('1');
  ASSERT_TRUE(queue_.Finish(*finished));
  CEnvelope none;
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(step(queue_, *finished) == (std::string(name) == "Finish" || std::string(name) == "Drop"));
    EXPECT_EQ(finished->GetState(), esFinished);
    EXPECT_FALSE(step(queue_, none));
    EXPECT_EQ(none.GetState(), esNone);
  }
  EXPECT_TRUE(Names().empty());
}

// A worker's change that fails (the disk is full when its new text is
// written, or its last rename fails) leaves the envelope where no scan
// finds it: the queue keeps it, makes the change again at each pass while
// the failure lasts, and once it ends the envelope is in the state its
// worker asked for, with the text it gave, and its stage is woken.
TEST_F(QueueStepsTest, AFailedChangeOfAHeldEnvelopeIsMadeAgainAtTheNextPasses) {
  struct Case {
    const char* what;
    char from;
    bool (CQueue::*step)(CEnvelope&);
    char to;
    unsigned calls;  // what fails
    const char* files;
  };
  const Case cases[] = {
      {"hand back, its text written", '2', &CQueue::HandBack, '1', kFaultOpenWrite, "*/env/~*"},
      {"checked, on to the split", '2', &CQueue::Checked, '3', kFaultWrite, "*/env/~*"},
      {"one domain, on to delivery", '4', &CQueue::SendOn, '5', kFaultSync, "*/env/~*"},
      {"requeued after an attempt", '6', &CQueue::Requeue, '5', kFaultOpenWrite, "*/env/~*"},
      {"the last rename of a change", '6', &CQueue::Requeue, '5', kFaultRename, "*/env/5*"},
      {"finished", '6', &CQueue::Finish, '9', kFaultRemove, "*/env/6*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = Stored(c.from);
    const std::string id = e->GetId();
    e->SetRetryInfo(1, 2, 3, "set by its worker");
    CEvent woken;
    queue_.Wakeups().Subscribe(c.to, &woken);
    {
      FileFaults faults(c.calls, c.files, ENOSPC);
      EXPECT_FALSE((queue_.*c.step)(*e));
      EXPECT_GT(faults.Failed(), 0);
      EXPECT_TRUE(HasLine(TakeLogLines(), "Queue: " + id + " cannot go from \"" + StateName(c.from) + "\" to \"" +
                                              StateName(c.to) +
                                              "\" (No space left on device); the change is made again at the "
                                              "next passes."));
      EXPECT_EQ(queue_.UnfinishedChanges(), 1u);
      queue_.Tidy();
      EXPECT_EQ(queue_.UnfinishedChanges(), 1u);
      std::vector<CEnvelope> waiting;
      ASSERT_TRUE(queue_.Scan(c.to, 0, waiting));
      EXPECT_TRUE(waiting.empty());
    }
    woken.Wait(0);
    queue_.Tidy();
    EXPECT_EQ(queue_.UnfinishedChanges(), 0u);
    EXPECT_TRUE(woken.Wait(0) || c.to == '9');
    queue_.Wakeups().Unsubscribe(c.to, &woken);
    EXPECT_TRUE(HasLine(TakeLogLines(), "Queue: " + id + " went from \"" + StateName(c.from) + "\" to \"" +
                                            StateName(c.to) + "\" after 3 attempts."));
    if (c.to == '9') {
      EXPECT_TRUE(Names().empty());
      continue;
    }
    ASSERT_EQ(Names(), std::vector<std::string>{c.to + id});
    CEnvelope read;
    ASSERT_TRUE(read.ReadFile(Env() + "/" + c.to + id));
    time_t first, last, next;
    std::string diagnostic;
    read.GetRetryInfo(first, last, next, diagnostic);
    EXPECT_EQ(diagnostic, "set by its worker");
    CEnvelope found(read);
    ASSERT_TRUE(queue_.Claim(found, c.to == '1' ? '2' : c.to == '3' ? '4' : '6'));
    ASSERT_TRUE(queue_.Finish(found));
  }
}

// A notification stored held whose owner bears the mark cannot enter the
// queue now (its rename fails): it counts as queued, and the queue renames it
// at its next pass, as recovery would after a crash. One that is gone is
// lost, and says so.
TEST_F(QueueStepsTest, AHeldEnvelopeOfAMarkedOwnerIsCommittedLater) {
  auto owner = Stored('2');
  auto notice = Stored('0');
  ASSERT_TRUE(queue_.StoreHeld(*notice, esReadyToSplit, owner->GetId()));
  {
    FileFaults faults(kFaultRename, "*/env/^*", EMFILE);
    EXPECT_TRUE(queue_.CommitHeld(*notice, owner->GetId()));
    EXPECT_EQ(queue_.UnfinishedChanges(), 1u);
    queue_.Tidy();
  }
  std::vector<CEnvelope> waiting;
  ASSERT_TRUE(queue_.Scan(esReadyToSplit, 0, waiting));
  EXPECT_TRUE(waiting.empty());
  queue_.Tidy();
  ASSERT_TRUE(queue_.Scan(esReadyToSplit, 0, waiting));
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].GetId(), notice->GetId());
  EXPECT_TRUE(HasLine(TakeLogLines(),
                      "Queue: " + notice->GetId() + " of " + owner->GetId() + " entered the queue after 3 attempts."));

  auto gone = Stored('0');
  ASSERT_TRUE(queue_.StoreHeld(*gone, esReadyToSplit, owner->GetId()));
  ASSERT_EQ(unlink((Env() + "/" + HeldFileName(owner->GetId(), gone->GetId())).c_str()), 0);
  EXPECT_FALSE(queue_.CommitHeld(*gone, owner->GetId()));
  EXPECT_EQ(queue_.UnfinishedChanges(), 0u);
}

// A claim whose last rename failed counted: the worker holds the envelope,
// and its next change finishes the rename first.
TEST_F(QueueStepsTest, AClaimThatCountedBeforeItFailedIsHeld) {
  auto e = Stored('5');
  e->SetRetryInfo(1, 2, 3, "changed: the claim writes a new text");
  {
    FileFaults faults(kFaultRename, "*/env/6*", ENOSPC);
    EXPECT_TRUE(queue_.Claim(*e, esSending));
  }
  EXPECT_EQ(e->GetState(), esSending);
  EXPECT_EQ(queue_.UnfinishedChanges(), 0u);
  ASSERT_TRUE(queue_.Requeue(*e));
  EXPECT_EQ(Names(), std::vector<std::string>{"5" + e->GetId()});
}

}  // namespace
