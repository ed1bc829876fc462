// The engine processes for real in a test: a manager started with the test
// bases in a scratch folder, reached through the facade, and the waits and
// process probes such tests need.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/testing/temp_folder.h"
#include "engine/core/file/file_layer.h"
#include "engine/core/tests/support/scan_bases.h"
#include "engine/service/engine_manager.h"
#include "engine/service/tests/support/slow_check.h"
#include "engine/service/zum_engine.h"

namespace enginetest {

inline constexpr ZumCheckFlags kFlags =
    zumcheck::kBase | zumcheck::kArchives | zumcheck::kMailBases | zumcheck::kReportOnly;

// What a bound an engine process keeps may take beyond its time-out when the
// machine is loaded.
inline constexpr int kLoadMarginMs = 5000;

inline bool ProcessGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// The engine's temporary folders of a process: its private folder
// ("zumtmp.<pid>.*") or, for a scanning child, its subfolder "p<pid>".
inline bool TempFoldersOf(pid_t pid) {
  const std::string own = "zumtmp." + std::to_string(pid) + ".";
  const std::string child = "p" + std::to_string(pid);
  for (const auto& entry : std::filesystem::directory_iterator(zumio::ChooseTempBase())) {
    const std::string name = entry.path().filename();
    if (name.rfind(own, 0) == 0) return true;
    if (name.rfind("zumtmp.", 0) == 0 && entry.is_directory() && std::filesystem::exists(entry.path() / child)) {
      return true;
    }
  }
  return false;
}

// Waits (bounded) for a condition; true when it came.
template <typename Condition>
bool Eventually(Condition condition, int milliseconds = 8000) {
  for (int waited = 0; waited < milliseconds; waited += 20) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

inline std::string StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
  }
  return "?";
}

class EngineProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chmod(dir_.c_str(), 0755);  // readable by an engine that dropped to another user
    bases_ = dir_ + "/bases";
    std::filesystem::create_directory(bases_);
    testbase::write_scan_bases(bases_);
    eicar_ = Write("eicar.com", testbase::kEicar);
    clean_ = Write("clean.txt", "nothing to see here\n");
  }
  void TearDown() override {
    engine_.reset();
    StopEngineManager();
  }

  std::string Write(const std::string& name, const std::string& content) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    chmod(path.c_str(), 0644);
    return path;
  }

  void StartWithBases(const EngineProcessUser* user = nullptr) {
    if (user != nullptr) {
      StartEngineManager(*user);
    } else {
      StartEngineManager();
    }
    engine_ = std::make_unique<ZUMEngine>(0, 0, bases_);
    engine_->Init();
    engine_->LoadBases();
  }

  ZumCheckResult Check(const std::string& path, int32_t timeout = 0) {
    ZumCheckResult result;
    engine_->CheckFile(path, result, kFlags, timeout);
    return result;
  }

  void ExpectInfected(const ZumCheckResult& result) {
    EXPECT_EQ(result.ResultCode, kZumInfected);
    ASSERT_EQ(result.VirusNames.size(), 1u);
    EXPECT_NE(result.VirusNames[0].find("EICAR-Test-File"), std::string::npos) << result.VirusNames[0];
  }

  // Checks `path` on another thread while the scanning child `child` is held
  // to a tenth of the time (slowcheck::Throttle); `during` runs once
  // meanwhile. What the check failed with (code 0: it answered).
  ZumEngineError ThrottledCheck(pid_t child, const std::string& path, const std::function<void()>& during) {
    ZumEngineError failure(0, std::string());
    std::atomic<bool> done{false};
    std::thread checker([&] {
      try {
        Check(path);
      } catch (const ZumEngineError& error) {
        failure = error;
      }
      done = true;
    });
    slowcheck::Throttle(child, done, during);
    checker.join();
    return failure;
  }

  void UseSpinningArchiver() { slowcheck::WriteSpinningBases(bases_); }
  std::string SlowFile() const { return Write("slow.arc", slowcheck::kSlowArchive); }

  const TempFolder folder_{"engine_service"};
  std::string dir_ = folder_.path();
  std::string bases_, eicar_, clean_;
  std::unique_ptr<ZUMEngine> engine_;
};

// A connected Unix socket to an engine socket; -1 on failure.
inline int ConnectTo(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// The local scan server's socket: the one beside the manager's.
inline std::string LocalServerSocket() {
  const std::filesystem::path manager = GetManagerSocketPath();
  for (const auto& entry : std::filesystem::directory_iterator(manager.parent_path())) {
    if (entry.path() != manager && entry.is_socket()) return entry.path();
  }
  return "";
}

}  // namespace enginetest
