// The large ZIP cases through the bundled archiver: a bomb, an archive of
// 10,000 entries and one of 64 MB of text.
#include <iterator>
#include <random>
#include <string>

#include "bases/tests/bundled_fixture.h"

namespace bundled {
namespace {

using ZipLargeTest = BundledBasesTest;

TEST_F(ZipLargeTest, ZipBombIsAMailBomb) {
  Run(kMakeArchives + "bomb bomb.zip");
  uint32_t status = 0;
  const ZumScanResult result = Scan("bomb.zip", &status);
  EXPECT_EQ(status & kSuspicion, kSuspicion);
  EXPECT_EQ(result.suspicions, std::vector<std::string>{"Mail Bomb"});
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

}  // namespace
}  // namespace bundled
