// The bundled set loads, is signed, and finds the EICAR test file; a file
// its archivers could not take apart is never clean.
#include "bases/tests/bundled_fixture.h"
#include "bases/tests/mime_base64.h"
#include "engine/core/engine/core_api.h"
#include "engine/core/runtime/core.h"

namespace bundled {
namespace {

TEST_F(BundledBasesTest, LoadsSignedWithTheEicarRecordAndTheArchivers) {
  const ZumBasesInfo& info = engine->GetBasesInfo();
  EXPECT_EQ(engine->state(), ZumAvEngine::kLoaded);
  EXPECT_EQ(info.names_count, 5u);  // EICAR, TAR, GZIP, ZIP, Mail.MIME
  EXPECT_EQ(info.year, 2026);
}

TEST_F(BundledBasesTest, FindsEicarWithTheTrailingBytesItsDefinitionAllows) {
  const struct {
    const char* label;
    std::string content;
    uint32_t status;
  } cases[] = {
      {"plain", kEicar, kDetected},
      {"CR LF", kEicar + "\r\n", kDetected},
      {"blanks up to 128 bytes", kEicar + std::string(128 - kEicar.size(), ' '), kDetected},
      {"tabs and line ends", kEicar + " \t\r\n\t \n", kDetected},
      {"not at the start", "x" + kEicar, 0},
      {"clean text", "nothing to see here\n", 0},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    WriteFile("sample", c.content);
    uint32_t status = 0;
    const ZumScanResult result = Scan("sample", &status);
    EXPECT_EQ(status, c.status) << c.label;
    EXPECT_EQ(result.detected,
              c.status == kDetected ? std::vector<std::string>{kEicarName} : std::vector<std::string>{})
        << c.label;
  }
}

// An archiver keeps what its format check found in a saved state for the
// calls that take the file apart. Where the scan has no room left for saved
// states, a file of an archive format is not completely checked, never
// clean; a file of none, or one found infected, reads as it does with room.
TEST_F(BundledBasesTest, AFormatCheckThatCannotSaveItsStateLeavesTheFileNotChecked) {
  WriteFile("eicar.com", kEicar);
  WriteFile("readme.txt", "nothing to see here\n");
  WriteFile("message",
            "From: a@example.org\r\nSubject: test\r\nMIME-Version: 1.0\r\n"
            "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                MimeBase64(kEicar));
  Run(kMakeArchives + "zip e.zip eicar.com=eicar.com");
  Run(kMakeArchives + "tar e.tar ustar eicar.com=eicar.com");
  Run(VESTRA_GZIP " -c eicar.com > eicar.com.gz");
  const struct {
    const char* name;
    uint32_t with_room;
    uint32_t without_room;
  } cases[] = {
      {"e.zip", kDetected, kNotChecked},
      {"e.tar", kDetected, kNotChecked},
      {"eicar.com.gz", kDetected, kNotChecked},
      {"message", kDetected, kNotChecked},
      {"readme.txt", 0, 0},
      {"eicar.com", kDetected, kDetected},
  };
  for (const auto& c : cases) {
    for (const bool room : {true, false}) {
      // The room is per scan: it is whole again once the scan ends.
      if (!room) core_current()->work->saved_bytes = uint64_t(16) << 20;
      uint32_t status = 1;
      Scan(c.name, &status);
      EXPECT_EQ(Verdict(status), room ? c.with_room : c.without_room) << c.name << (room ? "" : ", no room");
    }
  }
}

}  // namespace
}  // namespace bundled
