#pragma once
// Flushes of one folder shared by the threads that need one at the same
// time. A thread that changed a name in the folder needs a flush that began
// after its change; while one flush runs, the threads that arrive wait for
// it to end and then share the next one, run by one of them. Under load one
// flush then carries the changes of several receptions, which the disk pays
// for once; a thread alone runs its own flush at once, as before. A change
// made a while before its flush is needed takes a ticket when it is made:
// a run begun after that serves it, even one that ended already.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class SharedFlush {
 public:
  // Runs `flush`, or waits for another thread's run of it, so that a run
  // that began after this call has ended. False when any run that began
  // after this call failed.
  bool Run(const std::function<bool()>& flush);

  // The runs begun so far: a change made before the call is carried by
  // every run begun after it (numbered above the ticket).
  uint64_t Ticket();
  // Run for a change made before `ticket` was taken: a run that began after
  // that and has ended is enough, however long ago it ended, so a change
  // made well before it is needed (the name of a data file made when its
  // message began) mostly finds its flush done by the receptions beside it.
  // False when any run begun after the ticket failed.
  bool RunAfter(uint64_t ticket, const std::function<bool()>& flush);

 private:
  std::mutex lock_;
  std::condition_variable ended_;
  uint64_t begun_ = 0;  // runs begun so far
  uint64_t ended_runs_ = 0;
  bool running_ = false;
  uint64_t last_failed_run_ = 0;  // 0: none failed
};

// One SharedFlush for each folder path, made when first asked for and kept
// (a queue has two folders; a reload that moves it adds two more).
class SharedFlushes {
 public:
  SharedFlush& For(const std::string& folder);

 private:
  std::mutex lock_;
  std::map<std::string, std::unique_ptr<SharedFlush>> flushes_;
};
