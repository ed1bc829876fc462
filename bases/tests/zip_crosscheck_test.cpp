// Cross-check of the ZIP archiver against Python's zipfile: random archives
// (sizes, contents, every deflate level, stored entries, folders) are taken
// apart through the engine, and every entry it hands over must equal
// Python's extraction byte for byte.
#include <map>

#include "bases/tests/bundled_fixture.h"
#include "engine/core/scan/object_record.h"
#include "engine/core/scan/scan_internal.h"
#include "engine/core/support/efile.h"

namespace bundled {
namespace {

// Records the content of every archive entry when the engine asks whether
// to scan it.
class CapturingEngine : public RecordingEngine {
 public:
  int32_t OnEvent(uint32_t code, const void* data) override {
    if (code == scan::sev::kNestedQuery) {
      const auto* record = static_cast<const scan::ObjectRecord*>(data);
      std::string content(zumio::efile_size(record->handle), '\0');
      uint32_t got = 0;
      zumio::efile_seek(record->handle, 0, 0);
      if (!content.empty()) zumio::efile_read(record->handle, content.data(), uint32_t(content.size()), &got);
      content.resize(got);
      zumio::efile_seek(record->handle, 0, 0);
      entries[record->name] = content;
    }
    return RecordingEngine::OnEvent(code, data);
  }
  std::map<std::string, std::string> entries;
};

TEST_F(BundledBasesTest, TwoHundredRandomZipsExtractLikePythonsZipfile) {
  engine.reset();
  auto capturing = std::make_unique<CapturingEngine>();
  CapturingEngine* capture = capturing.get();
  engine = std::move(capturing);
  engine->LoadBases(VESTRA_BUNDLED_BASES, nullptr, nullptr);
  constexpr int kArchives = 200;
  Run(kMakeArchives + "random random " + std::to_string(kArchives) + " 17");

  for (int n = 0; n < kArchives; ++n) {
    const std::string archive = "random/" + std::to_string(n) + ".zip";
    const std::filesystem::path expected = Path("random/" + std::to_string(n));
    capture->entries.clear();
    uint32_t status = 1;
    Scan(archive, &status);
    EXPECT_EQ(status, 0u) << archive;
    size_t files = 0;
    for (const auto& file : std::filesystem::recursive_directory_iterator(expected)) {
      if (!file.is_regular_file()) continue;
      ++files;
      const std::string entry = std::filesystem::relative(file.path(), expected).string();
      const auto it = capture->entries.find(Path(archive) + "/" + entry);
      ASSERT_NE(it, capture->entries.end()) << archive << ": " << entry << " was not handed over";
      EXPECT_TRUE(it->second == ReadFile(std::filesystem::relative(file.path(), dir).string()))
          << archive << ": " << entry << " differs";
    }
    EXPECT_EQ(capture->entries.size(), files) << archive;
  }
}

}  // namespace
}  // namespace bundled
