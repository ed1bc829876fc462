// GZIP files through the bundled archiver: names, members, nesting and damage.
// The members of a file are one entry, as gzip -d writes them.
#include "bases/tests/bundled_fixture.h"
#include "bases/tests/cutting_engine.h"
#include "bases/tests/tar_blocks.h"

namespace bundled {
namespace {

TEST_F(BundledBasesTest, GzipMembersAreTakenApart) {
  WriteFile("eicar.com", kEicar);
  Run(VESTRA_GZIP " -c eicar.com > named.gz");
  Run(VESTRA_GZIP " -n -c eicar.com > unnamed.gz");  // no file name in the header
  Run(VESTRA_ZIP " -q -9 inner.zip eicar.com && " VESTRA_GZIP " -9 -c inner.zip > inner.zip.gz");
  // EICAR split across two members, named by the first.
  WriteFile("head.com", kEicar.substr(0, 10));
  WriteFile("tail.com", kEicar.substr(10));
  Run(VESTRA_GZIP " -c head.com > split.gz && " VESTRA_GZIP " -c tail.com >> split.gz");
  Run(VESTRA_GZIP " -c head.com > zip-after.gz && " VESTRA_ZIP " -q e.zip eicar.com && cat e.zip >> zip-after.gz");
  const struct {
    const char* file;
    std::string entry;
  } cases[] = {
      {"named.gz", "eicar.com"},
      {"unnamed.gz", "unnamed"},
      {"inner.zip.gz", "inner.zip/eicar.com"},
      {"split.gz", "head.com"},
      // Bytes after the last member, which gzip ignores, are handed over:
      // unzip finds a ZIP there.
      {"zip-after.gz", "(after the archive)/eicar.com"},
  };
  for (const auto& c : cases) ExpectEicarIn(c.file, c.entry, c.file);
}

// A ZIP in the first member's extra field, which gzip passes over: unzip
// and Python's zipfile find it there by its end record. The field is handed
// over as data, and the file is also read as a ZIP: a ZIP whose local part
// stands in the extra field and whose directory follows the member is found
// so.
TEST_F(BundledBasesTest, ZipInTheBytesGzipSkipsIsFound) {
  WriteFile("eicar.com", kEicar);
  WriteFile("readme.txt", "nothing to see\n");
  Run(kMakeArchives + "zip e.zip --stored eicar.com=eicar.com");
  Run(kMakeArchives + "zip d.zip --stored --descriptors eicar.com=eicar.com");
  Run(VESTRA_GZIP " -n -c readme.txt > plain.gz");
  const std::string zip = ReadFile("e.zip");
  const std::string streamed = ReadFile("d.zip");
  const size_t directory = streamed.find("PK\1\2");
  const std::string plain = ReadFile("plain.gz");
  // The member with an extra field of `extra` (the header's flag 0x04).
  auto with_extra = [&](const std::string& extra) {
    std::string header = plain.substr(0, 10);
    header[3] = char(header[3] | 0x04);
    return header + char(extra.size() & 0xff) + char(extra.size() >> 8) + extra + plain.substr(10);
  };
  WriteFile("extra.gz", with_extra(zip));
  ExpectEicarIn("extra.gz", "(bytes readers skip)/eicar.com", "a ZIP in the extra field");
  // The end record gives the directory's offset from the local header, now
  // the member's length apart.
  const std::string head = with_extra(streamed.substr(0, directory));
  std::string tail = streamed.substr(directory);
  const uint32_t offset = uint32_t(head.size() - 12);  // the local header follows the 10-byte header and XLEN
  for (int i = 0; i < 4; ++i) tail[tail.size() - 22 + 16 + i] = char(offset >> (8 * i));
  WriteFile("split.gz", head + tail);
  // The skipped bytes hold the whole local entry: it is found in them.
  ExpectEicarIn("split.gz", "(bytes readers skip)/eicar.com",
                "a ZIP across the extra field and what follows the member");
}

// A tar.gz whose gzip members do not end where the tar's blocks do: the tar
// runs on from one member into the next.
TEST_F(BundledBasesTest, TarAcrossGzipMembersIsOneTar) {
  WriteFile("eicar.com", kEicar);
  WriteFile("readme.txt", "nothing to see\n");
  Run(kMakeArchives + "tar a.tar gnu readme.txt=readme.txt eicar.com=eicar.com");
  const std::string tar = ReadFile("a.tar");
  const struct {
    const char* label;
    std::string first, second;  // the members' contents
  } cases[] = {
      {"cut inside a header", tar.substr(0, 1024 + 300), tar.substr(1024 + 300)},
      // The pax size is that of the entry in the next member, whose own
      // header gives 0.
      {"a pax header in one member, its entry in the next", PaxHeader('x', {{"size", "68"}}),
       TarHeader("e.com", 0, '0') + FolderBlock(kEicar) + kTarEnd},
  };
  for (const auto& c : cases) {
    WriteFile("first", c.first);
    WriteFile("second", c.second);
    Run(VESTRA_GZIP " -n -c first > t.tar.gz && " VESTRA_GZIP " -n -c second >> t.tar.gz");
    uint32_t status = 0;
    const ZumScanResult result = Scan("t.tar.gz", &status);
    EXPECT_NE(status & kDetected, 0u) << c.label;
    EXPECT_EQ(result.detected, std::vector<std::string>{kEicarName}) << c.label;
  }
}

TEST_F(BundledBasesTest, DamagedGzipIsCorrupted) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "clean line " + std::to_string(i * 31 % 977) + "\n";
  WriteFile("text.txt", text);
  Run(VESTRA_GZIP " -c text.txt > text.gz");
  const std::string packed = ReadFile("text.gz");
  std::string flipped = packed;
  flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 0x10);
  std::string bad_trailer = packed;
  bad_trailer[bad_trailer.size() - 1] = char(bad_trailer.back() ^ 1);
  // gzip -d refuses reserved flag bits; other readers ignore them.
  std::string reserved_flags = packed;
  reserved_flags[3] = char(reserved_flags[3] | 0x80);
  const struct {
    const char* label;
    std::string content;
    uint32_t status;
  } cases[] = {
      {"intact", packed, 0},
      {"a changed bit in the stream", flipped, kCorrupted},
      {"cut in half", packed.substr(0, packed.size() / 2), kCorrupted},
      {"a wrong size in the trailer", bad_trailer, kCorrupted},
      {"header only", packed.substr(0, 10), kCorrupted},
      {"reserved flag bits", reserved_flags, kCorrupted},
  };
  for (const auto& c : cases) {
    WriteFile("sample.gz", c.content);
    uint32_t status = 1;
    Scan("sample.gz", &status);
    EXPECT_EQ(status, c.status) << c.label;
  }
}

// A read that fails after the last member, where zeros are passed over or
// the bytes after them handed over, leaves them unseen: the file is
// damaged, never clean.
TEST_F(ReadFailureTest, GzipReadFailuresAfterTheMembersAreNeverClean) {
  WriteFile("readme.txt", "nothing to see\n");
  Run(VESTRA_GZIP " -c readme.txt > r.gz");
  const std::string member = ReadFile("r.gz");
  ExpectNeverClean({
      {"zeros after the members", member + std::string(kPastTheCache, '\0') + kEicar, member.size() + 512,
       scan::sev::kArchiveQuery, 0, "(after the archive)"},
      {"data after the members", member + std::string(kPastTheCache, 'x'), member.size() + 512,
       scan::sev::kArchiveQuery, 0, ""},
  });
}

}  // namespace
}  // namespace bundled
