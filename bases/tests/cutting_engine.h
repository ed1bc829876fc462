// An engine that cuts the file it scans short on disk in the middle of the
// scan. The engine took the file's size when it opened it, so from then on
// the reads of the blocks it has not kept fail, as they do on a disk that
// fails under a scan: what a module could not read must not pass as clean.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bases/tests/bundled_fixture.h"
#include "engine/core/scan/scan_internal.h"

namespace bundled {

class CuttingEngine : public RecordingEngine {
 public:
  int32_t OnEvent(uint32_t code, const void* data) override {
    if (code == cut_on && !path.empty() && events_before_cut-- == 0) {
      std::filesystem::resize_file(path, cut_at);
      path.clear();
    }
    return RecordingEngine::OnEvent(code, data);
  }
  // Cuts `path` to `cut_at` bytes once, at the event `cut_on` after
  // `events_before_cut` of them.
  std::string path;
  uint32_t cut_on = scan::sev::kArchiveQuery;
  uint32_t events_before_cut = 0;
  uintmax_t cut_at = 0;
};

// A file cut short during its scan, and the same file whole.
struct ReadFailureCase {
  const char* label;
  std::string content;
  uintmax_t cut_at;
  uint32_t cut_on;  // the event at which the cut is made, and after how many of them
  uint32_t events_before_cut;
  std::string entry;  // whole, EICAR is found in this entry; empty: whole, it is clean
};

// Past the blocks the engine keeps of a file (16 of 64 KiB), so that what
// stands behind this is read from the disk again.
inline constexpr size_t kPastTheCache = 2u << 20;

class ReadFailureTest : public BundledBasesTest {
 protected:
  void ExpectNeverClean(const std::vector<ReadFailureCase>& cases) {
    engine.reset();  // one engine object per process at a time
    auto owned = std::make_unique<CuttingEngine>();
    CuttingEngine* cutting = owned.get();
    engine = std::move(owned);
    engine->LoadBases(VESTRA_BUNDLED_BASES, nullptr, nullptr);
    for (const auto& c : cases) {
      WriteFile("f", c.content);
      if (c.entry.empty()) {
        uint32_t status = 1;
        Scan("f", &status);
        EXPECT_EQ(Verdict(status), 0u) << c.label << ", whole";
      } else {
        ExpectEicarIn("f", c.entry, std::string(c.label) + ", whole");
      }
      cutting->path = Path("f");
      cutting->cut_on = c.cut_on;
      cutting->events_before_cut = c.events_before_cut;
      cutting->cut_at = c.cut_at;
      uint32_t status = 0;
      Scan("f", &status);
      EXPECT_TRUE(cutting->path.empty()) << c.label << ": not cut";
      EXPECT_NE(Verdict(status) & (kCorrupted | kNotChecked), 0u) << c.label << ": " << status;
    }
  }
};

}  // namespace bundled
