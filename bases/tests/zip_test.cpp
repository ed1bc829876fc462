// ZIP archives through the bundled archiver: archives made by the zip
// program and by Python's zipfile, nesting, damage, encryption, a bomb and
// many entries.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "bases/tests/bundled_fixture.h"

namespace bundled {
namespace {

// Lines of text with EICAR nowhere in them.
std::string Text(size_t lines) {
  std::string text;
  for (size_t i = 0; i < lines; ++i) text += "line " + std::to_string(i * 7919 % 10007) + " of some clean text\n";
  return text;
}

std::string Le16(uint32_t v) { return {char(v), char(v >> 8)}; }
std::string Le32(uint32_t v) { return Le16(v) + Le16(v >> 16); }

// A local header without extra field.
std::string LocalHeader(uint32_t flags, uint32_t method, uint32_t crc, uint32_t size, const std::string& name) {
  return "PK\3\4" + Le16(20) + Le16(flags) + Le16(method) + Le32(0) + Le32(crc) + Le32(size) + Le32(size) +
         Le16(uint32_t(name.size())) + Le16(0) + name;
}

// An end record of a single-disk archive without comment.
std::string EndRecord(uint32_t count, uint32_t size, uint32_t offset) {
  return "PK\5\6" + Le32(0) + Le16(count) + Le16(count) + Le32(size) + Le32(offset) + Le16(0);
}

// The first 512 bytes of an executable whose image is those 512 bytes, as
// in front of a self-extracting archive.
std::string ExecutableStub() {
  std::string stub = "MZ" + Le16(0) + Le16(1);
  stub.resize(512, '\0');
  return stub;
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

  void Truncate(const std::string& name, size_t size) const {
    ASSERT_EQ(::truncate(Path(name).c_str(), off_t(size)), 0);
  }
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
      {"zipfile, data descriptors",
       kMakeArchives + "zip a.zip --descriptors readme.txt=readme.txt x/eicar.com=eicar.com", "x/eicar.com"},
      {"zipfile, stored with data descriptors",
       kMakeArchives + "zip a.zip --stored --descriptors readme.txt=readme.txt eicar.com=eicar.com", "eicar.com"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(Path("a.zip"));
    Run(c.command);
    ExpectEicarIn("a.zip", c.entry, c.label);
    EXPECT_TRUE(engine->has_done(Path("a.zip") + "/readme.txt")) << c.label;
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

// A finished nested archive does not end the check: the entries after it
// are scanned too.
TEST_F(ZipTest, FindsEicarAfterANestedArchive) {
  Run(VESTRA_ZIP " -q inner.zip readme.txt");
  Run(VESTRA_ZIP " -q outer.zip inner.zip eicar.com");
  uint32_t status = 0;
  const ZumScanResult result = Scan("outer.zip", &status);
  EXPECT_EQ(status, kDetected);
  EXPECT_TRUE(engine->has_done(Path("outer.zip") + "/eicar.com"));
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
      {"truncated, data descriptors", kMakeArchives + "zip d.zip --descriptors readme.txt=readme.txt big.txt=big.txt",
       true, kCorrupted},
      {"truncated after EICAR, data descriptors",
       kMakeArchives + "zip d.zip --descriptors eicar.com=eicar.com big.txt=big.txt", true, kDetected},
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

// A ZIP is found by its end record wherever it starts: its offsets then
// count from where the directory actually stands. An archive behind an
// executable's image is also looked for where the image ends.
TEST_F(ZipTest, FindsTheArchiveWhereverItStarts) {
  Run(VESTRA_ZIP " -q -X -9 a.zip readme.txt eicar.com");
  Run(VESTRA_ZIP " -q -X -fz z64.zip readme.txt eicar.com");  // ZIP64 end records
  Run(VESTRA_GZIP " -c eicar.com > e.gz");
  Run(VESTRA_ZIP " -q -X r.zip readme.txt");
  const std::string zip = ReadFile("a.zip");
  WriteFile("sfx.zip", ExecutableStub() + zip);
  Run(VESTRA_ZIP " -q -A sfx.zip");  // offsets that count the stub
  std::string damaged_signature = zip;
  damaged_signature[2] = 'x';
  const std::string cut = zip.substr(0, zip.find("PK\1\2"));  // the local entries without their directory
  const std::string zip_last = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\n" + kEicar +
                               "\r\n--b\r\nContent-Type: application/zip\r\n\r\n" + ReadFile("r.zip") + "\r\n--b--\r\n";
  Run(kMakeArchives + "tar zip-last.tar gnu eicar.com=eicar.com r.zip=r.zip");
  Run(kMakeArchives + "tar clean.tar gnu readme.txt=readme.txt");
  Run(VESTRA_GZIP " -c readme.txt > r.gz");
  const struct {
    const char* label;
    std::string content;
    uint32_t status;  // damage found on the way is reported too
  } cases[] = {
      {"one byte in front", "x" + zip, kDetected},
      {"an executable stub in front", ExecutableStub() + zip, kDetected},
      {"an executable stub, offsets adjusted", ReadFile("sfx.zip"), kDetected},
      {"a spanning marker in front", "PK\7\x08" + zip, kDetected},
      {"a damaged first local-header signature", damaged_signature, kDetected | kCorrupted},
      {"ZIP64 end records, one byte in front", "x" + ReadFile("z64.zip"), kDetected},
      {"a ZIP without central directory behind an executable image", ExecutableStub() + cut, kDetected | kCorrupted},
      {"a GZIP behind an executable image", ExecutableStub() + ReadFile("e.gz"), kDetected},
      // A message is taken apart as a message, whatever it carries at its
      // end, and whatever its first field's name or the folded lines in
      // front of it.
      {"a message with EICAR in a part before a ZIP at its end", "From: a@example.org\r\n" + zip_last, kDetected},
      {"the same, its first field's name of 92 characters", "X-" + std::string(90, 'L') + ": v\r\n" + zip_last,
       kDetected},
      {"the same, a folded line in front", "\t\r\n" + zip_last, kDetected},
      // The engine looks for an archive behind an executable's image too:
      // the ZIP at the end of a TAR there does not stand in for the TAR.
      {"a TAR behind an executable image, a ZIP its last member", ExecutableStub() + ReadFile("zip-last.tar"),
       kDetected},
      {"a TAR and then a ZIP behind an executable image", ExecutableStub() + ReadFile("clean.tar") + zip, kDetected},
      {"a GZIP and then a ZIP behind an executable image", ExecutableStub() + ReadFile("r.gz") + zip, kDetected},
  };
  for (const auto& c : cases) {
    WriteFile("sample", c.content);
    uint32_t status = 0;
    const ZumScanResult result = Scan("sample", &status);
    EXPECT_EQ(status, c.status) << c.label;
    EXPECT_EQ(result.detected, std::vector<std::string>{kEicarName}) << c.label;
  }
}

// An archive that contradicts itself, or whose headers would lead nowhere,
// ends as corrupted, never clean and never spinning.
TEST_F(ZipTest, ContradictoryArchivesAreCorrupted) {
  const std::string local = LocalHeader(0, 0, 0, uint32_t(kEicar.size()), "eicar.com") + kEicar;
  Run(VESTRA_ZIP " -q -X r.zip readme.txt");
  std::string miscounted = ReadFile("r.zip");
  miscounted[miscounted.size() - 12] = miscounted[miscounted.size() - 14] = 2;  // one entry, two counted
  Run(kMakeArchives + "zip b.zip --bzip2 readme.txt=readme.txt");
  const struct {
    const char* label;
    std::string content;
  } cases[] = {
      {"an end record counting an entry of an empty directory at itself",
       local + EndRecord(1, 0, uint32_t(local.size()))},
      {"an end record counting more entries than its directory holds", miscounted},
      {"a folder entry with a data descriptor and nothing after it", LocalHeader(0x8, 8, 0, 0, "d/")},
      {"an entry of a method the archiver does not know", ReadFile("b.zip")},
  };
  for (const auto& c : cases) {
    WriteFile("sample", c.content);
    uint32_t status = 0;
    Scan("sample", &status);
    EXPECT_EQ(status, kCorrupted) << c.label;
  }
}

// Local entries in front of the archive that the last end record describes
// are not left unread: the outer archive of a stored one, cut before its
// own directory or with its end record damaged; one archive after another.
TEST_F(ZipTest, LocalEntriesInFrontOfTheDirectoryAreRead) {
  Run(VESTRA_ZIP " -q -X inner.zip readme.txt");
  Run(VESTRA_ZIP " -q -X -0 outer.zip eicar.com inner.zip");
  Run(VESTRA_ZIP " -q -X e.zip eicar.com");
  const std::string outer = ReadFile("outer.zip");
  const size_t end = outer.rfind("PK\5\6");
  const uint32_t directory = uint32_t(uint8_t(outer[end + 16])) | uint32_t(uint8_t(outer[end + 17])) << 8;
  std::string wrong_size = outer;
  wrong_size.replace(end + 12, 4, Le32(0xfffffff0u));
  const struct {
    const char* label;
    std::string content;
  } cases[] = {
      {"the outer archive cut before its directory", outer.substr(0, directory)},
      {"the outer archive's end record with a wrong directory size", wrong_size},
      {"an archive with EICAR, then a clean one", ReadFile("e.zip") + ReadFile("inner.zip")},
  };
  for (const auto& c : cases) {
    WriteFile("sample", c.content);
    uint32_t status = 0;
    const ZumScanResult result = Scan("sample", &status);
    EXPECT_NE(status & kDetected, 0u) << c.label;
    EXPECT_EQ(result.detected, std::vector<std::string>{kEicarName}) << c.label;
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
