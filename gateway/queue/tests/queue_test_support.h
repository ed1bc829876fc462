#pragma once
// Helpers shared by the queue tests: whole files, the data files envelopes
// name, and the log lines and statistics events the code under test posted.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/testing/temp_folder.h"
#include "gateway/core/log_queue.h"
#include "gateway/core/stats_queue.h"
#include "gateway/queue/durable_file.h"
#include "gateway/queue/envelope.h"
#include "gateway/queue/queue.h"

// Runs `work` in a child process that is killed (SIGKILL) at its
// `stop_at`-th queue step (QueueStep), as a crash there would end it: true
// when it was killed, false when it ran to its end before that step.
inline bool KilledAtStep(int stop_at, const std::function<void()>& work) {
  static int stop = 0, steps = 0;
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    stop = stop_at;
    steps = 0;
    SetQueueStepHook([](const char*) {
      if (++steps == stop) kill(getpid(), SIGKILL);
    });
    work();
    _exit(0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFSIGNALED(status);
}

// Moves the envelope from its state to `to` through the named step the
// daemon makes that change with, as the stages do; a held state is reached
// from esNew through its waiting state (a store, then a claim). False, with
// errno, when the step fails; EINVAL for a change no step makes.
inline bool MoveByStep(CQueue& queue, CEnvelope& envelope, char to) {
  const char from = envelope.GetState();
  if (to == from) return true;
  if (to == esFinished) return queue.Finish(envelope);
  if (from == esNew) {
    if (IsHeldState(to)) return queue.Store(envelope, WaitingStateOf(to)) && queue.Claim(envelope, to);
    return queue.Store(envelope, to);
  }
  if (IsClaim(from, to)) return queue.Claim(envelope, to);
  if (IsHeldState(from) && to == WaitingStateOf(from)) return queue.HandBack(envelope);
  if (from == esToCheck && to == esReadyToSplit) return queue.SkipCheck({&envelope}).front() != 0;
  if (from == esChecking && to == esReadyToSplit) return queue.Checked(envelope);
  if (from == esSpliting && to == esToSend) return queue.SendOn(envelope);
  errno = EINVAL;
  return false;
}

// Sorted names in a folder, without "." and "..".
inline std::vector<std::string> FolderNames(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The data files the envelope files in a folder name, sorted: one entry for
// each envelope, so a data file two envelopes name shows twice.
inline std::vector<std::string> DataFilesNamedIn(const std::string& env_folder) {
  std::vector<std::string> named;
  for (const auto& name : FolderNames(env_folder)) {
    CEnvelope e;
    e.ReadFile(env_folder + "/" + name);
    named.push_back(e.GetDataFile());
  }
  std::sort(named.begin(), named.end());
  return named;
}

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteWhole(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The JSON that dsn_check.py (at script) prints for the message file: its
// defects, headers, readable body and delivery report fields.
inline std::string CheckDsnFile(const std::string& script, const std::string& path) {
  const std::string command = "/usr/bin/python3 " + script + " " + path + " --dsn";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  size_t n;
  while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  if (pipe) pclose(pipe);
  return output;
}

// The texts of the log lines posted since the last call; the queue is emptied.
inline std::vector<std::string> TakeLogLines() {
  std::lock_guard guard(LogLock());
  std::vector<std::string> lines;
  for (const auto& record : LogQueue()) lines.push_back(record.text);
  LogQueue().clear();
  return lines;
}

inline bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Takes the values posted for one statistics counter since the last call.
inline std::vector<int> TakeStatEvents(int id) {
  std::lock_guard guard(StatLock());
  std::vector<int> values;
  for (const auto& e : StatQueue()) {
    if (e.id == id) values.push_back(e.value);
  }
  StatQueue().clear();
  return values;
}

// While alive, the folder flush after a change's commit (its rename to the
// new or pending name) fails: the envelope folder is away while it runs.
// `then` runs once the folder is back, before the change goes on. A
// rewrite's flush (after its rename over the old text) is the one that
// fails with the steps "rewritten" and "rewritten-synced".
class FailedCommitSync {
 public:
  explicit FailedCommitSync(const std::string& folder, std::function<void()> then = {},
                            const char* renamed_step = "committed", const char* synced_step = "committed-synced") {
    Folder() = folder;
    Then() = std::move(then);
    RenamedStep() = renamed_step;
    SyncedStep() = synced_step;
    SetQueueStepHook(Step);
  }
  ~FailedCommitSync() {
    SetQueueStepHook(nullptr);
    Then() = {};
  }
  FailedCommitSync(const FailedCommitSync&) = delete;
  FailedCommitSync& operator=(const FailedCommitSync&) = delete;

 private:
  static std::string& Folder() {
    static std::string folder;
    return folder;
  }
  static std::function<void()>& Then() {
    static std::function<void()> then;
    return then;
  }
  static std::string& RenamedStep() {
    static std::string step;
    return step;
  }
  static std::string& SyncedStep() {
    static std::string step;
    return step;
  }
  static void Step(const char* step) {
    const std::string away = Folder() + ".away";
    if (step == RenamedStep()) std::rename(Folder().c_str(), away.c_str());
    if (step != SyncedStep()) return;
    std::rename(away.c_str(), Folder().c_str());
    if (Then()) Then()();
  }
};
