// Cross-check of the ZIP archiver against Python's zipfile: random archives
// (sizes, contents, every deflate level, stored entries, folders) are taken
// apart through the engine, and every entry it hands over must equal
// Python's extraction byte for byte.
#include <algorithm>
#include <vector>

#include "bases/tests/capturing_engine.h"

namespace bundled {
namespace {

TEST_F(BundledBasesTest, TwoHundredRandomZipsExtractLikePythonsZipfile) {
  CapturingEngine* capture = UseCapturingEngine(engine);
  constexpr int kArchives = 200;
  Run(kMakeArchives + "random random " + std::to_string(kArchives) + " 17");

  for (int n = 0; n < kArchives; ++n) {
    const std::string archive = "random/" + std::to_string(n) + ".zip";
    const std::filesystem::path expected = Path("random/" + std::to_string(n));
    capture->entries.clear();
    uint32_t status = 1;
    Scan(archive, &status);
    EXPECT_EQ(status, 0u) << archive;
    std::vector<std::string> files;
    for (const auto& file : std::filesystem::recursive_directory_iterator(expected)) {
      if (!file.is_regular_file()) continue;
      const std::string entry = std::filesystem::relative(file.path(), expected).string();
      files.push_back(Path(archive) + "/" + entry);
      const auto it = capture->entries.find(files.back());
      ASSERT_NE(it, capture->entries.end()) << archive << ": " << entry << " was not handed over";
      EXPECT_TRUE(it->second == ReadFile(std::filesystem::relative(file.path(), dir).string()))
          << archive << ": " << entry << " differs";
    }
    // No entry beyond the archive's files; a file that is itself taken
    // apart (random bytes after a ":" read as a message) hands over its own.
    size_t handed = 0;
    for (const auto& entry : capture->entries) {
      const std::string& name = entry.first;
      handed += std::none_of(files.begin(), files.end(),
                             [&name](const std::string& file) { return name.starts_with(file + "/"); });
    }
    EXPECT_EQ(handed, files.size()) << archive;
  }
}

}  // namespace
}  // namespace bundled
