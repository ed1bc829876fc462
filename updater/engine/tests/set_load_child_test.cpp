// The engine's loader in its bounded child: a set that does not load says
// why, and a run asked to end kills the child and waits for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "updater/engine/set_load_child.h"

namespace {

using ::testing::HasSubstr;

TEST(SetLoadChild, WhatDoesNotLoadSaysWhyAndAnEndingRunStopsTheLoader) {
  char pattern[] = "/tmp/set-load.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string set = dir + "/set";
  const std::string tmp = dir + "/tmp";
  std::filesystem::create_directories(set);
  std::filesystem::create_directories(tmp);
  std::ofstream(set + "/noise.zeb") << "not a base\n";
  const struct {
    const char* name;
    std::string folder;
    bool cancel;
    std::string why;
  } cases[] = {
      {"no set list", set, false, "File not found"},
      {"no folder", set + "/none", false, "Directory not found"},
      {"the run asked to end", set, true, "the run was asked to end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SetLoadResult result = LoadSetInChild(c.folder, tmp, 60, [&] { return c.cancel; });
    EXPECT_FALSE(result.loaded);
    EXPECT_EQ(result.cancelled, c.cancel);
    EXPECT_THAT(result.why, HasSubstr(c.why));
  }
  // Every child was waited for: none is left to this process.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  std::filesystem::remove_all(dir);
}

}  // namespace
