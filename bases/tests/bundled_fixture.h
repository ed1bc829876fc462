// A fixture with the bundled base set loaded into a recording engine and a
// private temporary folder for the files it scans.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/testing/temp_folder.h"
#include "engine/core/engine/zum_av_engine.h"
#include "engine/core/tests/support/engine_fixture.h"

namespace bundled {

inline const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
inline const std::string kEicarName = "EICAR-Test-File";

// The test archive maker (make_archives.py) as a command prefix.
inline const std::string kMakeArchives = std::string(VESTRA_PYTHON) + " " + BASES_TEST_SCRIPTS + "/make_archives.py ";

// The daemon's flags of a check with archives and mail bases, without cure.
constexpr uint32_t kCheckFlags = 0x1C80 | 0x140 | 0x200 | 0x2;

// Status bits of a scan.
constexpr uint32_t kDetected = 0x0004;
constexpr uint32_t kSuspicion = 0x0080;
constexpr uint32_t kProtected = 0x0100;
constexpr uint32_t kCorrupted = 0x0200;
constexpr uint32_t kNotChecked = 0x0800;  // not completely checked
constexpr uint32_t kUnhandled = 0x1000;   // base code passed on a bit of its own
// An archive not taken apart whole for a reason that is no damage (each comes
// with kUnhandled).
constexpr uint32_t kUnsupportedMethod = 0x2000;  // an entry of a method the bases do not unpack
constexpr uint32_t kArchivePiece = 0x4000;       // one piece of a split archive

// The engine tests' recording engine: finished objects and detections.
using testbase::RecordingEngine;

class BundledBasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = std::make_unique<RecordingEngine>();
    engine->LoadBases(VESTRA_BUNDLED_BASES, nullptr, nullptr);
  }
  void TearDown() override { engine.reset(); }

  std::string Path(const std::string& name) const { return dir + "/" + name; }

  std::string WriteFile(const std::string& name, const std::string& content) const {
    std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
    out << content;
    return Path(name);
  }

  std::string ReadFile(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Runs a shell command in the test folder.
  void Run(const std::string& command) const {
    const std::string line = "cd '" + dir + "' && " + command;
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
  }

  // The status of the last scan as the engine service reports it: a clean
  // object that holds a corrupted or protected one is reported so.
  uint32_t Verdict(uint32_t status) const {
    if (status != 0) return status;
    for (const auto& [object, object_status] : engine->done) {
      if ((object_status & kCorrupted) != 0) return kCorrupted;
    }
    for (const auto& [object, object_status] : engine->done) {
      if ((object_status & kProtected) != 0) return kProtected;
    }
    return 0;
  }

  ZumScanResult Scan(const std::string& name, uint32_t* status) {
    ZumScanResult result;
    engine->done.clear();
    *status = engine->ScanFile(Path(name).c_str(), kCheckFlags, &result);
    return result;
  }

  // Scans the file and expects EICAR found in it, in the entry of that name
  // under the file.
  void ExpectEicarIn(const std::string& name, const std::string& entry, const std::string& label) {
    uint32_t status = 0;
    const ZumScanResult result = Scan(name, &status);
    EXPECT_EQ(status, kDetected) << label;
    EXPECT_EQ(result.detected, std::vector<std::string>{kEicarName}) << label;
    EXPECT_TRUE(engine->has_done(Path(name) + "/" + entry)) << label;
  }

  const TempFolder folder_{"bundled_bases"};
  std::string dir = folder_.path();
  std::unique_ptr<RecordingEngine> engine;
};

}  // namespace bundled
