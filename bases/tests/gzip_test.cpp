// GZIP files through the bundled archiver: names, members, nesting and damage.
#include "bases/tests/bundled_fixture.h"

namespace bundled {
namespace {

TEST_F(BundledBasesTest, GzipMembersAreTakenApart) {
  WriteFile("eicar.com", kEicar);
  Run(VESTRA_GZIP " -c eicar.com > named.gz");
  Run(VESTRA_GZIP " -n -c eicar.com > unnamed.gz");  // no file name in the header
  Run(VESTRA_ZIP " -q -9 inner.zip eicar.com && " VESTRA_GZIP " -9 -c inner.zip > inner.zip.gz");
  WriteFile("clean.txt", "clean\n");
  Run(VESTRA_GZIP " -c clean.txt > two.gz && " VESTRA_GZIP " -c eicar.com >> two.gz");  // EICAR in the second member
  const struct {
    const char* file;
    std::string entry;
  } cases[] = {
      {"named.gz", "eicar.com"},
      {"unnamed.gz", "unnamed"},
      {"inner.zip.gz", "inner.zip/eicar.com"},
      {"two.gz", "eicar.com"},
  };
  for (const auto& c : cases) ExpectEicarIn(c.file, c.entry, c.file);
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
  };
  for (const auto& c : cases) {
    WriteFile("sample.gz", c.content);
    uint32_t status = 1;
    Scan("sample.gz", &status);
    EXPECT_EQ(status, c.status) << c.label;
  }
}

}  // namespace
}  // namespace bundled
