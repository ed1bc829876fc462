// The large ZIP cases through the bundled archiver: a bomb, an archive of
// 10,000 entries and one of 64 MB of text; local entries found at the edge
// of the search window and past the caps of the search.
#include <chrono>
#include <iterator>
#include <random>
#include <string>

#include "bases/tests/bundled_fixture.h"
#include "engine/core/engine/core_api.h"
#include "engine/core/runtime/core.h"
#include "bases/tests/zip_records.h"

namespace bundled {
namespace {

using ZipLargeTest = BundledBasesTest;

TEST_F(ZipLargeTest, ZipBombIsAMailBomb) {
  Run(kMakeArchives + "bomb bomb.zip");
  uint32_t status = 0;
  const ZumScanResult result = Scan("bomb.zip", &status);
  EXPECT_EQ(status & kSuspicion, kSuspicion);
  EXPECT_EQ(result.suspicions, std::vector<std::string>{"Mail Bomb"});
  // The limit the bomb ran into is its own: an empty file after it is clean.
  WriteFile("empty", "");
  Scan("empty", &status);
  EXPECT_EQ(status, 0u);
}

TEST_F(ZipLargeTest, TenThousandTinyEntriesAreAllScanned) {
  WriteFile("eicar.com", kEicar);
  Run(kMakeArchives + "many many.zip 10000 last/eicar.com=eicar.com");
  uint32_t status = 0;
  const ZumScanResult result = Scan("many.zip", &status);
  EXPECT_EQ(status, kDetected);
  EXPECT_TRUE(engine->has_done(Path("many.zip") + "/tiny/09999.txt"));
  EXPECT_TRUE(engine->has_done(Path("many.zip") + "/last/eicar.com"));
}

// An ordinary large attachment is checked completely: inflating 64 MB of
// text fits a module call's budget with room to spare (it once ran out near
// 40 MB), and the entry after it is reached.
TEST_F(ZipLargeTest, SixtyFourMegabytesOfTextAreCheckedCompletely) {
  static const char* const kWords[] = {
      "message ",    "gateway ", "relay ",          "queue ",       "delivery ", "the ",     "a ",    "of ",
      "attachment ", "scan\n",   "Received: from ", "example.org ", "2026 ",     "invoice ", "total "};
  std::mt19937 random(35);
  std::string text;
  text.reserve((64u << 20) + 16);
  while (text.size() < (64u << 20)) text += kWords[random() % std::size(kWords)];
  WriteFile("report.txt", text);
  WriteFile("eicar.com", kEicar);
  Run(kMakeArchives + "zip large.zip report.txt=report.txt eicar.com=eicar.com");
  uint32_t status = 0;
  Scan("large.zip", &status);
  EXPECT_EQ(status, kDetected) << "not completely checked: 0x800";
  EXPECT_TRUE(engine->has_done(Path("large.zip") + "/eicar.com"));
}

// 7-Zip takes a local header found by searching when it begins at most
// 8 MiB into the file, and reads on from entry to entry behind that.
TEST_F(ZipLargeTest, LocalEntriesAreFoundAsFarAs7ZipLooks) {
  constexpr size_t kWindow = 8u << 20;
  const std::string eicar = LocalEntry("eicar.com", kEicar);
  const std::string readme = LocalEntry("readme.txt", std::string(300, 'r'));
  const struct {
    const char* label;
    std::string content;
    uint32_t status;
  } cases[] = {
      {"at the window's last byte", std::string(kWindow, 'j') + eicar, kDetected},
      {"one byte further", std::string(kWindow + 1, 'j') + eicar, 0},
      {"behind the window, following an entry in it", std::string(kWindow - 100, 'j') + readme + eicar, kDetected},
  };
  for (const auto& c : cases) {
    WriteFile("sample", c.content);
    uint32_t status = 1;
    Scan("sample", &status);
    EXPECT_EQ(status, c.status) << c.label;
  }
}

// The search is an extra reading, bounded: past the local headers it looks
// at or the entries it hands over it ends, and what it met is no verdict.
TEST_F(ZipLargeTest, PastTheCapsOfTheSearchTheFileReadsAsChecked) {
  std::string entries = "junk";
  for (int i = 0; i < 60001; ++i) entries += LocalEntry("a", "x");
  std::string headers = "junk";
  for (int i = 0; i < 0x200001; ++i) headers += "PK\3\4";
  // The search's own caps are the subject, not a module call's CPU budget:
  // under the sanitizers on a busy machine two million headers take longer
  // than the minute an ordinary call gets.
  core_current()->space->set_budget(std::chrono::minutes(10));
  for (const auto& [label, content] : {std::pair{"60,001 entries", entries}, std::pair{"2,097,153 headers", headers}}) {
    WriteFile("sample", content);
    uint32_t status = 1;
    Scan("sample", &status);
    EXPECT_EQ(Verdict(status), 0u) << label;
  }
}

}  // namespace
}  // namespace bundled
