// The large ZIP cases through the bundled archiver: a bomb and an archive
// of 10,000 entries.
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

}  // namespace
}  // namespace bundled
