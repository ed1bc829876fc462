// TAR archives through the bundled archiver: the formats of Python's
// tarfile and of GNU tar, long names, a gzip layer, nesting and damage.
#include "bases/tests/bundled_fixture.h"
#include "bases/tests/cutting_engine.h"
#include "bases/tests/tar_blocks.h"

namespace bundled {
namespace {

const std::string kLongFolder = std::string(120, 'd');

// EICAR where a reader that takes a wrong size reads a header.
const std::string kEicarFolder = FolderBlock(kEicar);

class TarTest : public BundledBasesTest {
 protected:
  void SetUp() override {
    BundledBasesTest::SetUp();
    WriteFile("eicar.com", kEicar);
    WriteFile("readme.txt", "nothing to see\n");
  }

  // A tar of Python's tarfile in `format` with the given NAME=FILE entries.
  void Tar(const std::string& out, const std::string& format, const std::string& entries) const {
    Run(kMakeArchives + "tar " + out + " " + format + " " + entries);
  }
};

TEST_F(TarTest, FindsEicarInEveryFormat) {
  Run(VESTRA_ZIP " -q e.zip eicar.com");
  const struct {
    const char* label;
    std::string command;
    std::string entry;  // the name under the archive
  } cases[] = {
      {"ustar", kMakeArchives + "tar a.tar ustar readme.txt=readme.txt eicar.com=eicar.com", "eicar.com"},
      {"ustar, a name prefix", kMakeArchives + "tar a.tar ustar " + kLongFolder + "/eicar.com=eicar.com",
       kLongFolder + "/eicar.com"},
      {"GNU, a long name",
       kMakeArchives + "tar a.tar gnu readme.txt=readme.txt " + kLongFolder + kLongFolder + "/eicar.com=eicar.com",
       kLongFolder + kLongFolder + "/eicar.com"},
      {"pax, a long name", kMakeArchives + "tar a.tar pax " + kLongFolder + kLongFolder + "/eicar.com=eicar.com",
       kLongFolder + kLongFolder + "/eicar.com"},
      {"the tar program", VESTRA_TAR " -cf a.tar readme.txt eicar.com", "eicar.com"},
      // An old GNU sparse entry is handed over as stored: its data without the holes.
      {"the tar program, a sparse file",
       "truncate -s 1M sparse.com && dd if=eicar.com of=sparse.com conv=notrunc 2>/dev/null && " VESTRA_TAR
       " -cSf a.tar sparse.com",
       "sparse.com"},
      // GNU sparse 1.0, the tar program's pax form: the map in front of
      // the data is skipped.
      {"the tar program, pax format, a sparse file",
       "truncate -s 1M sparse.com && dd if=eicar.com of=sparse.com conv=notrunc 2>/dev/null && " VESTRA_TAR
       " --format=pax -cSf a.tar sparse.com",
       "sparse.com"},
      // The gzip member has no name of its own: it is named after the file.
      {"gzipped", kMakeArchives + "tar a.tar pax --gzip readme.txt=readme.txt eicar.com=eicar.com",
       "a.tar.out/eicar.com"},
      {"a ZIP member at its end", kMakeArchives + "tar a.tar gnu readme.txt=readme.txt e.zip=e.zip", "e.zip/eicar.com"},
      // What follows the archive's end is handed over: unzip finds a ZIP
      // there.
      {"a ZIP after its end", kMakeArchives + "tar a.tar gnu readme.txt=readme.txt && cat e.zip >> a.tar",
       "(after the archive)/eicar.com"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(Path("a.tar"));
    Run(c.command);
    ExpectEicarIn("a.tar", c.entry, c.label);
  }
}

// Pax sizes as Python's tarfile applies them: a global one to every entry
// after it, the first of several extended headers, records of any number
// and size. An entry whose pax size differs from its header's is read both
// ways: readers that do not read pax records go by the header.
TEST_F(TarTest, PaxSizesAreReadAsPythonsTarfileReadsThem) {
  const std::string empty_file = TarHeader("e.com", 0, '0');
  const struct {
    const char* label;
    std::string tar;
    uint32_t status;
  } cases[] = {
      {"a global size, then an extended header without one",
       PaxHeader('g', {{"size", "68"}}) + PaxHeader('x', {{"comment", "c"}}) + empty_file + kEicarFolder + kTarEnd,
       kDetected},
      {"a global size alone", PaxHeader('g', {{"size", "68"}}) + empty_file + kEicarFolder + kTarEnd, kDetected},
      {"two extended headers: the first counts",
       PaxHeader('x', {{"size", "68"}}) + PaxHeader('x', {{"size", "0"}}) + empty_file + kEicarFolder + kTarEnd,
       kDetected},
      {"a size after 32 KiB of records",
       PaxHeader('x', {{"comment", std::string(40000, 'c')}, {"size", "68"}}) + empty_file + kEicarFolder + kTarEnd,
       kDetected},
      {"a pax size that differs from the header's",
       PaxHeader('x', {{"size", "10"}}) + TarHeader("r.txt", 0, '0') + Padded("0123456789") + kTarEnd, 0},
      {"EICAR whole only as the header sizes it",
       PaxHeader('x', {{"size", "10"}}) + TarHeader("e.com", uint32_t(kEicar.size()), '0') + Padded(kEicar) + kTarEnd,
       kDetected},
      {"a pax size that is no number", PaxHeader('x', {{"size", "ten"}}) + TarHeader("r.txt", 0, '0') + kTarEnd,
       kCorrupted},
  };
  for (const auto& c : cases) {
    WriteFile("p.tar", c.tar);
    uint32_t status = 0;
    const ZumScanResult result = Scan("p.tar", &status);
    if (c.status == kDetected) {
      // Found; the sizes that differ are damage besides.
      EXPECT_NE(status & kDetected, 0u) << c.label;
      EXPECT_EQ(result.detected, std::vector<std::string>{kEicarName}) << c.label;
    } else {
      EXPECT_EQ(status, c.status) << c.label;
    }
  }
}

TEST_F(TarTest, CleanTarIsClean) {
  Tar("clean.tar", "gnu", "readme.txt=readme.txt " + kLongFolder + "/x.txt=readme.txt");
  uint32_t status = 1;
  Scan("clean.tar", &status);
  EXPECT_EQ(status, 0u);
  EXPECT_TRUE(engine->has_done(Path("clean.tar") + "/" + kLongFolder + "/x.txt"));
}

// A header that fails its checksum or does not hold a size, and data cut
// short, mark the archive corrupted; under a gzip layer too.
TEST_F(TarTest, DamagedTarIsCorrupted) {
  WriteFile("text.txt", std::string(5000, 't'));
  Tar("a.tar", "ustar", "readme.txt=readme.txt text.txt=text.txt");
  const std::string tar = ReadFile("a.tar");
  const size_t second = 512 + 512;  // the header after readme.txt's block
  std::string bad_checksum = tar;
  bad_checksum[second + 1] ^= 0x20;
  std::string bad_first = tar;
  bad_first[1] ^= 0x20;
  std::string bad_size = tar;
  bad_size[second + 124] = 'x';
  const struct {
    const char* label;
    std::string content;
  } cases[] = {
      {"a header failing its checksum", bad_checksum},     {"a first header failing its checksum", bad_first},
      {"a size that is not a number", bad_size},           {"data cut short", tar.substr(0, second + 512 + 1000)},
      {"a header cut short", tar.substr(0, second + 100)},
  };
  for (const auto& c : cases) {
    WriteFile("d.tar", c.content);
    uint32_t status = 0;
    Scan("d.tar", &status);
    EXPECT_EQ(status, kCorrupted) << c.label;
    Run(VESTRA_GZIP " -c d.tar > d.tar.gz");
    Scan("d.tar.gz", &status);
    EXPECT_EQ(Verdict(status), kCorrupted) << c.label << ", gzipped";
  }
}

// Entries behind the end marker: GNU tar -i reads on over zero blocks, and
// Python's tarfile with ignore_zeros over blocks that are no header too.
// Their headers are read as those in front of the marker.
TEST_F(TarTest, EntriesBehindTheEndMarkerAreRead) {
  Tar("r.tar", "gnu", "readme.txt=readme.txt");
  Tar("e.tar", "gnu", "eicar.com=eicar.com");
  Tar("p.tar", "pax", kLongFolder + kLongFolder + "/eicar.com=eicar.com");
  const std::string readme = TarHeader("readme.txt", 15, '0') + Padded("nothing to see\n");
  const std::string eicar = TarHeader("eicar.com", uint32_t(kEicar.size()), '0') + Padded(kEicar);
  const struct {
    const char* label;
    std::string content;
    std::string entry;
  } cases[] = {
      {"one archive after another", ReadFile("r.tar") + ReadFile("e.tar"), "eicar.com"},
      {"a header right after the two zero blocks", readme + kTarEnd + eicar + kTarEnd, "eicar.com"},
      {"a header after a lone zero block", readme + std::string(512, '\0') + eicar, "eicar.com"},
      {"zero blocks in front", kTarEnd + eicar + kTarEnd, "eicar.com"},
      {"a pax entry after the end", ReadFile("r.tar") + ReadFile("p.tar"), kLongFolder + kLongFolder + "/eicar.com"},
      // What follows the end is handed over, a TAR itself to the readers
      // that pass over what is no header.
      {"a block that is no header between", readme + kTarEnd + std::string(512, 'j') + eicar + kTarEnd,
       "(after the archive)/eicar.com"},
      {"a clean entry, then the end, then one more clean one, then EICAR",
       readme + kTarEnd + readme + kTarEnd + eicar + kTarEnd, "eicar.com"},
  };
  for (const auto& c : cases) {
    WriteFile("a.tar", c.content);
    ExpectEicarIn("a.tar", c.entry, c.label);
  }
  // Headers and zeros behind the end of a clean archive leave it clean; so
  // do zeros alone.
  for (const std::string& clean : {readme + kTarEnd + readme + kTarEnd + std::string(10240, '\0'), kTarEnd}) {
    WriteFile("a.tar", clean);
    uint32_t status = 1;
    Scan("a.tar", &status);
    EXPECT_EQ(status, 0u);
  }
}

// A ZIP in the bytes a TAR reader passes over: unzip and Python's zipfile
// find it by its end record and extract EICAR. Such bytes are handed over as
// data, and every file a TAR reader takes is also read as a ZIP: a ZIP whose
// pieces stand in a member and in its padding (its local header leaves the
// size to a data descriptor, which stands in the padding, so no piece alone
// is a ZIP) is found so.
TEST_F(TarTest, ZipInTheBytesReadersSkipIsFound) {
  Run(kMakeArchives + "zip e.zip --stored eicar.com=eicar.com");
  Run(kMakeArchives + "zip d.zip --stored --descriptors eicar.com=eicar.com");
  const std::string zip = ReadFile("e.zip");
  const std::string streamed = ReadFile("d.zip");
  const size_t descriptor = streamed.find("PK\7\x08");
  const std::string readme = "nothing to see\n";
  const std::string member = TarHeader("readme.txt", uint32_t(readme.size()), '0');
  const std::string long_name = std::string(120, 'n') + '\0' + zip;
  const std::string records = "13 comment=c\n";
  std::string sparse = TarHeader("sparse.com", 0, 'S');
  sparse[482] = 1;  // an extension block follows
  const std::string skipped = "(bytes readers skip)/eicar.com";
  const struct {
    const char* label;
    std::string tar;
    std::string entry;
  } cases[] = {
      {"in a member's padding", member + Padded(readme + zip) + kTarEnd, skipped},
      {"in a long name's block behind the name",
       TarHeader("././@LongLink", uint32_t(long_name.size()), 'L') + Padded(long_name) + member + Padded(readme) +
           kTarEnd,
       skipped},
      {"in a pax header's data behind the records",
       TarHeader("PaxHeaders/x", uint32_t(records.size() + zip.size()), 'x') + Padded(records + zip) + member +
           Padded(readme) + kTarEnd,
       skipped},
      {"in an old GNU sparse extension block", Rechecked(sparse) + Padded(zip) + kTarEnd, skipped},
      {"in a pax record's value", PaxHeader('x', {{"comment", zip}}) + member + Padded(readme) + kTarEnd, "eicar.com"},
      {"in a member and its padding", TarHeader("readme.txt", uint32_t(descriptor), '0') + Padded(streamed) + kTarEnd,
       "eicar.com"},
  };
  for (const auto& c : cases) {
    WriteFile("a.tar", c.tar);
    ExpectEicarIn("a.tar", c.entry, c.label);
  }
  // Zeros there are nothing to look at: a clean archive hands over no more.
  WriteFile("clean.tar", member + Padded(readme) + kTarEnd);
  uint32_t status = 1;
  Scan("clean.tar", &status);
  EXPECT_EQ(status, 0u);
  for (const auto& [object, object_status] : engine->done) EXPECT_EQ(object.find("(bytes"), std::string::npos);
}

// An old GNU sparse header of `name` with the pieces (offset, size) of its
// map and `stored` bytes of data after it.
std::string OldSparse(const std::string& name, const std::vector<std::pair<uint32_t, uint32_t>>& pieces,
                      uint32_t real_size, const std::string& stored) {
  std::string h = TarHeader(name, uint32_t(stored.size()), 'S');
  h.replace(257, 8, std::string("ustar  \0", 8));  // GNU's magic
  char field[16];
  for (size_t k = 0; k < pieces.size(); ++k) {
    std::snprintf(field, sizeof field, "%011o", pieces[k].first);
    h.replace(386 + 24 * k, 11, field);
    std::snprintf(field, sizeof field, "%011o", pieces[k].second);
    h.replace(386 + 24 * k + 12, 11, field);
  }
  std::snprintf(field, sizeof field, "%011o", real_size);
  h.replace(483, 11, field);
  return Rechecked(h) + Padded(stored);
}

// The forms of a sparse file whose map lists the pieces (offset, size), in
// its order, for data stored in that order: old GNU, pax 0.0, 0.1 and 1.0.
std::vector<std::pair<std::string, std::string>> SparseForms(const std::vector<std::pair<uint32_t, uint32_t>>& pieces,
                                                             const std::string& stored) {
  uint32_t real_size = 0;
  std::string list, lines = std::to_string(pieces.size()) + "\n";
  std::vector<std::pair<std::string, std::string>> pax00 = {{"GNU.sparse.numblocks", std::to_string(pieces.size())}};
  for (const auto& [offset, size] : pieces) {
    real_size = std::max(real_size, offset + size);
    list += (list.empty() ? "" : ",") + std::to_string(offset) + "," + std::to_string(size);
    lines += std::to_string(offset) + "\n" + std::to_string(size) + "\n";
    pax00.push_back({"GNU.sparse.offset", std::to_string(offset)});
    pax00.push_back({"GNU.sparse.numbytes", std::to_string(size)});
  }
  pax00.push_back({"GNU.sparse.size", std::to_string(real_size)});
  const std::string member = TarHeader("sparse.com", uint32_t(stored.size()), '0') + Padded(stored);
  const std::string map = Padded(lines);
  return {
      {"old GNU", OldSparse("sparse.com", pieces, real_size, stored) + kTarEnd},
      {"pax 0.0", PaxHeader('x', pax00) + member + kTarEnd},
      {"pax 0.1", PaxHeader('x', {{"GNU.sparse.size", std::to_string(real_size)},
                                  {"GNU.sparse.numblocks", std::to_string(pieces.size())},
                                  {"GNU.sparse.map", list}}) +
                      member + kTarEnd},
      {"pax 1.0", PaxHeader('x', {{"GNU.sparse.major", "1"},
                                  {"GNU.sparse.minor", "0"},
                                  {"GNU.sparse.name", "sparse.com"},
                                  {"GNU.sparse.realsize", std::to_string(real_size)}}) +
                      TarHeader("GNUSparseFile.0/sparse.com", uint32_t(map.size() + stored.size()), '0') + map +
                      Padded(stored) + kTarEnd},
  };
}

// A reader writes a sparse file's pieces where its map puts them: bsdtar
// writes the EICAR of the second piece stored over the file's start, when
// the map puts it there. The stored data in its order is that file only for
// a map whose pieces go forward without overlapping: any other is damage.
TEST_F(TarTest, SparseMapsOutOfTheirOrderAreCorrupted) {
  const std::string junk(512, 'j');
  const struct {
    const char* label;
    std::vector<std::pair<uint32_t, uint32_t>> pieces;
    std::string stored;
    uint32_t status;
  } cases[] = {
      {"EICAR stored second, put first", {{100, 512}, {0, 68}}, junk + kEicar, kCorrupted},
      {"overlapping pieces", {{0, 512}, {100, 68}}, junk + kEicar, kCorrupted},
      {"in order, holes between", {{0, 15}, {4096, 512}, {8192, 0}}, "nothing to see\n" + junk, 0},
  };
  for (const auto& c : cases) {
    for (const auto& [form, tar] : SparseForms(c.pieces, c.stored)) {
      WriteFile("s.tar", tar);
      uint32_t status = 1;
      Scan("s.tar", &status);
      EXPECT_EQ(status, c.status) << c.label << ", " << form;
    }
  }
  // An old GNU map goes on in extension blocks: a piece there that goes back.
  std::string header = TarHeader("sparse.com", 580, 'S');
  header.replace(386, 23,
                 "00000000144\0"
                 "00000001000");
  header[482] = 1;
  std::string extension(512, '\0');
  extension.replace(0, 23,
                    "00000000000\0"
                    "00000000104");
  WriteFile("s.tar", Rechecked(header) + extension + Padded(junk + kEicar) + kTarEnd);
  uint32_t status = 0;
  Scan("s.tar", &status);
  EXPECT_EQ(status, kCorrupted) << "a piece that goes back in an extension block";
}

// A GNU long link name ('K') that no header follows is extracted as a file
// by unar, as a long name ('L') is by others: both are damage. One followed
// by its link's header is what tar programs write.
TEST_F(TarTest, LongLinkNamesThatNoHeaderFollowsAreCorrupted) {
  const std::string long_link = TarHeader("././@LongLink", uint32_t(kEicar.size()), 'K') + Padded(kEicar);
  const std::string link = TarHeader("link", 0, '2');
  const struct {
    const char* label;
    std::string tar;
    uint32_t status;
  } cases[] = {
      {"a long link name, then the end", long_link + kTarEnd, kCorrupted},
      {"a long link name at the end of the file", long_link, kCorrupted},
      {"a long name at the end of the file", TarHeader("././@LongLink", uint32_t(kEicar.size()), 'L') + Padded(kEicar),
       kCorrupted},
      {"a long link name, then its link", long_link + link + kTarEnd, 0},
  };
  for (const auto& c : cases) {
    WriteFile("k.tar", c.tar);
    uint32_t status = 1;
    Scan("k.tar", &status);
    EXPECT_EQ(status, c.status) << c.label;
  }
}

// Python's tarfile with ignore_zeros passes over blocks that are no header,
// at the start too: a TAR behind a block of junk is read. The file is no
// TAR, and what does not parse there is no damage: any data holds a block
// whose checksum holds now and then.
TEST_F(TarTest, JunkInFrontOfAMemberIsReadNeverCorrupted) {
  const std::string readme = TarHeader("readme.txt", 15, '0') + Padded("nothing to see\n");
  const std::string eicar = TarHeader("eicar.com", uint32_t(kEicar.size()), '0') + Padded(kEicar);
  const std::string junk(512, 'j');
  const struct {
    const char* label;
    std::string content;
    uint32_t status;
  } cases[] = {
      {"a junk block, then a clean member", junk + readme + kTarEnd, 0},
      {"two junk blocks, then a clean member", junk + junk + readme + kTarEnd, 0},
      {"a junk block, then EICAR", junk + eicar + kTarEnd, kDetected},
      {"a junk block, then a header whose data runs past the end", junk + TarHeader("big", 1u << 20, '0') + junk, 0},
      // An executable's image in front: the engine reads the TAR behind it.
      {"an executable image, then a clean member",
       std::string("MZ\0\0\1\0", 6) + std::string(506, '\0') + readme + kTarEnd, 0},
      // Text that holds no header anywhere is no TAR.
      {"junk alone", junk + junk + junk, 0},
  };
  for (const auto& c : cases) {
    WriteFile("j.bin", c.content);
    uint32_t status = 1;
    Scan("j.bin", &status);
    EXPECT_EQ(Verdict(status) & (kDetected | kCorrupted), c.status) << c.label;
    if (c.status == 0) {
      EXPECT_EQ(Verdict(status), 0u) << c.label;
    }
  }
}

// A read of the archive that fails where zeros are passed over, or where
// headers are looked for behind the end, leaves the rest unseen: the
// archive is damaged, never read to a clean end. Whole, each of these files
// holds EICAR behind what the cut takes away.
TEST_F(ReadFailureTest, TarReadFailuresAreNeverClean) {
  const std::string readme = TarHeader("readme.txt", 15, '0') + Padded("nothing to see\n");
  const std::string eicar = TarHeader("eicar.com", uint32_t(kEicar.size()), '0') + Padded(kEicar);
  const std::string zeros(kPastTheCache, '\0');
  ExpectNeverClean({
      {"zeros between entries", readme + zeros + eicar + kTarEnd, readme.size() + 512, scan::sev::kArchiveQuery, 0,
       "eicar.com"},
      {"zeros in front", zeros + eicar + kTarEnd, 512, scan::sev::kArchiveQuery, 0, "eicar.com"},
      // Cut once what follows the end was handed over: the search for
      // headers behind it fails.
      {"a block that is no header after the end", readme + kTarEnd + std::string(512, 'j') + zeros + eicar + kTarEnd,
       readme.size() + kTarEnd.size() + 512, scan::sev::kNestedQuery, 1, "(after the archive)/eicar.com"},
  });
}

}  // namespace
}  // namespace bundled
