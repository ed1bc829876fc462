// Differential test of the bundled set against common tools: mutated
// archives and messages holding EICAR (mutate.py), and the rule that
// whenever unzip, bsdtar (also from a pipe, where it streams a ZIP by its
// local headers), 7-Zip, busybox unzip from a pipe, unar, or Python's
// zipfile, tarfile, gzip or email package still extracts the EICAR
// bytes from one, the engine reports it found (or a modified variant),
// corrupted, protected, not completely checked, holding an entry of a method
// it does not unpack or a piece of a split archive, never clean. Mutants
// that ever broke the rule stay as fixtures under mutants/.
//
// BASES_MUTANTS (default 3000) and BASES_MUTATION_SEED (default 1) choose
// the run; scripts/fuzz runs many more. A mutant that breaks the rule is
// copied to BASES_MUTANT_FINDINGS (default mutant-findings/ in the working
// folder) to become a fixture.
#include <cstdlib>
#include <sstream>

#include "bases/tests/bundled_fixture.h"

namespace bundled {
namespace {

// A modified variant (a warning) or a suspicion is a verdict too: with the
// daemon's flags the first finding ends the scan. An entry of an unknown
// method and a piece of a split archive are reported as such (beside the
// unhandled bit), never clean.
constexpr uint32_t kWarning = 0x0040;
constexpr uint32_t kNotClean = kDetected | kWarning | kSuspicion | kCorrupted | kProtected | kNotChecked | kUnhandled |
                               kUnsupportedMethod | kArchivePiece;

long EnvNumber(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtol(value, nullptr, 10) : fallback;
}

class MutationTest : public BundledBasesTest {
 protected:
  // The verdict on a file: the service's status, a clean one holding a
  // corrupted or protected object reported so.
  uint32_t Check(const std::string& name) {
    uint32_t status = 0;
    Scan(name, &status);
    return Verdict(status);
  }
};

TEST_F(MutationTest, MutantsThatToolsStillOpenAreNeverClean) {
  const long count = EnvNumber("BASES_MUTANTS", 3000);
  const long seed = EnvNumber("BASES_MUTATION_SEED", 1);
  Run(std::string(VESTRA_PYTHON) + " " + BASES_TEST_SCRIPTS + "/mutate.py mutants " + std::to_string(count) + " " +
      std::to_string(seed));
  const char* findings_env = std::getenv("BASES_MUTANT_FINDINGS");
  const std::filesystem::path findings =
      std::filesystem::absolute(findings_env != nullptr ? findings_env : "mutant-findings");
  std::istringstream expect(ReadFile("mutants/expect.txt"));
  std::string line;
  long extractable = 0, found = 0, broken = 0;
  while (std::getline(expect, line)) {
    std::istringstream fields(line);
    long n = 0;
    int tools_extract = 0;
    fields >> n >> tools_extract;
    const uint32_t verdict = Check("mutants/" + std::to_string(n) + ".bin");
    if (tools_extract == 0) continue;
    ++extractable;
    if ((verdict & kDetected) != 0) ++found;
    if ((verdict & kNotClean) != 0) continue;
    ++broken;
    std::filesystem::create_directories(findings);
    const std::string kept = "seed" + std::to_string(seed) + "-" + std::to_string(n) + ".bin";
    std::filesystem::copy_file(Path("mutants/" + std::to_string(n) + ".bin"), findings / kept,
                               std::filesystem::copy_options::overwrite_existing);
    ADD_FAILURE() << "clean although a tool extracts EICAR: " << line << " (kept as " << (findings / kept).string()
                  << ")";
  }
  std::cout << count << " mutants, " << extractable << " still holding EICAR for the tools, " << found
            << " found by the engine, " << broken << " clean\n";
}

// Mutants that broke the rule once: each still holds EICAR for a common tool.
TEST_F(MutationTest, MutantsThatOnceReadCleanAreNot) {
  const std::filesystem::path folder = std::filesystem::path(BASES_TEST_SCRIPTS) / "mutants";
  size_t fixtures = 0;
  for (const auto& file : std::filesystem::directory_iterator(folder)) {
    if (file.path().extension() != ".bin") continue;
    ++fixtures;
    std::filesystem::copy_file(file.path(), Path("sample"), std::filesystem::copy_options::overwrite_existing);
    const uint32_t verdict = Check("sample");
    EXPECT_NE(verdict & kNotClean, 0u) << file.path().filename().string() << ": status " << verdict;
  }
  EXPECT_GT(fixtures, 0u);
}

}  // namespace
}  // namespace bundled
