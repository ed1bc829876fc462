// libFuzzer target of the bundled modules: every input is scanned as a file
// with the bundled set (TAR, GZIP, ZIP and mail formats, at any nesting). The
// modules run in the emulator, so coverage guides only through the engine;
// seed it with archives and messages.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/core/engine/zum_av_engine.h"

namespace {

constexpr uint32_t kCheckFlags = 0x1C80 | 0x140 | 0x200 | 0x2;

struct Setup {
  Setup() {
    char pattern[] = "/tmp/bundled_fuzz_XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    dir = pattern;
    engine = std::make_unique<ZumAvEngine>();
    engine->LoadBases(VESTRA_BUNDLED_BASES, nullptr, nullptr);
  }
  ~Setup() { std::filesystem::remove_all(dir); }
  std::string dir;
  std::unique_ptr<ZumAvEngine> engine;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  const std::string path = setup.dir + "/input";
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  ZumScanResult result;
  setup.engine->ScanFile(path.c_str(), kCheckFlags, &result);
  return 0;
}
