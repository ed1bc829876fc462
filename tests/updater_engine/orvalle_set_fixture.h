// The real orvalle against sites made by sitebuild, with a post-update
// command and the report at the default level (4): runs and their outcomes.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/updater_engine/orvalle_fixture.h"
#include "updater/model/tests/model_test_util.h"

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

class OrvalleSetTest : public OrvalleFixture {
 protected:
  void SetUp() override {
    OrvalleFixture::SetUp();
    if (IsSkipped()) return;
    reportLevel_ = 4;
    extraOptions_ = "PostUpdateCmd=touch " + Posted() + "\n";
  }
  std::string Posted() const { return root_ + "posted"; }
  std::string Report() const { return ReadFile(root_ + "report.log"); }

  struct Outcome {
    int code;
    bool posted;  // the post-update command ran
    std::string out;
  };
  Outcome Run(const std::string& options = "-p 1234") {
    fs::remove(Posted());
    Outcome outcome{};
    outcome.code = Orvalle(&outcome.out, options);
    outcome.posted = fs::exists(Posted());
    return outcome;
  }
  // The bases hold the files of site version `version` named, and its
  // description: nothing more, nothing less.
  void ExpectSet(int version, const std::vector<std::string>& names) {
    Tree wanted{{"master.xml", ReadFile(SitePath(version, "index/master.xml"))}};
    for (const std::string& name : names) wanted[name] = ReadFile(SitePath(version, "index/" + name));
    EXPECT_TRUE(FileTree(Bases()) == wanted) << "the bases are not the set of version " << version;
  }
  // Installs versions 1 and 2 of two files, each run an update.
  void InstallTwo(const Tree& second) {
    MakeVersion(1, {{"daily.zeb", PatternBytes(3000, 1)}, {"main.zeb", PatternBytes(9000, 2)}});
    MakeVersion(2, second, 1);
    for (int version : {1, 2}) {
      Serve(version);
      const Outcome update = Run();
      ASSERT_EQ(update.code, 1) << update.out;
      ASSERT_TRUE(update.posted);
    }
  }
  // Installs a set of one small file and offers one whose file a small disk
  // (kSmallDisk) cannot take; the bases as installed.
  Tree OfferAFileASmallDiskCannotTake() {
    MakeVersion(1, {{"daily.zeb", PatternBytes(3000, 1)}});
    MakeVersion(2, {{"daily.zeb", PatternBytes(400000, 3)}});
    Serve(1);
    EXPECT_EQ(Run().code, 1);
    Serve(2);
    return FileTree(Bases());
  }
  static constexpr const char* kSmallDisk = "size=256k";
  // The run changed nothing, failed and said why.
  void ExpectRefused(const Outcome& run, const Tree& before, const std::string& why) {
    EXPECT_EQ(run.code, 10) << run.out;
    EXPECT_FALSE(run.posted);
    EXPECT_TRUE(FileTree(Bases()) == before) << "the bases changed";
    EXPECT_THAT(Report(), ::testing::HasSubstr(why));
  }
};

// The bundled set (signed with the programs' key, dated 14 December 2026, no
// description), copied into the bases.
inline Tree BundledSet() {
#ifndef VESTRA_BUNDLED_BASES
  ADD_FAILURE() << "the build made no bundled set";
  return {};
#else
  Tree set;
  for (const char* name : {"zeb.set", "vestra.zeb"}) set[name] = ReadFile(std::string(VESTRA_BUNDLED_BASES "/") + name);
  return set;
#endif
}
// The bases hold files alone, and the reserve nothing.
inline void StartOver(const std::string& bases, const std::string& reserve, const Tree& files) {
  for (const std::string& folder : {bases, reserve}) {
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  for (const auto& [name, content] : files) WriteFile(bases + name, content);
}
