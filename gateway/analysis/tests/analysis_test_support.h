#pragma once
// Helpers of the analysis tests: a scripted engine, and the statistics
// events the code under test posted.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/service/zum_engine_error.h"
#include "gateway/core/tests/support/fake_clock.h"
#include "gateway/core/log_queue.h"
#include "gateway/core/stats_queue.h"
#include "gateway/analysis/engine_manager.h"
#include "gateway/analysis/engine_facade.h"
#include "gateway/queue/tests/queue_test_support.h"

inline const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// An engine that answers by content: EICAR is infected (code 1, "EICAR-Test-File"),
// "CURE-ME" is cured in place (code 2) when curing is asked, else infected,
// "SUSPECT" is suspicious (5), "ENGINE-DIES" fails as a killed scanner or a
// time-out does (error 7), "NO-VERDICT" answers a code without one (10),
// "CORRUPT-ME" is corrupted (8), "LOCKED-UP" encrypted (7), "BZIP2-INSIDE"
// holds an entry of a method the engine does not unpack (11), "SPLIT-PIECE"
// is a piece of a split archive (12), "SLOW-DEATH" fails as a time-out does:
// it outlasts the check's time-out, then error 7. "TAKES-6-S" is clean and
// takes six seconds of the fake clock the test gives it.
class ScriptedEngine : public EngineFacade {
 public:
  struct Log {
    std::vector<std::string> calls;
    int checks = 0;
    std::vector<std::string> checked;  // what each checked file held, in order
    std::vector<uint32_t> timeouts;    // the time-out of each check, in order
    FakeClock* clock = nullptr;        // what "TAKES-6-S" advances
    // While not 0, every check fails as one an engine process could not
    // make whole (short of descriptors or memory, a failed read).
    int system_error = 0;
  };
  explicit ScriptedEngine(Log* log) : log_(log) {}
  void SetSkanter(const std::string& database, int trust_days, int flag) override {
    log_->calls.push_back("SetSkanter " + database + " " + std::to_string(trust_days) + " " + std::to_string(flag));
  }
  void Init() override { log_->calls.push_back("Init"); }
  void LoadBases(const std::string* folder) override {
    log_->calls.push_back(folder == nullptr ? "LoadBases" : "LoadBases " + *folder);
    if (fail_load) throw EngineFailure(4, "bases");
  }
  void CheckFile(const std::string& path, EngineCheckResult& result, EngineCheckFlags flags,
                 uint32_t timeout_seconds) override {
    ++log_->checks;
    std::string content = Read(path);
    log_->checked.push_back(content);
    log_->timeouts.push_back(timeout_seconds);
    result.code = 0;
    if (content.find("TAKES-6-S") != std::string::npos && log_->clock != nullptr) log_->clock->Advance(6);
    if (log_->system_error != 0) throw EngineFailure(kZeSystem, std::strerror(log_->system_error), log_->system_error);
    if (content.find("SLOW-DEATH") != std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(timeout_seconds * 1000 + 50));
      throw EngineFailure(7, "time-out");
    }
    if (content.find("ENGINE-DIES") != std::string::npos) throw EngineFailure(7, "scanning child ended");
    if (content.find("NO-VERDICT") != std::string::npos) {
      result.code = 10;
    } else if (content.find("CORRUPT-ME") != std::string::npos) {
      result.code = 8;
    } else if (content.find("LOCKED-UP") != std::string::npos) {
      result.code = 7;
    } else if (content.find("BZIP2-INSIDE") != std::string::npos) {
      result.code = 11;
    } else if (content.find("SPLIT-PIECE") != std::string::npos) {
      result.code = 12;
    } else if (content.find(kEicar) != std::string::npos) {
      result.code = 1;
      result.VirusNames.push_back("EICAR-Test-File");
    } else if (content.find("CURE-ME") != std::string::npos) {
      if (flags & 0x4) {
        Write(path, "cured content\n");
        result.code = 2;
        result.CuredObjects.push_back("Cured-Thing");
      } else {
        result.code = 1;
        result.VirusNames.push_back("Cured-Thing");
      }
    } else if (content.find("SUSPECT") != std::string::npos) {
      result.code = 5;
      result.Suspicions.push_back("Heur.Suspect");
    }
  }
  bool fail_load = false;

 private:
  static std::string Read(const std::string& path);
  static void Write(const std::string& path, const std::string& text);
  Log* log_;
};

// A manager that hands out one scripted engine (or none).
class ScriptedManager : public CBasicAVManager {
 public:
  explicit ScriptedManager(bool with_engine = true) {
    if (with_engine) engine_ = std::make_unique<ScriptedEngine>(&log);
  }
  bool Init(const std::string&) override { return true; }
  bool ReloadBases(const std::string&) override { return true; }
  bool Done() override { return true; }
  EngineFacade* GetEngine() override { return engine_.get(); }
  ScriptedEngine::Log log;

 private:
  std::unique_ptr<ScriptedEngine> engine_;
};

// Sum and count of the values posted per statistics id since the last call.
inline std::map<int, std::pair<int, int>> TakeStats() {
  std::lock_guard guard(StatLock());
  std::map<int, std::pair<int, int>> stats;
  for (const auto& event : StatQueue()) {
    stats[event.id].first += event.value;
    stats[event.id].second += 1;
  }
  StatQueue().clear();
  return stats;
}
