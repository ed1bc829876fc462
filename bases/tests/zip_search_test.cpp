// Local entries in files that are no ZIP, through the bundled archiver: 7-Zip
// reads them behind junk, text, a document or a program's end, and the
// archiver must check what 7-Zip extracts without taking programs and
// documents that merely hold the signature for archives.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bases/tests/bundled_fixture.h"
#include "bases/tests/zip_records.h"

namespace bundled {
namespace {

const std::string kJunk(100, 'j');
const std::string kReadme = "nothing to see\n";
constexpr uint32_t kUnsupported = kUnhandled | kUnsupportedMethod;
constexpr uint32_t kBzip2 = 12;
constexpr uint32_t kUnknownMethod = 0x1234;
constexpr uint32_t kProgramEnd = 4096;

// A 64-bit ELF program of `end` bytes: its header, then code, then its
// one-entry section table ending it.
std::string Elf(uint32_t end) {
  std::string h = std::string("\177ELF\2\1\1", 7) + std::string(9, '\0');
  h += Le16(2) + Le16(62) + Le32(1) + Le32(0) + Le32(0) + Le32(0) + Le32(0);  // type, machine, version, entry
  h += Le32(end - 64) + Le32(0) + Le32(0) + Le16(64) + Le16(56) + Le16(0);    // e_shoff, flags, sizes, no segments
  h += Le16(64) + Le16(1) + Le16(0);                                          // one section
  return h + std::string(end - 128, '\x90') + std::string(64, '\0');
}

// A PE program of `end` bytes: MZ and PE headers, a PE32 optional header
// of 16 directories, one section from 512 to the end.
std::string Pe(uint32_t end) {
  std::string mz = "MZ" + std::string(58, '\0') + Le32(64);
  std::string optional = Le16(0x10b) + std::string(14, '\0') + Le32(0x1000) + std::string(8, '\0') + Le32(0x400000) +
                         Le32(0x1000) + Le32(0x200) + Le16(4) + std::string(6, '\0') + Le16(4) + std::string(6, '\0') +
                         Le32(0x2000) + Le32(0x200) + Le32(0) + Le16(3) + std::string(22, '\0') + Le32(16);
  optional.resize(224, '\0');
  const std::string section = ".text" + std::string(3, '\0') + Le32(end - 512) + Le32(0x1000) + Le32(end - 512) +
                              Le32(512) + std::string(12, '\0') + Le32(0x60000020);
  std::string pe = mz + "PE" + std::string(2, '\0') + Le16(0x14c) + Le16(1) + Le32(0) + Le32(0) + Le32(0) +
                   Le16(uint32_t(optional.size())) + Le16(0x102) + optional + section;
  pe.resize(512, '\0');
  return pe + std::string(end - 512, '\x90');
}

// A local entry encrypted as the traditional PKWARE cipher writes it: a
// 12-byte header in front of the ciphertext (here `plain` itself, which
// sums otherwise), and the CRC-32 of the plain data.
std::string Encrypted(const std::string& name, const std::string& plain) {
  return LocalHeader(kEncrypted, kStored, Crc32(plain), uint32_t(plain.size() + 12), uint32_t(plain.size()), name) +
         std::string(12, 'x') + plain;
}

// The file with `inside` written over its bytes from `at`.
std::string Over(std::string file, size_t at, const std::string& inside) {
  return file.replace(at, inside.size(), inside);
}

struct Case {
  const char* label;
  std::string content;
  uint32_t status;  // the verdict
};

class ZipSearchTest : public BundledBasesTest {
 protected:
  void ExpectVerdicts(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      WriteFile("sample", c.content);
      uint32_t status = 1;
      Scan("sample", &status);
      EXPECT_EQ(Verdict(status), c.status) << c.label;
    }
  }
};

// 7-Zip extracts a local entry from a file that holds no ZIP, behind
// whatever stands in front of it: the entry is checked as 7-Zip reads it,
// and what cannot be checked is reported, never clean.
TEST_F(ZipSearchTest, LocalEntriesInFilesThatAreNoZipAreChecked) {
  const std::string eicar = LocalEntry("eicar.com", kEicar);
  const std::string readme = LocalEntry("readme.txt", kReadme);
  const std::string encrypted = Encrypted("eicar.com", kEicar);
  const std::string bzip2 = LocalEntry("eicar.com", "BZh91AY&SY" + kEicar, kBzip2);
  const std::string pdf = "%PDF-1.4\n1 0 obj << /Length 44 >> stream\n" + std::string(44, 'q') + "\nendstream\n";
  ExpectVerdicts({
      {"behind junk", kJunk + eicar, kDetected},
      {"behind text", "Dear reader,\nsee below.\n" + eicar + "\nRegards\n", kDetected},
      {"in a PDF", pdf + eicar + "%%EOF\n", kDetected},
      {"behind an executable stub and junk", "MZ" + Le16(0) + Le16(1) + std::string(506, '\0') + kJunk + eicar,
       kDetected},
      {"behind a program's end", Elf(kProgramEnd) + eicar, kDetected},
      {"inside a program", Over(Elf(kProgramEnd), 1000, eicar), kDetected},
      {"deflated", kJunk + LocalEntry("eicar.com", kEicar, kDeflated), kDetected},
      {"stored, its sizes in a data descriptor", kJunk + LocalEntry("eicar.com", kEicar, kStored, kDescriptor),
       kDetected},
      {"deflated, its sizes in a data descriptor", kJunk + LocalEntry("eicar.com", kEicar, kDeflated, kDescriptor),
       kDetected},
      {"the second of two entries", kJunk + readme + eicar, kDetected},
      {"behind an entry and junk", kJunk + readme + kJunk + eicar, kDetected},
      {"behind a deflated entry of unknown size",
       kJunk + LocalEntry("readme.txt", kReadme, kDeflated, kDescriptor) + eicar, kDetected},
      {"its name holding a NUL", kJunk + LocalEntry(std::string("ei\0car.com", 10), kEicar), kDetected},
      // Sizes as 7-Zip takes them: the smaller of a stored entry's, at most
      // its size of a deflated one's.
      {"stored, its size cutting it", kJunk + LocalHeader(0, kStored, Crc32(kEicar), 68, 10, "eicar.com") + kEicar, 0},
      {"deflated, its size cutting it",
       kJunk + LocalHeader(0, kDeflated, Crc32(kEicar), 73, 10, "eicar.com") + StoredBlockStream(kEicar), 0},
      {"encrypted", kJunk + encrypted, kProtected},
      {"encrypted, behind a program's end", Pe(kProgramEnd) + encrypted, kProtected},
      {"encrypted, following an entry, its name holding a NUL",
       kJunk + readme + Encrypted(std::string("e\0x", 3), kEicar), kProtected},
      {"bzip2", kJunk + bzip2, kUnsupported},
      {"bzip2 inside a program, as an archiver writes it", Over(Pe(kProgramEnd), 1000, bzip2), kUnsupported},
      // What 7-Zip does not read as an entry is passed by.
      {"encrypted, its name holding a NUL", kJunk + Encrypted(std::string("e\0x", 3), kEicar), 0},
      {"of a method 7-Zip does not know", kJunk + LocalEntry("eicar.com", kEicar, kUnknownMethod), 0},
      {"its name running past the end of the file", kJunk + LocalHeader(0, kStored, 0, 0, "eicar.com").substr(0, 34),
       0},
  });
}

// What only the search finds is checked for what it holds, but that it is
// damaged itself is no verdict; the same entry described by a directory is.
TEST_F(ZipSearchTest, ADamagedArchiveFoundOnlyBySearchingIsNoVerdict) {
  const std::string cut = LocalEntry("readme.txt", kReadme);  // no directory: a cut archive
  ExpectVerdicts({
      {"found by searching", kJunk + LocalEntry("cut.zip", cut), 0},
      {"described by a directory", Zip({{"cut.zip", cut}}), kCorrupted},
  });
}

// In a program the signature stands in code and data by chance: headers
// there that no archiver wrote (and that 7-Zip, which opens the program as
// a program, does not read) are no entries. Behind the program's end they
// are.
TEST_F(ZipSearchTest, HeadersInsideAProgramThatNoArchiverWroteArePassedBy) {
  // As the four bytes stand in a program's data: a version of 0xa075, no
  // name, sizes far beyond the file, the encryption flag.
  const std::string by_chance = LocalHeader(0x2b9, kStored, 0, 0x66189f49, 0x841f8a2e, "").replace(4, 2, Le16(0xa075));
  ExpectVerdicts({
      {"inside an ELF program", Over(Elf(kProgramEnd), 1000, by_chance), 0},
      {"inside a PE program", Over(Pe(kProgramEnd), 1000, by_chance), 0},
      {"behind an ELF program", Elf(kProgramEnd) + by_chance + kJunk, kProtected},
      {"in a program whose section table runs past its end", Over(Elf(kProgramEnd), 1000, by_chance).substr(0, 4000),
       kProtected},
  });
}

// Local entries in front of an archive whose offsets do not count the bytes
// before it: 7-Zip finds them by searching, unzip never sees them.
TEST_F(ZipSearchTest, LocalEntriesInFrontOfAnArchiveThatDoesNotCountThemAreChecked) {
  WriteFile("readme.txt", kReadme);
  Run(kMakeArchives + "zip r.zip --stored readme.txt=readme.txt");
  const std::string zip = ReadFile("r.zip");
  const std::string eicar = LocalEntry("eicar.com", kEicar);
  ExpectVerdicts({
      {"behind junk", kJunk + eicar + kJunk + zip, kDetected},
      {"encrypted", kJunk + Encrypted("e.com", kEicar) + zip, kProtected},
      {"none", kJunk + zip, 0},
  });
}

// A TAR and a GZIP are read by their archivers, which hand the file inside
// over: the entry is found there.
TEST_F(ZipSearchTest, LocalEntriesInAFileInsideATarOrAGzipAreChecked) {
  WriteFile("sample", kJunk + LocalEntry("eicar.com", kEicar));
  Run(kMakeArchives + "tar s.tar gnu sample=sample");
  Run(VESTRA_GZIP " -c sample > sample.gz");
  for (const char* holder : {"s.tar", "sample.gz"}) {
    uint32_t status = 0;
    Scan(holder, &status);
    EXPECT_EQ(status, kDetected) << holder;
  }
}

// Programs that hold the signature in their code or data, and files that
// hold local entries as data, read as before.
TEST_F(ZipSearchTest, ProgramsThatHoldTheSignatureReadClean) {
  const std::vector<std::string> programs = {
      "/usr/bin/gzip",      "/usr/bin/zip",         "/usr/bin/unzip", "/usr/bin/zipnote", "/usr/bin/busybox",
      "/usr/lib/p7zip/7za", "/usr/lib/p7zip/7z.so", "/usr/bin/gpg",   "/usr/bin/sqlite3", "/usr/bin/python3"};
  int scanned = 0;
  for (const std::string& program : programs) {
    if (!std::filesystem::is_regular_file(program)) continue;
    ++scanned;
    uint32_t status = 1;
    ZumScanResult result;
    engine->done.clear();
    status = engine->ScanFile(program.c_str(), kCheckFlags, &result);
    EXPECT_EQ(Verdict(status), 0u) << program;
  }
  EXPECT_GT(scanned, 0) << "none of the programs is installed";
}

}  // namespace
}  // namespace bundled
