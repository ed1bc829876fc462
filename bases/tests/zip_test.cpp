// ZIP archives through the bundled archiver: archives made by the zip
// program and by Python's zipfile, nesting, damage, encryption, a bomb and
// many entries.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "bases/tests/bundled_fixture.h"
#include "bases/tests/zip_records.h"
#include "engine/core/runtime/checksum.h"

namespace bundled {
namespace {

// Lines of text with EICAR nowhere in them.
std::string Text(size_t lines) {
  std::string text;
  for (size_t i = 0; i < lines; ++i) text += "line " + std::to_string(i * 7919 % 10007) + " of some clean text\n";
  return text;
}

// A ZIP of the entries after `prefix`, its offsets counted from the file's
// start (as zip -A leaves a self-extractor); `hidden` stands between the
// entries before index `at` and the others, its local entry described by no
// central record.
std::string ZipAround(const std::string& prefix, const std::vector<std::pair<std::string, std::string>>& entries,
                      const std::string& hidden, size_t at) {
  std::string file = prefix, central;
  for (size_t i = 0; i <= entries.size(); ++i) {
    if (i == at) file += hidden;
    if (i == entries.size()) break;
    const auto& [name, data] = entries[i];
    const uint32_t offset = uint32_t(file.size());
    file += LocalEntry(name, data);
    central += CentralHeader(name, data, data, kStored, 0, offset);
  }
  return file + central + EndRecord(uint32_t(entries.size()), uint32_t(central.size()), uint32_t(file.size()));
}

// A ZIP of stored entries, made by hand.
std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  return ZipAround("", entries, "", 0);
}

// The offset of the central directory record of entry `index`.
size_t CentralRecord(const std::string& zip, size_t index) {
  size_t at = zip.find("PK\1\2");
  for (size_t i = 0; i < index && at != std::string::npos; ++i) at = zip.find("PK\1\2", at + 4);
  return at;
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
      // ZIP64 sizes in the local headers, beside the directory's own.
      {"zipfile, ZIP64 local headers", kMakeArchives + "zip a.zip --zip64 readme.txt=readme.txt eicar.com=eicar.com",
       "eicar.com"},
      {"zipfile, ZIP64 local headers and data descriptors",
       kMakeArchives + "zip a.zip --zip64 --descriptors readme.txt=readme.txt eicar.com=eicar.com", "eicar.com"},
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
  const std::string local = LocalEntry("readme.txt", "nothing to see\n");
  Run(VESTRA_ZIP " -q -X r.zip readme.txt");
  std::string miscounted = ReadFile("r.zip");
  miscounted[miscounted.size() - 12] = miscounted[miscounted.size() - 14] = 2;  // one entry, two counted
  const struct {
    const char* label;
    std::string content;
  } cases[] = {
      {"an end record counting an entry of an empty directory at itself",
       local + EndRecord(1, 0, uint32_t(local.size()))},
      {"an end record counting more entries than its directory holds", miscounted},
      {"a folder entry with a data descriptor and nothing after it", LocalHeader(0x8, 8, 0, 0, "d/")},
  };
  for (const auto& c : cases) {
    WriteFile("sample", c.content);
    uint32_t status = 0;
    Scan("sample", &status);
    EXPECT_EQ(status, kCorrupted) << c.label;
  }
}

// Bytes no compressor makes smaller, the same every time.
std::string Noise(size_t size) {
  std::string noise(size, '\0');
  uint32_t x = 54;
  for (char& c : noise) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 23);
  }
  return noise;
}

// Intact archives that the archiver cannot take apart whole, for a reason
// that is no damage, say which: an entry of a method it does not unpack
// (bzip2, LZMA, Deflate64), one piece of an archive split over several
// files. What the file holds of its own is still checked.
TEST_F(ZipTest, UnsupportedMethodsAndSplitPiecesSayWhy) {
  WriteFile("text.txt", Text(300));
  WriteFile("noise.bin", Noise(150000));
  Run(kMakeArchives + "zip b.zip --bzip2 text.txt=text.txt");
  Run(kMakeArchives + "zip l.zip --lzma text.txt=text.txt");
  Run(kMakeArchives + "zip d.zip text.txt=text.txt eicar.com=eicar.com");
  // Deflate64 differs from deflate only where a stream uses what deflate
  // lacks: the method number makes the archive one.
  std::string deflate64 = ReadFile("d.zip");
  deflate64.replace(8, 2, Le16(9));
  deflate64.replace(CentralRecord(deflate64, 0) + 10, 2, Le16(9));
  Run(VESTRA_ZIP " -q -X -s 64k split.zip text.txt noise.bin");
  Run(VESTRA_ZIP " -q -X -s 64k eicar-split.zip eicar.com noise.bin");
  ASSERT_EQ(ReadFile("split.z01").substr(0, 4), "PK\7\10");
  constexpr uint32_t kUnsupported = kUnhandled | kUnsupportedMethod;
  constexpr uint32_t kPiece = kUnhandled | kArchivePiece;
  const struct {
    const char* label;
    std::string content;
    uint32_t status;
  } cases[] = {
      {"bzip2", ReadFile("b.zip"), kUnsupported},
      {"LZMA", ReadFile("l.zip"), kUnsupported},
      // The deflated entry after it is checked.
      {"Deflate64, then EICAR deflated", deflate64, kDetected | kUnsupported},
      {"the first piece", ReadFile("split.z01"), kPiece},
      {"the last piece", ReadFile("split.zip"), kPiece},
      // A detection ends the walk: the cut entry behind it is not reached.
      {"the first piece, EICAR in it", ReadFile("eicar-split.z01"), kDetected},
  };
  for (const auto& c : cases) {
    WriteFile("sample", c.content);
    uint32_t status = 0;
    Scan("sample", &status);
    EXPECT_EQ(status, c.status) << c.label;
  }
  // Damage still reads as damage beside an entry of another method.
  std::string damaged = ReadFile("b.zip");
  damaged[damaged.size() - 12] = damaged[damaged.size() - 14] = 2;  // one entry, two counted
  WriteFile("sample", damaged);
  uint32_t status = 0;
  Scan("sample", &status);
  EXPECT_EQ(status, kCorrupted | kUnsupported);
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

// 7-Zip reads local entries in front of the first described one, and the
// readers that stream an archive (bsdtar and busybox unzip from a pipe)
// every local header before the directory: such an entry, which unzip does
// not see, is checked wherever it stands, and in whatever holds the
// archive. It is no damage: unzip reads the archive whole.
TEST_F(ZipTest, LocalEntriesTheDirectoryDoesNotDescribeAreChecked) {
  const std::string readme = "nothing to see\n";
  const std::string hidden = LocalHeader(0, 0, Crc32(kEicar), uint32_t(kEicar.size()), "eicar.com") + kEicar;
  const std::string with_descriptor = LocalHeader(0x8, 0, 0, 0, "eicar.com") + kEicar + "PK\7\x08" +
                                      Le32(Crc32(kEicar)) + Le32(uint32_t(kEicar.size())) +
                                      Le32(uint32_t(kEicar.size()));
  const std::vector<std::pair<std::string, std::string>> one = {{"readme.txt", readme}};
  const std::vector<std::pair<std::string, std::string>> two = {{"a.txt", readme}, {"b.txt", readme}};
  // A deflated entry whose stream (one stored block) ends before its packed
  // size, its data descriptor and the hidden entry behind it.
  const std::string stream =
      std::string("\1", 1) + Le16(uint32_t(readme.size())) + Le16(~uint32_t(readme.size()) & 0xffffu) + readme;
  const std::string inside = stream + "PK\7\x08" + Le32(Crc32(readme)) + Le32(uint32_t(stream.size())) +
                             Le32(uint32_t(readme.size())) + hidden;
  const std::string deflated = LocalHeader(0x8, 8, 0, 0, "readme.txt") + inside;
  const std::string central = "PK\1\2" + Le16(20) + Le16(20) + Le16(0x8) + Le16(8) + Le32(0) + Le32(Crc32(readme)) +
                              Le32(uint32_t(inside.size())) + Le32(uint32_t(readme.size())) + Le16(10) + Le16(0) +
                              Le16(0) + Le16(0) + Le16(0) + Le32(0) + Le32(0) + "readme.txt";
  const std::string stream_ends_early =
      deflated + central + EndRecord(1, uint32_t(central.size()), uint32_t(deflated.size()));
  // A stored entry of unknown size that holds a data descriptor of its
  // first bytes, and the hidden entry behind it: a streaming reader ends
  // the entry there.
  const std::string stored = "abc" + std::string("PK\7\x08") + Le32(Crc32("abc")) + Le32(3) + Le32(3) + hidden;
  const std::string stored_entry = LocalHeader(0x8, 0, 0, 0, "readme.txt") + stored + "PK\7\x08" + Le32(Crc32(stored)) +
                                   Le32(uint32_t(stored.size())) + Le32(uint32_t(stored.size()));
  const std::string stored_central = "PK\1\2" + Le16(20) + Le16(20) + Le16(0x8) + Le16(0) + Le32(0) +
                                     Le32(Crc32(stored)) + Le32(uint32_t(stored.size())) +
                                     Le32(uint32_t(stored.size())) + Le16(10) + Le16(0) + Le16(0) + Le16(0) + Le16(0) +
                                     Le32(0) + Le32(0) + "readme.txt";
  const std::string descriptor_in_stored =
      stored_entry + stored_central + EndRecord(1, uint32_t(stored_central.size()), uint32_t(stored_entry.size()));
  const std::string clean = LocalEntry("notes.txt", readme);
  const std::string a = LocalEntry("a.txt", readme), b = LocalEntry("b.txt", readme);
  const std::string backwards = CentralHeader("b.txt", readme, readme, kStored, 0, uint32_t(a.size())) +
                                CentralHeader("a.txt", readme, readme, kStored, 0, 0);
  const std::string out_of_order =
      a + b + backwards + EndRecord(2, uint32_t(backwards.size()), uint32_t(a.size() + b.size()));
  const struct {
    const char* label;
    std::string content;
    uint32_t status;
  } cases[] = {
      {"in front", ZipAround("", one, hidden, 0), kDetected},
      {"in front, with a data descriptor", ZipAround("", one, with_descriptor, 0), kDetected},
      {"after 100 bytes of junk", ZipAround(std::string(100, 'j'), one, hidden, 0), kDetected},
      {"after an executable stub", ZipAround(ExecutableStub(), one, hidden, 0), kDetected},
      {"after a shell stub", ZipAround("#!/bin/sh\nexit 0\n", one, hidden, 0), kDetected},
      {"between two entries", ZipAround("", two, hidden, 1), kDetected},
      {"behind the last entry", ZipAround("", two, hidden, 2), kDetected},
      {"in a deflated entry behind the end of its stream", stream_ends_early, kDetected},
      {"in a stored entry of unknown size behind a data descriptor", descriptor_in_stored, kDetected},
      // A clean one reads clean; so does an archive whose directory lists
      // its entries out of their order in the file.
      {"clean, in front", ZipAround("", one, clean, 0), 0},
      {"clean, between two entries", ZipAround("", two, clean, 1), 0},
      {"listed out of order", out_of_order, 0},
  };
  for (const auto& c : cases) {
    WriteFile("sample", c.content);
    uint32_t status = 1;
    Scan("sample", &status);
    EXPECT_EQ(Verdict(status), c.status) << c.label;
    // Held by a TAR and by a GZIP, it is found there too.
    std::filesystem::remove(Path("s.tar"));
    Run(kMakeArchives + "tar s.tar gnu sample=sample");
    Run(VESTRA_GZIP " -c sample > sample.gz");
    for (const char* holder : {"s.tar", "sample.gz"}) {
      Scan(holder, &status);
      EXPECT_EQ(Verdict(status), c.status) << c.label << " in " << holder;
    }
  }
}

// A reader that streams an archive (Node's unzipper) ends a stored entry of
// unknown size at the first data descriptor signature in it; unzip reads it
// to the size the directory gives. Both readings are checked: what only the
// shorter one holds is found, and where that one does not parse (or does
// not match the descriptor behind it), that is no damage of the archive.
TEST_F(ZipTest, AStoredEntryOfUnknownSizeIsAlsoReadAsAStreamingReaderEndsIt) {
  const auto descriptor = [](const std::string& data) {
    return "PK\7\x08" + Le32(Crc32(data)) + Le32(uint32_t(data.size())) + Le32(uint32_t(data.size()));
  };
  const std::string tail = "and the rest of the entry, as the directory reads it\n";
  // A ZIP of EICAR behind the first bytes of a GZIP, which keep a search
  // for local headers off it: unzip finds it by its end record. Behind
  // more than 64 KB the record is out of reach, and the entry as the
  // directory reads it holds no EICAR for any reader.
  const std::string gzip_header("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
  const std::string gzip_front = gzip_header + "no deflate stream";
  const std::string hidden_zip = gzip_front + Zip({{"eicar.com", kEicar}});
  // A GZIP of one stored block whose text holds the signature: cut there,
  // it does not parse.
  const std::string text = "a line that holds PK\7\x08 and goes on\n";
  const std::string gzip = gzip_header + StoredBlockStream(text) + Le32(Crc32(text)) + Le32(uint32_t(text.size()));
  const struct {
    const char* label;
    std::string data;
    uint32_t status;
  } cases[] = {
      {"a ZIP of EICAR where it ends, 64 KB behind", hidden_zip + descriptor(hidden_zip) + Text(3000), kDetected},
      {"EICAR and its descriptor, more behind", kEicar + descriptor(kEicar) + tail, kDetected},
      {"EICAR and a signature that no descriptor follows", kEicar + "PK\7\x08" + tail, kDetected},
      {"EICAR and a descriptor that does not sum it", kEicar + descriptor("other") + tail, kDetected},
      {"clean, a descriptor of its first bytes inside", "abc" + descriptor("abc") + tail, 0},
      {"clean, the signature at its end", tail + "PK\7\x08", 0},
      {"clean, the signature at its start", "PK\7\x08" + tail, 0},
      {"clean, a GZIP whose text holds the signature", gzip, 0},
  };
  for (const auto& c : cases) {
    WriteFile("sample", Zip({{"readme.txt", "nothing to see\n"}, {"entry.txt", c.data, kStored, kDescriptor}}));
    uint32_t status = 1;
    const ZumScanResult result = Scan("sample", &status);
    EXPECT_EQ(Verdict(status), c.status) << c.label;
    EXPECT_EQ(result.detected,
              c.status == kDetected ? std::vector<std::string>{kEicarName} : std::vector<std::string>{})
        << c.label;
    EXPECT_TRUE(engine->has_done(Path("sample") + "/entry.txt")) << c.label;
  }
}

// Archives whose every local entry is described stay clean: a self-extractor
// of zip -A, an archive zip updated, a stored ZIP held stored (its local
// headers lie inside an entry's data), the entries of Python's zipfile with
// data descriptors, and a TAR of two ZIPs, read as the ZIP at its end (its
// offsets count from where it begins: the first ZIP is no part of it).
TEST_F(ZipTest, ArchivesWhoseLocalEntriesAreAllDescribedStayClean) {
  WriteFile("text.txt", Text(300));
  Run(VESTRA_ZIP " -q -X r.zip readme.txt text.txt");
  std::vector<std::pair<const char*, std::string>> cases = {
      {"zip, updated",
       "cp r.zip u.zip && " VESTRA_ZIP " -q -X u.zip sub/eicar.com && " VESTRA_ZIP
       " -q -d u.zip sub/eicar.com && touch -d @2000000000 readme.txt && " VESTRA_ZIP " -q -X -u u.zip readme.txt && "
       "mv u.zip sample"},
      {"a stored ZIP in a stored ZIP", kMakeArchives + "zip sample --stored r.zip=r.zip readme.txt=readme.txt"},
      {"data descriptors", kMakeArchives + "zip sample --descriptors readme.txt=readme.txt text.txt=text.txt"},
      {"stored, data descriptors",
       kMakeArchives + "zip sample --stored --descriptors readme.txt=readme.txt text.txt=text.txt"},
      {"a TAR of two ZIPs", kMakeArchives + "tar sample gnu one.zip=r.zip two.zip=r.zip"},
  };
  if (std::filesystem::exists("/usr/bin/unzipsfx")) {
    cases.push_back(
        {"a self-extractor of zip -A", "cat /usr/bin/unzipsfx r.zip > sample && " VESTRA_ZIP " -q -A sample"});
  }
  for (const auto& [label, command] : cases) {
    std::filesystem::remove(Path("sample"));
    Run(command);
    uint32_t status = 1;
    Scan("sample", &status);
    EXPECT_EQ(Verdict(status), 0u) << label;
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

// An entry whose encryption flag is set but whose bytes are plain data is
// extracted by readers that ignore the flag (Node's unzipper): its bytes
// are checked as they stand. Bytes that are the plain data its headers sum
// are that data, and the entry is no protected one. Without a directory
// (an archive cut before it) the local headers are read as readers that
// stream an archive read them, a stored entry of unknown size up to its
// data descriptor.
TEST_F(ZipTest, AnEntryFlaggedEncryptedWhoseBytesArePlainIsChecked) {
  const ZipEntry readme{"readme.txt", "nothing to see\n"};
  const std::string local_readme = LocalEntry(readme.name, readme.data);
  for (const uint32_t flags : {0x1u, 0x41u, 0x801u, 0x9u}) {
    for (const uint32_t method : {kStored, kDeflated}) {
      const ZipEntry eicar{"eicar.com", kEicar, method, flags};
      const std::string local_eicar = LocalEntry(eicar.name, eicar.data, method, flags);
      const std::string label = "flags " + std::to_string(flags) + ", method " + std::to_string(method);
      for (const auto& [where, zip] :
           {std::pair{"first", Zip({eicar, readme})}, std::pair{"second", Zip({readme, eicar})},
            std::pair{"first, no directory", local_eicar + local_readme},
            std::pair{"second, no directory", local_readme + local_eicar},
            std::pair{"found by searching", "junk" + local_eicar}}) {
        // A stored entry of unknown size found by searching runs to the
        // end of the file: its bytes cannot show that they are plain.
        const bool undelimited = method == kStored && (flags & kDescriptor) != 0 && zip.starts_with("junk");
        WriteFile("sample", zip);
        uint32_t status = 0;
        Scan("sample", &status);
        EXPECT_EQ(Verdict(status) & ~kCorrupted, kDetected | (undelimited ? kProtected : 0)) << label << ", " << where;
      }
    }
  }
  // Bytes that are not the data the headers sum: read as they stand, and
  // the entry is protected besides.
  std::string wrong_sum = Zip({{"eicar.com", kEicar, kStored, 0x1}, readme});
  wrong_sum.replace(14, 4, Le32(0x12345678));
  wrong_sum.replace(CentralRecord(wrong_sum, 0) + 16, 4, Le32(0x12345678));
  std::string clean_wrong_sum = Zip({{"notes.txt", "nothing to see\n", kStored, 0x1}});
  clean_wrong_sum.replace(14, 4, Le32(0x12345678));
  clean_wrong_sum.replace(CentralRecord(clean_wrong_sum, 0) + 16, 4, Le32(0x12345678));
  uint32_t status = 0;
  WriteFile("sample", wrong_sum);
  Scan("sample", &status);
  EXPECT_NE(status & kDetected, 0u) << "EICAR, a wrong CRC";
  WriteFile("sample", clean_wrong_sum);
  Scan("sample", &status);
  EXPECT_EQ(Verdict(status), kProtected) << "clean, a wrong CRC";
}

// An entry as an AES encrypter marks it: flag 1, method 99, and the AES
// extra record naming the method its bytes `packed` are packed with; version
// 1 of the record keeps the CRC-32 of `data` (changed by `wrong_crc`),
// version 2 gives 0. As a local entry, or a whole archive of it.
struct AesEntry {
  std::string data, packed;
  uint32_t method = kDeflated;
  uint32_t version = 2;
  uint32_t wrong_crc = 0;
  bool record = true;

  std::string Fields(const std::string& name, const std::string& extra) const {
    return Le16(51) + Le16(kEncrypted) + Le16(99) + Le32(0) + Le32(version == 1 ? Crc32(data) ^ wrong_crc : 0) +
           Le32(uint32_t(packed.size())) + Le32(uint32_t(data.size())) + Le16(uint32_t(name.size())) +
           Le16(uint32_t(extra.size()));
  }
  std::string Extra() const {
    return record ? Le16(0x9901) + Le16(7) + Le16(version) + "AE\3" + Le16(method) : std::string();
  }
  std::string Local(const std::string& name) const {
    return "PK\3\4" + Fields(name, Extra()) + name + Extra() + packed;
  }
  std::string Zip(const std::string& name) const {
    const std::string local = Local(name);
    const std::string central =
        "PK\1\2" + Le16(51) + Fields(name, Extra()) + Le16(0) + Le16(0) + Le16(0) + Le32(0) + Le32(0) + name + Extra();
    return local + central + EndRecord(1, uint32_t(central.size()), uint32_t(local.size()));
  }
};

// An entry marked AES whose bytes are plain data, stored or deflated with
// the method its AES record names, is unpacked by readers that ignore the
// encryption (Node's unzipper): it is read as that data and checked, and is
// no protected entry. Bytes that do not decode whole to its size (and its
// CRC-32 where the record keeps it) are what AES leaves: the entry is
// protected, as where the record is missing or names a method this
// archiver does not unpack. Read by the directory, by the local headers
// (no directory), and found by searching.
TEST_F(ZipTest, AnEntryMarkedAesWhoseBytesArePlainIsChecked) {
  const std::string clean = Text(20);
  // What AES writes: a salt, a password check, the cipher text, a code.
  const auto sealed = [](size_t size) { return Noise(16 + 2 + size + 10); };
  const struct {
    const char* label;
    AesEntry entry;
    uint32_t status;
  } cases[] = {
      {"EICAR deflated, no CRC", {kEicar, StoredBlockStream(kEicar)}, kDetected},
      {"EICAR deflated, its CRC", {kEicar, StoredBlockStream(kEicar), kDeflated, 1}, kDetected},
      {"EICAR stored, no CRC", {kEicar, kEicar, kStored}, kDetected},
      {"EICAR stored, its CRC", {kEicar, kEicar, kStored, 1}, kDetected},
      {"clean deflated, no CRC", {clean, StoredBlockStream(clean)}, 0},
      {"clean stored, its CRC", {clean, clean, kStored, 1}, 0},
      {"sealed, deflated", {clean, sealed(clean.size())}, kProtected},
      {"sealed, deflated, its CRC", {clean, sealed(clean.size()), kDeflated, 1}, kProtected},
      {"sealed, stored", {clean, sealed(clean.size()), kStored}, kProtected},
      {"a wrong CRC", {clean, clean, kStored, 1, 0x10}, kProtected},
      {"packed with LZMA", {clean, sealed(clean.size()), 14}, kProtected},
      // Without its AES record the method of the bytes is not known.
      {"no AES record", {kEicar, kEicar, kStored, 2, 0, false}, kProtected},
  };
  for (const auto& c : cases) {
    const std::string zip = c.entry.Zip("e.com"), local = c.entry.Local("e.com");
    for (const auto& [where, content] :
         {std::pair{"by the directory", zip}, std::pair{"no directory", local}, std::pair{"found", "junk" + local}}) {
      WriteFile("sample", content);
      uint32_t status = 0;
      Scan("sample", &status);
      // A walk of local headers that meets no directory at its end reads
      // the archive damaged besides.
      const uint32_t damage = std::string(where) == "no directory" ? kCorrupted : 0;
      EXPECT_EQ(Verdict(status) & ~damage, c.status) << c.label << ", " << where;
    }
  }
}

// The central directory and the local header of an entry must agree: a
// reader that streams the archive goes by the local header, one that opens
// it by its directory. An entry is protected only when both say encrypted;
// otherwise a disagreement is damage, and the entry is read as its local
// header says, so that what a streaming reader extracts is checked.
TEST_F(ZipTest, HeadersThatDisagreeAreCorruptedNeverProtected) {
  Run(kMakeArchives + "zip stored.zip --stored eicar.com=eicar.com");
  Run(kMakeArchives + "zip deflated.zip eicar.com=eicar.com");
  Run(kMakeArchives + "zip beside.zip readme.txt=readme.txt eicar.com=eicar.com");
  Run(kMakeArchives + "zip clean.zip readme.txt=readme.txt");
  // Bytes of the central record of entry `index` replaced at `at`.
  const auto patched = [this](const std::string& file, size_t index, size_t at, const std::string& bytes) {
    std::string zip = ReadFile(file);
    zip.replace(CentralRecord(zip, index) + at, bytes.size(), bytes);
    return zip;
  };
  const struct {
    const char* label;
    std::string content;
    uint32_t status;
  } cases[] = {
      {"the directory says encrypted, stored", patched("stored.zip", 0, 8, Le16(0x1)), kDetected | kCorrupted},
      {"the directory says encrypted, flag bit 6", patched("stored.zip", 0, 8, Le16(0x41)), kDetected | kCorrupted},
      {"the directory says encrypted, deflated", patched("deflated.zip", 0, 8, Le16(0x1)), kDetected | kCorrupted},
      {"the directory says encrypted, beside a clean entry", patched("beside.zip", 1, 8, Le16(0x1)),
       kDetected | kCorrupted},
      {"the directory says encrypted, a clean entry", patched("clean.zip", 0, 8, Le16(0x1)), kCorrupted},
      {"the directory says deflated, the local header stored", patched("stored.zip", 0, 10, Le16(8)),
       kDetected | kCorrupted},
      {"the directory names it otherwise", patched("stored.zip", 0, 46, "eicar.txt"), kDetected | kCorrupted},
      {"the directory gives another size", patched("clean.zip", 0, 24, Le32(3)), kCorrupted},
      {"the directory says a data descriptor follows", patched("clean.zip", 0, 8, Le16(0x8)), kCorrupted},
  };
  for (const auto& c : cases) {
    WriteFile("sample", c.content);
    uint32_t status = 0;
    Scan("sample", &status);
    EXPECT_EQ(Verdict(status), c.status) << c.label;
  }
  // Only the local header says encrypted: readers that go by the directory
  // read the entry as it stands.
  std::string zip = ReadFile("stored.zip");
  zip[6] = 1;
  WriteFile("sample", zip);
  uint32_t status = 0;
  Scan("sample", &status);
  EXPECT_EQ(Verdict(status), kDetected | kCorrupted) << "only the local header says encrypted";
}

// The bytes of `name` (at least 34) after a 30-byte local header changed,
// within the letters "@" to "O" (from "A"), so that the record checksum of the header
// and the name's first 34 bytes is `target`. The checksum is linear over
// GF(2): each bit of a name byte flips a fixed set of checksum bits.
std::string SolvedName(const std::string& header, std::string name, uint32_t target) {
  std::string first(header + name);
  first.resize(64);
  const auto checksum = [](const std::string& bytes) {
    return record_checksum(reinterpret_cast<const uint8_t*>(bytes.data()), 64);
  };
  uint32_t want = checksum(first) ^ target;
  // Gaussian elimination: pivot[k] flips checksum bit k and none above it,
  // through the name bits listed with it.
  struct Column {
    uint32_t flips = 0;
    std::vector<std::pair<size_t, int>> bits;
  };
  Column pivot[32];
  for (size_t i = 0; i < 34; ++i) {
    for (int bit = 0; bit < 4; ++bit) {
      std::string one(64, '\0');
      one[30 + i] = char(1 << bit);
      Column column{checksum(one), {{i, bit}}};
      for (int k = 31; k >= 0 && column.flips != 0; --k) {
        if ((column.flips >> k & 1) == 0) continue;
        if (pivot[k].flips == 0) {
          pivot[k] = column;
          break;
        }
        column.flips ^= pivot[k].flips;
        column.bits.insert(column.bits.end(), pivot[k].bits.begin(), pivot[k].bits.end());
      }
    }
  }
  for (int k = 31; k >= 0; --k) {
    if ((want >> k & 1) == 0 || pivot[k].flips == 0) continue;
    want ^= pivot[k].flips;
    for (const auto& [i, bit] : pivot[k].bits) name[i] = char(name[i] ^ (1 << bit));
  }
  EXPECT_EQ(want, 0u) << "no name solves the checksum";
  return name;
}

// The engine skips an archive entry that is an archive met before. An entry
// whose first 64 bytes and length give the checksum of its parent's (solved
// through the name of its first entry) is still another archive: it is
// taken apart, and the EICAR two archives down in it is found.
TEST_F(ZipTest, AnEntryMadeToMatchItsParentsChecksumIsTakenApart) {
  Run(VESTRA_ZIP " -q -X inner.zip eicar.com");
  const std::string inner = ReadFile("inner.zip");
  const std::string pad_name = "a-clean-first-entry-with-a-long-name.txt";
  const std::string pad = "nothing to see\n";
  std::string name(40, 'A');
  std::string crafted = StoredZip({{name, inner}});
  const std::string header = crafted.substr(0, 30);
  // Only the name's bytes change: every length stays.
  const std::string outer_probe = StoredZip({{pad_name, pad}, {"crafted.zip", crafted}});
  const auto identity = [](const std::string& file) {
    return record_checksum(reinterpret_cast<const uint8_t*>(file.data()), 64) ^ uint32_t(file.size());
  };
  name = SolvedName(header, name, identity(outer_probe) ^ uint32_t(crafted.size()));
  crafted = StoredZip({{name, inner}});
  const std::string outer = StoredZip({{pad_name, pad}, {"crafted.zip", crafted}});
  ASSERT_EQ(identity(crafted), identity(outer)) << "the checksums were made to match";
  WriteFile("outer.zip", outer);
  uint32_t status = 0;
  const ZumScanResult result = Scan("outer.zip", &status);
  EXPECT_EQ(status, kDetected);
  EXPECT_EQ(result.detected, std::vector<std::string>{kEicarName});
  EXPECT_TRUE(engine->has_done(Path("outer.zip") + "/crafted.zip/" + name + "/eicar.com"));
}

// Only an archive that is being taken apart is known by its bytes: an entry
// with the same bytes as an archive before it is taken apart again, rather
// than skipped as met before.
TEST_F(ZipTest, AnArchiveLikeOneBeforeItIsTakenApartAgain) {
  Run(VESTRA_ZIP " -q -X inner.zip readme.txt");
  const std::string inner = ReadFile("inner.zip");
  WriteFile("twice.zip", StoredZip({{"one.zip", inner}, {"two.zip", inner}}));
  uint32_t status = 1;
  Scan("twice.zip", &status);
  EXPECT_EQ(status, 0u);
  EXPECT_TRUE(engine->has_done(Path("twice.zip") + "/one.zip/readme.txt"));
  EXPECT_TRUE(engine->has_done(Path("twice.zip") + "/two.zip/readme.txt"));
}

}  // namespace
}  // namespace bundled
