// The engine processes for real: a manager started with the test bases,
// its local scan server and scanning children, reached through the facade.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/testing/file_faults.h"
#include "engine/core/file/file_layer.h"
#include "engine/core/tests/support/scan_bases.h"
#include "engine/service/engine_manager.h"
#include "engine/service/ipc/ipc_message.h"
#include "engine/service/ipc/ipc_registry.h"
#include "engine/service/network/zum_engine_network.h"
#include "engine/service/rpc/rpc_call.h"
#include "engine/service/tests/support/fake_scan_daemon.h"
#include "engine/service/tests/support/recording_callback.h"
#include "engine/service/tests/support/slow_check.h"
#include "engine/service/tests/support/engine_processes_fixture.h"
#include "engine/service/zum_engine.h"

namespace {

using namespace enginetest;

TEST_F(EngineProcessesTest, ChecksReloadsAndStopsLeavingNothingBehind) {
  StartWithBases();
  const std::string manager_socket = GetManagerSocketPath();
  const pid_t manager = EngineManagerProcessGroup();
  EXPECT_TRUE(std::filesystem::exists(manager_socket));
  EXPECT_GT(engine_->GetBasesInfo().records_count, 0u);

  ExpectInfected(Check(eicar_));
  const ZumCheckResult clean = Check(clean_);
  EXPECT_EQ(clean.ResultCode, kZumClean);
  EXPECT_TRUE(clean.VirusNames.empty());
  const pid_t first_child = rpc_last_server_pid();

  // A second load stops the old scan server; the next check gets a new one.
  engine_->LoadBases();
  EXPECT_TRUE(Eventually([&] { return ProcessGone(first_child); }));
  ExpectInfected(Check(eicar_));
  const pid_t second_child = rpc_last_server_pid();
  EXPECT_NE(first_child, second_child);

  const std::string folder = std::filesystem::path(manager_socket).parent_path();
  engine_.reset();
  StopEngineManager();
  EXPECT_TRUE(ProcessGone(manager));
  EXPECT_TRUE(ProcessGone(second_child));
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_FALSE(TempFoldersOf(manager));
  EXPECT_FALSE(TempFoldersOf(first_child));
  StopEngineManager();  // a second stop is harmless
}

TEST_F(EngineProcessesTest, FacadeRefusalsAndBasesNotLoaded) {
  StartEngineManager();
  StartEngineManager();  // once per process
  try {
    ZUMEngine wrong(1, 0, bases_);
    FAIL();
  } catch (const ZumEngineError& error) {
    EXPECT_EQ(error.code(), kZeBadMode);
  }
  engine_ = std::make_unique<ZUMEngine>(0, 0, bases_);
  try {
    ZUMEngine second(0, 0, bases_);
    FAIL();
  } catch (const ZumEngineError& error) {
    EXPECT_EQ(error.code(), kZeSecondFacade);
  }
  try {
    engine_->LoadBases();
    FAIL();
  } catch (const ZumEngineError& error) {
    EXPECT_EQ(error.code(), kZeInit);
    EXPECT_EQ(error.message(), "Client manager was not inited");
  }
  EXPECT_EQ(engine_->GetBasesInfo().name, "");
  engine_->Init();
  ZumCheckResult result;
  try {
    engine_->CheckFile(clean_, result, kFlags, 0);
    FAIL();
  } catch (const ZumEngineError& error) {
    EXPECT_EQ(error.code(), kZeBases);
    EXPECT_EQ(error.message(), "bases are not loaded");
  }
  // A failed load keeps answering "not loaded"; a good one lets checks run.
  try {
    engine_->LoadBases(dir_ + "/missing");
    FAIL();
  } catch (const ZumEngineError& error) {
    EXPECT_EQ(error.code(), kZeBases);
    EXPECT_FALSE(error.message().empty());
  }
  engine_->LoadBases(bases_);
  ExpectInfected(Check(eicar_));
}

TEST_F(EngineProcessesTest, ScanTimeOutEndsTheChildAndTheNextCheckWorks) {
  UseSpinningArchiver();
  StartWithBases();
  ExpectInfected(Check(eicar_));
  const pid_t child = rpc_last_server_pid();  // it serves the next check too
  std::atomic<int> code{-1};
  std::atomic<bool> done{false};
  std::string output;
  std::thread checker([&] {
    testing::internal::CaptureStdout();
    try {
      Check(SlowFile(), 1);
      code = 0;
    } catch (const ZumEngineError& error) {
      code = error.message().empty() ? error.code() : -2;
    }
    output = testing::internal::GetCapturedStdout();
    done = true;
  });
  slowcheck::Throttle(child, done, [] {});
  checker.join();
  EXPECT_EQ(code.load(), kZeCommunication) << "a timed-out check must not give a result";
  EXPECT_EQ(output, "ERR\n");
  EXPECT_TRUE(Eventually([&] { return ProcessGone(child) && !TempFoldersOf(child); }));
  ExpectInfected(Check(eicar_));
}

TEST_F(EngineProcessesTest, ALostManagerFailsItsCheckAndIsStartedAgain) {
  UseSpinningArchiver();
  StartWithBases();
  ExpectInfected(Check(eicar_));
  const pid_t child = rpc_last_server_pid();
  const pid_t manager = EngineManagerProcessGroup();
  const ZumEngineError failure = ThrottledCheck(child, SlowFile(), [&] {
    // No new bases under a running check.
    try {
      engine_->LoadBases();
      ADD_FAILURE();
    } catch (const ZumEngineError& error) {
      EXPECT_EQ(error.code(), kZeBusy);
    }
    kill(manager, SIGKILL);
  });
  EXPECT_EQ(failure.code(), kZeCommunication);
  EXPECT_TRUE(Eventually([&] { return ProcessGone(child); }));
  ExpectInfected(Check(eicar_));
  EXPECT_NE(EngineManagerProcessGroup(), manager);
}

// A Unix socket at `path` (replacing what is there) that takes every
// connection and drops it at once: what is left of a killed process whose
// socket closes late in its end.
class DroppingListener {
 public:
  explicit DroppingListener(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    unlink(path.c_str());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    listening_ =
        fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(fd_, 16) == 0;
    thread_ = std::thread([this] {
      while (listening_ && !stop_) {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, 20) != 1) continue;
        const int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) close(connection);
      }
    });
  }
  ~DroppingListener() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool listening() const { return listening_; }

 private:
  int fd_;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The end of a killed manager closes its socket after the pipe that tells
// its scan server to end: a check that fails with the scan server may still
// reach the manager's socket, and find the manager gone only at the next
// check. That check starts a new manager and is answered.
TEST_F(EngineProcessesTest, AManagerFoundGoneOnlyAtTheNextCheckIsStartedAgainForIt) {
  StartWithBases();
  ExpectInfected(Check(eicar_));
  const pid_t manager = EngineManagerProcessGroup();
  const pid_t child = rpc_last_server_pid();
  kill(manager, SIGKILL);
  ASSERT_TRUE(Eventually([&] { return ProcessGone(manager) && ProcessGone(child); }));
  {
    DroppingListener ending(GetManagerSocketPath());
    ASSERT_TRUE(ending.listening());
    try {
      Check(eicar_);
      ADD_FAILURE() << "a check answered while the manager ends";
    } catch (const ZumEngineError& error) {
      EXPECT_EQ(error.code(), kZeCommunication);
    }
  }
  ExpectInfected(Check(eicar_));
  EXPECT_NE(EngineManagerProcessGroup(), manager);
}

TEST_F(EngineProcessesTest, ScanningChildrenRunWithoutRootAndAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  const EngineProcessUser nobody{65534, 65534, false};
  StartWithBases(&nobody);
  ExpectInfected(Check(eicar_));
  const pid_t child = rpc_last_server_pid();
  std::istringstream uids(StatusField(child, "Uid"));
  for (int i = 0; i < 4; ++i) {
    int id = -1;
    uids >> id;
    EXPECT_EQ(id, 65534) << "uid field " << i;
  }
  std::istringstream gids(StatusField(child, "Gid"));
  for (int i = 0; i < 4; ++i) {
    int id = -1;
    gids >> id;
    EXPECT_EQ(id, 65534) << "gid field " << i;
  }
  EXPECT_EQ(StatusField(child, "Groups").find_first_not_of(" \t"), std::string::npos);
  EXPECT_EQ(StatusField(child, "CapEff").find_first_not_of("0\t "), std::string::npos);
  // Beside the standard streams: its connection and the two pipes that tell
  // it the manager or the daemon ended; nothing else of theirs.
  std::vector<std::string> inherited;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/fd")) {
    std::error_code ignored;
    if (std::stoi(entry.path().filename()) > 2) {
      inherited.push_back(std::filesystem::read_symlink(entry.path(), ignored).string().substr(0, 5));
    }
  }
  std::sort(inherited.begin(), inherited.end());
  EXPECT_EQ(inherited, (std::vector<std::string>{"pipe:", "pipe:", "socke"}));
}

TEST_F(EngineProcessesTest, EngineProcessesEndWhenTheirStarterIsKilled) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t starter = fork();
  if (starter == 0) {
    close(report[0]);
    try {
      StartWithBases();
      Check(eicar_);
      const pid_t pids[2] = {EngineManagerProcessGroup(), rpc_last_server_pid()};
      char path[256] = {};
      std::snprintf(path, sizeof(path), "%s", GetManagerSocketPath().c_str());
      if (write(report[1], pids, sizeof(pids)) != sizeof(pids) ||
          write(report[1], path, sizeof(path)) != sizeof(path)) {
        _exit(1);
      }
    } catch (...) {
      _exit(1);
    }
    pause();
    _exit(0);
  }
  close(report[1]);
  pid_t pids[2] = {0, 0};
  char path[256] = {};
  ASSERT_EQ(read(report[0], pids, sizeof(pids)), static_cast<ssize_t>(sizeof(pids)));
  ASSERT_EQ(read(report[0], path, sizeof(path)), static_cast<ssize_t>(sizeof(path)));
  close(report[0]);
  kill(starter, SIGKILL);
  EXPECT_TRUE(Eventually([&] { return ProcessGone(pids[0]) && ProcessGone(pids[1]); }, 5000));
  EXPECT_FALSE(std::filesystem::exists(path));
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

TEST_F(EngineProcessesTest, AKilledScanServerIsReplaced) {
  StartWithBases();
  ExpectInfected(Check(eicar_));
  const pid_t group = getpgid(rpc_last_server_pid());
  ASSERT_GT(group, 0);
  kill(-group, SIGKILL);
  ASSERT_TRUE(Eventually([&] { return kill(-group, 0) != 0; }));
  // The check that meets the dead server fails; the next one runs on a new
  // server.
  int failures = 0;
  for (;; ++failures) {
    ASSERT_LT(failures, 2);
    try {
      ExpectInfected(Check(eicar_));
      break;
    } catch (const ZumEngineError& error) {
      EXPECT_EQ(error.code(), kZeCommunication);
    }
  }
  EXPECT_NE(getpgid(rpc_last_server_pid()), group);
}

// The lowest descriptor number free in a process: with its open-file limit
// cut to it, the process can open nothing more.
int LowestFreeDescriptor(pid_t pid) {
  std::vector<int> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    open.push_back(std::stoi(entry.path().filename()));
  }
  std::sort(open.begin(), open.end());
  int free = 0;
  for (int fd : open) free += fd == free ? 1 : 0;
  return free;
}

pid_t ParentOf(pid_t pid) { return std::stoi(StatusField(pid, "PPid")); }

// Cuts a limit of an engine process for a scope, as its owner user may
// (prlimit), and puts it back.
class CutLimit {
 public:
  CutLimit(pid_t pid, int resource, rlim_t soft) : pid_(pid), resource_(resource) {
    EXPECT_EQ(prlimit(pid, static_cast<__rlimit_resource>(resource), nullptr, &before_), 0);
    rlimit cut = before_;
    cut.rlim_cur = soft;
    EXPECT_EQ(prlimit(pid, static_cast<__rlimit_resource>(resource), &cut, nullptr), 0);
  }
  ~CutLimit() { prlimit(pid_, static_cast<__rlimit_resource>(resource_), &before_, nullptr); }

 private:
  pid_t pid_;
  int resource_;
  rlimit before_{};
};

// An engine process short of descriptors or memory judges nothing: the
// check fails as a shortage (kZeSystem, with the errno), never with a
// verdict, and checks again once the limit is lifted. A scanning child
// says so itself; a scan server with no descriptor left still takes the
// peer (with one kept in reserve), so that its new child can say so.
TEST_F(EngineProcessesTest, EngineProcessesShortOfDescriptorsOrMemorySaySo) {
  StartWithBases();
  ExpectInfected(Check(eicar_));
  const pid_t child = rpc_last_server_pid();
  const auto expect_shortage = [&](int error) {
    try {
      Check(eicar_);
      ADD_FAILURE() << "a check answered without room";
    } catch (const ZumEngineError& failure) {
      EXPECT_EQ(failure.code(), kZeSystem);
      EXPECT_EQ(failure.system_error(), error) << failure.message();
    }
  };
  {
    CutLimit cut(child, RLIMIT_NOFILE, static_cast<rlim_t>(LowestFreeDescriptor(child)));
    expect_shortage(EMFILE);
  }
  {
    const rlim_t size = std::stoull(StatusField(child, "VmSize")) * 1024;
    CutLimit cut(child, RLIMIT_AS, size + (rlim_t{4} << 20));
    expect_shortage(ENOMEM);
  }
  ExpectInfected(Check(eicar_));
  EXPECT_EQ(rpc_last_server_pid(), child);

  const pid_t server = ParentOf(child);
  CutLimit cut(server, RLIMIT_NOFILE, static_cast<rlim_t>(LowestFreeDescriptor(server)));
  kill(child, SIGKILL);
  ASSERT_TRUE(Eventually([&] { return ProcessGone(child); }));
  // The dead child's connection is passed by: the check goes to a new one.
  expect_shortage(EMFILE);
  EXPECT_EQ(ParentOf(rpc_last_server_pid()), server);
}

// A file an engine process cannot read (an I/O error) is a failed check
// with its errno, never a verdict on what it could read of it.
TEST_F(EngineProcessesTest, AnIoErrorOfTheCheckedFileIsAFailedCheck) {
  const std::string unreadable = Write("unreadable.com", testbase::kEicar);
  // Armed before the engine processes are forked: they fail as this one.
  const FileFaults faults(kFaultOpen, unreadable, EIO);
  StartWithBases();
  try {
    Check(unreadable);
    ADD_FAILURE() << "a file that could not be read got a verdict";
  } catch (const ZumEngineError& failure) {
    EXPECT_EQ(failure.code(), kZeSystem);
    EXPECT_EQ(failure.system_error(), EIO);
  }
  ExpectInfected(Check(eicar_));
}

// A scanning child that crashes in a check while its memory is short died
// of the shortage: it says so before it ends (ENOMEM), and the next check
// finds a new child. One that crashes with room to spare failed, as ever.
TEST_F(EngineProcessesTest, AScanningChildCrashingShortOfMemorySaysSo) {
  UseSpinningArchiver();
  StartWithBases();
  for (const bool short_of_memory : {true, false}) {
    SCOPED_TRACE(short_of_memory ? "short of memory" : "with room");
    ExpectInfected(Check(eicar_));
    const pid_t child = rpc_last_server_pid();
    const ZumEngineError failure = ThrottledCheck(child, SlowFile(), [&] {
      if (short_of_memory) {
        const rlimit cut{std::stoull(StatusField(child, "VmSize")) * 1024, RLIM_INFINITY};
        EXPECT_EQ(prlimit(child, RLIMIT_AS, &cut, nullptr), 0);
      }
      kill(child, SIGSEGV);
    });
    EXPECT_EQ(failure.code(), short_of_memory ? kZeSystem : kZeCommunication);
    EXPECT_EQ(failure.system_error(), short_of_memory ? ENOMEM : 0);
    EXPECT_TRUE(Eventually([&] { return ProcessGone(child); }));
  }
  ExpectInfected(Check(eicar_));
}

TEST_F(EngineProcessesTest, AsynchronousChecksReportThroughTheCallback) {
  UseSpinningArchiver();
  StartWithBases();
  try {
    engine_->CheckFileAsync(eicar_, 1, kFlags);
    FAIL();
  } catch (const ZumEngineError& error) {
    EXPECT_EQ(error.code(), kZeNoCallback);
  }
  RecordingCallback callback;
  engine_->SetCheckCallback(&callback);
  engine_->CheckFileAsync(eicar_, 1, kFlags);
  engine_->CheckFileAsync(eicar_, 1, kFlags);  // merged with the pending one
  engine_->CheckFileAsync(clean_, 2, kFlags);
  EXPECT_TRUE(
      Eventually([&] { return engine_->ProcessAsyncReplies(nullptr, nullptr) == 0 && callback.done.size() == 3; }));
  ASSERT_EQ(callback.done.size(), 3u);
  int infected = 0;
  for (const auto& done : callback.done) {
    EXPECT_FALSE(done.failed);
    EXPECT_EQ(done.result.ResultCode, done.file_id == 1 ? kZumInfected : kZumClean);
    infected += done.file_id == 1;
  }
  EXPECT_EQ(infected, 2);

  // A cancelled check reports nothing.
  engine_->CheckFileAsync(SlowFile(), 3, kFlags);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(engine_->CancelCheck(3));
  EXPECT_FALSE(engine_->CancelCheck(3));
  EXPECT_TRUE(Eventually([&] { return engine_->ProcessAsyncReplies(nullptr, nullptr) == 0; }, 15000));
  EXPECT_EQ(callback.done.size(), 3u);
}

// Local and network mode: the local engine checks first; a check that finds
// every local connection busy goes to the remote daemon instead.
TEST_F(EngineProcessesTest, MixedModeUsesTheDaemonWhenTheLocalServerIsBusy) {
  UseSpinningArchiver();
  FakeScanDaemon daemon(dir_ + "/remote.sock");
  ASSERT_GT(daemon.port(), 0);
  StartEngineManager();
  remote::PoolOptions options;
  options.client.io_timeout_seconds = 5;
  engine_ = std::make_unique<ZUMEngine>(ZUMEngine::kLocalAndNetwork, 1, bases_,
                                        RemoteServerList{{daemon.unix_address(), 1}}, &options);
  engine_->Init();
  engine_->LoadBases();
  EXPECT_FALSE(engine_->GetBasesInfo().name.empty());
  ExpectInfected(Check(eicar_));  // the local engine's name, not the daemon's
  RecordingCallback callback;
  engine_->SetCheckCallback(&callback);
  engine_->CheckFileAsync(SlowFile(), 1, kFlags);  // holds the one local connection
  const std::string remote_only = Write("remote.txt", "infected");
  engine_->CheckFileAsync(remote_only, 2, kFlags);
  EXPECT_TRUE(Eventually([&] {
    engine_->ProcessAsyncReplies(nullptr, nullptr);
    return !callback.done.empty();
  }));
  ASSERT_EQ(callback.done.size(), 1u);
  EXPECT_EQ(callback.done[0].file_id, 2);
  EXPECT_FALSE(callback.done[0].failed);
  EXPECT_EQ(callback.done[0].result.VirusNames, (std::vector<std::string>{"Test.Virus.One", "Test.Virus.Two"}));
  EXPECT_TRUE(engine_->CancelCheck(1));
  EXPECT_TRUE(Eventually([&] { return engine_->ProcessAsyncReplies(nullptr, nullptr) == 0; }, 15000));
  EXPECT_EQ(callback.done.size(), 1u);
}

// Every request to an engine process arrives whole within the I/O time-out:
// a peer that trickles a request holds the manager (and a bases reload
// behind it) no longer, and a scanning child whose peer never asks anything
// ends after it.
TEST_F(EngineProcessesTest, ASlowOrSilentPeerHoldsNoEngineProcessBeyondTheTimeOut) {
  constexpr int kTimeOutMs = 1500;
  ipc_set_io_timeout_ms(kTimeOutMs);
  struct Restore {
    ~Restore() { ipc_set_io_timeout_ms(30000); }
  } restore;
  StartWithBases();
  ExpectInfected(Check(eicar_));

  const int slow = ConnectTo(GetManagerSocketPath());
  ASSERT_GE(slow, 0);
  RpcHeader header;
  header.length = 100;
  header.interface_id = rpc_method_id("manager");
  header.method_id = rpc_method_id("LoadBases");
  ASSERT_EQ(write(slow, &header, sizeof(header)), static_cast<ssize_t>(sizeof(header)));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    // One byte of the body every 300 ms, for at most 12 s: longer than the
    // time-out with its margin.
    for (int i = 0; i < 40 && !stop; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (send(slow, "x", 1, MSG_NOSIGNAL) != 1) break;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  engine_->LoadBases();
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  trickle.join();
  close(slow);
  EXPECT_LT(took, std::chrono::milliseconds(kTimeOutMs + kLoadMarginMs));
  ExpectInfected(Check(eicar_));

  const int silent = ConnectTo(LocalServerSocket());
  ASSERT_GE(silent, 0);
  pollfd ended{silent, POLLIN, 0};
  ASSERT_EQ(poll(&ended, 1, kTimeOutMs + kLoadMarginMs), 1) << "the scanning child still waits";
  char byte;
  EXPECT_EQ(recv(silent, &byte, 1, 0), 0);
  close(silent);
  ExpectInfected(Check(eicar_));
}

TEST_F(EngineProcessesTest, ManyThreadsShareOneFacade) {
  StartWithBases();
  constexpr int kThreads = 16;
  constexpr int kChecks = 200;
  std::atomic<int> next{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < kChecks; i = next++) {
        const bool infected = i % 3 == 0;
        try {
          ZumCheckResult result;
          engine_->CheckFile(infected ? eicar_ : clean_, result, kFlags, 30);
          if (result.ResultCode != (infected ? kZumInfected : kZumClean)) ++wrong;
        } catch (const ZumEngineError&) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
