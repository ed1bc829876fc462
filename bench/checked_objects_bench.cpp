// Checks per second of 1,000 files scanned twice through the engine facade,
// with the checked-objects cache on and off: the second pass over unchanged
// clean files is what the cache saves.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/tests/support/scan_bases.h"
#include "engine/service/engine_manager.h"
#include "engine/service/zum_engine.h"

namespace {

constexpr ZumCheckFlags kFlags = zumcheck::kBase | zumcheck::kArchives | zumcheck::kMailBases | zumcheck::kReportOnly;
constexpr int kFiles = 1000;

void BM_ThousandFilesTwice(benchmark::State& state) {
  const bool cache = state.range(0) != 0;
  char pattern[] = "/tmp/skant_bench_XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string bases = dir + "/bases";
  std::filesystem::create_directory(bases);
  testbase::write_scan_bases(bases);
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(dir + "/part" + std::to_string(i) + ".zip");
    std::ofstream(files.back(), std::ios::binary)
        << std::string("PK\x03\x04", 4) << std::string(16384, static_cast<char>('a' + i % 26)) << i;
  }
  StartEngineManager();
  auto engine = std::make_unique<ZUMEngine>(0, 0, bases);
  if (cache) engine->SetSkanter(dir + "/objects.db", 14, false);
  engine->Init();
  engine->LoadBases();
  ZumCheckResult result;
  for (auto _ : state) {
    for (int pass = 0; pass < 2; ++pass) {
      for (const std::string& file : files) {
        engine->CheckFile(file, result, kFlags, 0);
        if (result.ResultCode != kZumClean) state.SkipWithError("not clean");
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * 2 * kFiles);
  engine.reset();
  StopEngineManager();
  std::filesystem::remove_all(dir);
}
// One iteration: later ones would find every file cached already.
BENCHMARK(BM_ThousandFilesTwice)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
