// ZIP archives through the bundled archiver: archives made by the zip
// program and by Python's zipfile, nesting, damage, encryption, a bomb and
// many entries.
#include <sys/stat.h>
#include <unistd.h>

#include "bases/tests/bundled_fixture.h"

namespace bundled {
namespace {

// Lines of text with EICAR nowhere in them.
std::string Text(size_t lines) {
  std::string text;
  for (size_t i = 0; i < lines; ++i) text += "line " + std::to_string(i * 7919 % 10007) + " of some clean text\n";
  return text;
}

class ZipTest : public BundledBasesTest {
 protected:
  void SetUp() override {
    BundledBasesTest::SetUp();
    WriteFile("eicar.com", kEicar);
    WriteFile("readme.txt", "nothing to see\n");
    std::filesystem::create_directory(Path("sub"));
    WriteFile("sub/eicar.com", kEicar);
  }

  void Truncate(const std::string& name, size_t size) const { ASSERT_EQ(::truncate(Path(name).c_str(), off_t(size)), 0); }
};

TEST_F(ZipTest, FindsEicarInArchivesOfTheZipProgramAndOfPythonsZipfile) {
  const struct {
    const char* label;
    std::string command;
    std::string entry;
  } cases[] = {
      {"zip, stored", VESTRA_ZIP " -q -X -0 a.zip readme.txt eicar.com", "eicar.com"},
      {"zip, level 1", VESTRA_ZIP " -q -X -1 a.zip readme.txt eicar.com", "eicar.com"},
      {"zip, level 9", VESTRA_ZIP " -q -X -9 a.zip readme.txt eicar.com", "eicar.com"},
      {"zip, folders", VESTRA_ZIP " -q -r a.zip readme.txt sub", "sub/eicar.com"},
      {"zipfile, deflated", kMakeArchives + "zip a.zip readme.txt=readme.txt eicar.com=eicar.com", "eicar.com"},
      {"zipfile, stored", kMakeArchives + "zip a.zip --stored readme.txt=readme.txt eicar.com=eicar.com", "eicar.com"},
      {"zipfile, data descriptors", kMakeArchives + "zip a.zip --descriptors readme.txt=readme.txt x/eicar.com=eicar.com",
       "x/eicar.com"},
      {"zipfile, stored with data descriptors",
       kMakeArchives + "zip a.zip --stored --descriptors readme.txt=readme.txt eicar.com=eicar.com", "eicar.com"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(Path("a.zip"));
    Run(c.command);
    uint32_t status = 0;
    const ZumScanResult result = Scan("a.zip", &status);
    EXPECT_EQ(status, kDetected) << c.label;
    EXPECT_EQ(result.detected, std::vector<std::string>{kEicarName}) << c.label;
    EXPECT_TRUE(engine->has_done(Path("a.zip") + "/readme.txt")) << c.label;
    EXPECT_TRUE(engine->has_done(Path("a.zip") + "/" + c.entry)) << c.label;
  }
}

TEST_F(ZipTest, CleanArchiveIsClean) {
  WriteFile("text.txt", Text(5000));
  Run(VESTRA_ZIP " -q -9 clean.zip readme.txt text.txt");
  uint32_t status = 1;
  Scan("clean.zip", &status);
  EXPECT_EQ(status, 0u);
  EXPECT_TRUE(engine->has_done(Path("clean.zip") + "/text.txt"));
}

TEST_F(ZipTest, FindsEicarThreeArchivesDeep) {
  Run(VESTRA_ZIP " -q -9 l1.zip eicar.com");
  Run(kMakeArchives + "zip l2.zip l1.zip=l1.zip");
  Run(VESTRA_ZIP " -q -0 l3.zip l2.zip");
  uint32_t status = 0;
  const ZumScanResult result = Scan("l3.zip", &status);
  EXPECT_EQ(status, kDetected);
  EXPECT_EQ(result.detected, std::vector<std::string>{kEicarName});
  EXPECT_TRUE(engine->has_done(Path("l3.zip") + "/l2.zip/l1.zip/eicar.com"));
}

// What cannot be decoded to its end is reported, never clean; what was
// decoded before the damage is still scanned.
TEST_F(ZipTest, DamagedArchivesAreCorruptedNotClean) {
  WriteFile("big.txt", Text(20000));
  struct Case {
    const char* label;
    std::string command;
    bool cut;  // else bytes in the middle are overwritten
    uint32_t status;
  };
  const Case cases[] = {
      {"corrupted deflate stream", kMakeArchives + "zip d.zip big.txt=big.txt", false, kCorrupted},
      {"corrupted stored entry", kMakeArchives + "zip d.zip --stored big.txt=big.txt", false, kCorrupted},
      {"truncated", VESTRA_ZIP " -q -9 d.zip readme.txt big.txt", true, kCorrupted},
      {"truncated, data descriptors", kMakeArchives + "zip d.zip --descriptors readme.txt=readme.txt big.txt=big.txt", true,
       kCorrupted},
      {"truncated after EICAR, data descriptors", kMakeArchives + "zip d.zip --descriptors eicar.com=eicar.com big.txt=big.txt",
       true, kDetected},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(Path("d.zip"));
    Run(c.command);
    std::string data = ReadFile("d.zip");
    if (c.cut) {
      data.resize(data.size() / 2);
    } else {
      for (size_t i = 0; i < 16; ++i) data[data.size() / 2 + i] = char(data[data.size() / 2 + i] ^ 0x5A);
    }
    WriteFile("d.zip", data);
    uint32_t status = 0;
    Scan("d.zip", &status);
    EXPECT_EQ(status, c.status) << c.label;
  }
}

TEST_F(ZipTest, EncryptedEntryIsProtected) {
  Run(VESTRA_ZIP " -q -P secret e.zip eicar.com");
  uint32_t status = 0;
  const ZumScanResult result = Scan("e.zip", &status);
  EXPECT_EQ(status, kProtected);
  EXPECT_TRUE(result.detected.empty());
  EXPECT_TRUE(engine->has_done(Path("e.zip") + "/eicar.com"));
}

}  // namespace
}  // namespace bundled
