// Clean files of the kinds mail carries, through the engine with the bundled
// bases: every JAR of the system, a sample of its programs and libraries, and
// random binaries. None may read corrupted or as not checked: an extra
// reading of such a file (a TAR header found by chance in its bytes, a ZIP
// signature in a class file) adds objects to check and is no verdict.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bases/tests/bundled_fixture.h"

namespace bundled {
namespace {

// The regular files (no links) under `folder` whose names end in one of
// `suffixes` (any name when empty) and that begin with `magic`, sorted.
std::vector<std::string> FilesUnder(const std::string& folder, const std::vector<std::string>& suffixes,
                                    const std::string& magic) {
  std::vector<std::string> files;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(
           folder, std::filesystem::directory_options::skip_permission_denied, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_symlink() || !it->is_regular_file()) continue;
    const std::string path = it->path().string();
    if (!suffixes.empty() &&
        std::none_of(suffixes.begin(), suffixes.end(), [&path](const std::string& s) { return path.ends_with(s); })) {
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    std::string head(magic.size(), '\0');
    if (in.read(head.data(), std::streamsize(head.size())) && head == magic) files.push_back(path);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Every `step`-th of the files, from the first.
std::vector<std::string> EveryNth(const std::vector<std::string>& files, size_t step) {
  std::vector<std::string> sample;
  for (size_t i = 0; i < files.size(); i += step) sample.push_back(files[i]);
  return sample;
}

class BenignTest : public BundledBasesTest {
 protected:
  // Each file reads clean: no detection, nothing corrupted, protected or
  // left unchecked, in the file or in anything inside it.
  void ExpectClean(const std::vector<std::string>& files) {
    for (const std::string& file : files) {
      engine->done.clear();
      ZumScanResult result;
      const uint32_t status = engine->ScanFile(file.c_str(), kCheckFlags, &result);
      EXPECT_EQ(Verdict(status), 0u) << file;
    }
  }
};

TEST_F(BenignTest, EverySystemJarReadsClean) {
  const std::vector<std::string> jars = FilesUnder("/usr/share/java", {".jar"}, "PK\3\4");
  if (jars.empty()) GTEST_SKIP() << "no JAR in /usr/share/java";
  ExpectClean(jars);
}

TEST_F(BenignTest, ProgramsAndLibrariesReadClean) {
  const std::string elf = "\177ELF";
  std::vector<std::string> files = EveryNth(FilesUnder("/usr/bin", {}, elf), 15);
  const std::vector<std::string> libraries = EveryNth(FilesUnder("/usr/lib/x86_64-linux-gnu", {}, elf), 40);
  files.insert(files.end(), libraries.begin(), libraries.end());
  ASSERT_GT(files.size(), 20u);
  ExpectClean(files);
}

// Random bytes are what compressed and encrypted attachments look like: any
// format's signatures and checksums turn up in them by chance.
TEST_F(BenignTest, RandomBinariesReadClean) {
  std::mt19937 random(20261214);
  std::vector<std::string> files;
  for (int i = 0; i < 40; ++i) {
    std::string bytes(64 * 1024 + random() % (960 * 1024), '\0');
    for (char& c : bytes) c = char(random());
    files.push_back(WriteFile("random" + std::to_string(i) + ".bin", bytes));
  }
  ExpectClean(files);
}

}  // namespace
}  // namespace bundled
