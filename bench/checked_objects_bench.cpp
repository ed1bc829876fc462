// Checks per second of files scanned twice through the engine facade, with
// the checked-objects cache on and off: the second pass over unchanged clean
// files is what the cache saves, the first pass what it costs (a fingerprint
// and a store per file). Three kinds of files: 1,000 small ones that the
// engine dismisses at once, 1,000 stored ZIP archives whose members the
// engine extracts and scans one by one, 100 files of 1 MiB that the engine
// dismisses after their first bytes, and 100 stored archives of 1 MiB. And
// the fingerprint alone, by file size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/tests/support/scan_bases.h"
#include "engine/service/engine_manager.h"
#include "engine/service/skant/file_fingerprint.h"
#include "engine/service/zum_engine.h"

namespace {

constexpr ZumCheckFlags kFlags = zumcheck::kBase | zumcheck::kArchives | zumcheck::kMailBases | zumcheck::kReportOnly;

enum Kind { kSmall = 0, kArchive = 1, kLarge = 2, kLargeArchive = 3 };

void Put16(std::string& out, uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8 & 0xFF);
}
void Put32(std::string& out, uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

// A stored ZIP archive: local headers and data, central directory, end
// record (CRCs left 0: the test archiver does not check them).
std::string StoredZip(int members, size_t member_size, int seed) {
  std::string zip, central;
  uint32_t entries = 0;
  for (int m = 0; m < members; ++m) {
    const std::string name = "member" + std::to_string(m) + ".txt";
    std::string data;
    while (data.size() < member_size) data += "line " + std::to_string(seed * 131 + m * 7 + data.size()) + " of text\n";
    data.resize(member_size);
    const uint32_t offset = static_cast<uint32_t>(zip.size());
    zip += "PK\x03\x04";
    Put16(zip, 10), Put16(zip, 0), Put16(zip, 0), Put16(zip, 0), Put16(zip, 0);
    Put32(zip, 0), Put32(zip, static_cast<uint32_t>(data.size())), Put32(zip, static_cast<uint32_t>(data.size()));
    Put16(zip, static_cast<uint32_t>(name.size())), Put16(zip, 0);
    zip += name + data;
    central += "PK\x01\x02";
    Put16(central, 20), Put16(central, 10), Put16(central, 0), Put16(central, 0), Put16(central, 0), Put16(central, 0);
    Put32(central, 0), Put32(central, static_cast<uint32_t>(data.size())),
        Put32(central, static_cast<uint32_t>(data.size()));
    Put16(central, static_cast<uint32_t>(name.size())), Put16(central, 0), Put16(central, 0), Put16(central, 0);
    Put16(central, 0), Put32(central, 0), Put32(central, offset);
    central += name;
    ++entries;
  }
  const uint32_t central_offset = static_cast<uint32_t>(zip.size());
  zip += central;
  zip += "PK\x05\x06";
  Put16(zip, 0), Put16(zip, 0), Put16(zip, entries), Put16(zip, entries);
  Put32(zip, static_cast<uint32_t>(central.size())), Put32(zip, central_offset), Put16(zip, 0);
  return zip;
}

std::string Content(Kind kind, int i) {
  switch (kind) {
    case kArchive:
      return StoredZip(20, 4096, i);
    case kLargeArchive:
      return StoredZip(64, 16384, i);
    case kLarge:
      return std::string("PK\x03\x04", 4) + std::string(1 << 20, static_cast<char>('a' + i % 26)) + std::to_string(i);
    case kSmall:
      break;
  }
  return std::string("PK\x03\x04", 4) + std::string(16384, static_cast<char>('a' + i % 26)) + std::to_string(i);
}

void BM_FilesTwice(benchmark::State& state) {
  const bool cache = state.range(0) != 0;
  const Kind kind = static_cast<Kind>(state.range(1));
  const int count = kind == kLarge || kind == kLargeArchive ? 100 : 1000;
  char pattern[] = "/tmp/skant_bench_XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string bases = dir + "/bases";
  std::filesystem::create_directory(bases);
  testbase::write_scan_bases(bases);
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i) {
    files.push_back(dir + "/part" + std::to_string(i) + ".zip");
    std::ofstream(files.back(), std::ios::binary) << Content(kind, i);
  }
  StartEngineManager();
  auto engine = std::make_unique<ZUMEngine>(0, 0, bases);
  if (cache) engine->SetSkanter(dir + "/objects.db", 14, false);
  engine->Init();
  engine->LoadBases();
  ZumCheckResult result;
  double seconds[2] = {0, 0};
  for (auto _ : state) {
    for (int pass = 0; pass < 2; ++pass) {
      const auto start = std::chrono::steady_clock::now();
      for (const std::string& file : files) {
        engine->CheckFile(file, result, kFlags, 0);
        if (result.ResultCode != kZumClean) state.SkipWithError("not clean");
      }
      seconds[pass] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  state.SetItemsProcessed(state.iterations() * 2 * count);
  state.counters["first_pass/s"] = count / seconds[0];
  state.counters["second_pass/s"] = count / seconds[1];
  engine.reset();
  StopEngineManager();
  std::filesystem::remove_all(dir);
}
// Args: cache off/on, kind of file. One iteration: later ones would find
// every file cached already.
BENCHMARK(BM_FilesTwice)
    ->ArgsProduct({{0, 1}, {kSmall, kArchive, kLarge, kLargeArchive}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// What a lookup costs before the database is asked: the key of one file.
void BM_Fingerprint(benchmark::State& state) {
  char pattern[] = "/tmp/skant_bench_XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string path = dir + "/part.zip";
  std::ofstream(path, std::ios::binary) << std::string("PK\x03\x04", 4) << std::string(state.range(0), 'z');
  const int fd = ::open(path.c_str(), O_RDONLY);
  const skant::FingerprintFile file{fd, ::lseek(fd, 0, SEEK_END), path};
  uint8_t key[8];
  for (auto _ : state) {
    if (skant::file_fingerprint(file, key, sizeof key, nullptr, 0, 0) != 0) state.SkipWithError("no key");
  }
  state.SetBytesProcessed(state.iterations() * file.size);
  ::close(fd);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Fingerprint)->Arg(16 << 10)->Arg(1 << 20);

}  // namespace
