// The bundled set loads, is signed, and finds the EICAR test file.
#include "bases/tests/bundled_fixture.h"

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

}  // namespace
}  // namespace bundled
