// An engine object that records its hooks, and a fixture with a temporary
// folder holding the scan test bases.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/testing/temp_folder.h"
#include "engine/core/engine/zum_av_engine.h"
#include "engine/core/tests/support/scan_bases.h"

namespace testbase {

class RecordingEngine : public ZumAvEngine {
 public:
  // Runs once at the next object begin (event 523), before the object opens.
  std::function<void()> before_next_object;
  int OnObjectBegin() override {
    std::function<void()> once = std::move(before_next_object);
    before_next_object = nullptr;
    if (once) once();
    return 0;
  }
  int OnObjectDone(const char* name, uint32_t status, uint32_t) override {
    done.emplace_back(name, status);
    return 0;
  }
  int OnDetection(int kind, const char* name) override {
    detections.emplace_back(kind, name);
    return 0;
  }
  int OnCureQuery(const char* object, const char* detection) override {
    cure_queries.emplace_back(object, detection);
    return cure_answer;
  }
  int OnCureFailed(const char*, const char*, uint32_t) override { return cure_failed_answer; }
  int OnFileMissing(const char* path, uint32_t code) override {
    missing.emplace_back(path, code);
    return 0;
  }

  bool has_done(const std::string& name) const {
    for (const auto& [object, status] : done) {
      if (object == name) return true;
    }
    return false;
  }
  bool has_detection(int kind, const std::string& name) const {
    for (const auto& [k, n] : detections) {
      if (k == kind && n == name) return true;
    }
    return false;
  }

  std::vector<std::pair<std::string, uint32_t>> done;
  std::vector<std::pair<int, std::string>> detections;
  std::vector<std::pair<std::string, std::string>> cure_queries;
  std::vector<std::pair<std::string, uint32_t>> missing;
  int cure_answer = 0;
  int cure_failed_answer = 0;
};

// The daemon's flags of a check with archives and mail bases, without and
// with cure (the engine service turns 0x4 into 0x4 | 0x8).
constexpr uint32_t kCheckFlags = 0x1C80 | 0x140 | 0x200;
constexpr uint32_t kNoCure = kCheckFlags | 0x2;
constexpr uint32_t kWithCure = kCheckFlags | 0x4 | 0x8;

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    bases = dir + "/bases";
    std::filesystem::create_directory(bases);
  }
  void TearDown() override { engine.reset(); }

  // Writes the standard bases and loads them into a new engine.
  void LoadStandardBases() {
    write_scan_bases(bases);
    engine = std::make_unique<RecordingEngine>();
    engine->LoadBases(bases.c_str(), nullptr, nullptr);
  }

  std::string WriteFile(const std::string& name, const std::string& content) const {
    const std::string path = dir + "/" + name;
    write_text(path, content);
    return path;
  }

  std::string ReadText(const std::string& path) const {
    const Bytes data = read_file(path);
    return std::string(data.begin(), data.end());
  }

  const TempFolder folder_{"engine_scan"};
  std::string dir = folder_.path();
  std::string bases;
  std::unique_ptr<RecordingEngine> engine;
};

}  // namespace testbase
