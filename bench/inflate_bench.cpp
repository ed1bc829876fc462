// The bundled archivers inside the emulator. Inflate (the ZIP archiver
// extracting one deflated entry through the engine) against zlib natively,
// on the same deflate streams; the TAR archiver on a tar and a tar.gz of the
// same content; and a plain file that no archiver takes, which pays every
// format check (the ZIP end-record search among them). Bytes processed are
// the uncompressed bytes. VESTRA_BENCH_BASES names another base set folder
// to compare with.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/engine/zum_av_engine.h"

namespace {

// The daemon's flags of a check with archives, without cure.
constexpr uint32_t kCheckFlags = 0x1C80 | 0x140 | 0x2;
constexpr size_t kSize = 8u << 20;

std::string Text(size_t size) {
  static const char* kWords[] = {"message ", "gateway ", "relay ", "queue ", "delivery ", "the ", "a ", "of ",
                                 "attachment ", "scan\n", "Received: from ", "example.org ", "2026 "};
  std::mt19937 random(17);
  std::string out;
  while (out.size() < size) out += kWords[random() % std::size(kWords)];
  out.resize(size);
  return out;
}

std::string Binary(size_t size) {
  // Half random bytes, half runs: a mixed stream like program files.
  std::mt19937 random(4);
  std::string out;
  while (out.size() < size) {
    if (random() % 2) {
      for (int i = 0; i < 512; ++i) out += char(random());
    } else {
      out.append(256 + random() % 1024, char(random()));
    }
  }
  out.resize(size);
  return out;
}

class Fixture {
 public:
  Fixture() {
    char pattern[] = "/tmp/inflate_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    engine_ = std::make_unique<ZumAvEngine>();
    const char* bases = std::getenv("VESTRA_BENCH_BASES");
    engine_->LoadBases(bases != nullptr ? bases : VESTRA_BUNDLED_BASES, nullptr, nullptr);
  }
  ~Fixture() {
    engine_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Zips the content with the zip program (deflate, level 6) and returns
  // the archive's path; `stream` receives the entry's raw deflate stream.
  std::string Zip(const std::string& name, const std::string& content, std::string* stream) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
    const std::string command = "cd '" + dir_ + "' && " VESTRA_ZIP " -q -6 " + name + ".zip " + name;
    if (std::system(command.c_str()) != 0) throw std::runtime_error(command);
    std::ifstream in(dir_ + "/" + name + ".zip", std::ios::binary);
    const std::string zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u16 = [&](size_t at) { return size_t(uint8_t(zip[at]) | uint8_t(zip[at + 1]) << 8); };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    *stream = zip.substr(30 + u16(26) + u16(28), u32(18));
    return dir_ + "/" + name + ".zip";
  }

  // Archives the content with the tar program, gzipped when asked.
  std::string Tar(const std::string& name, const std::string& content, bool gzip) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
    const std::string archive = name + (gzip ? ".tar.gz" : ".tar");
    const std::string command = "cd '" + dir_ + "' && " VESTRA_TAR " -c" + (gzip ? "z" : "") + "f " + archive + " " + name;
    if (std::system(command.c_str()) != 0) throw std::runtime_error(command);
    return dir_ + "/" + archive;
  }

  std::string Plain(const std::string& name, const std::string& content) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
    return dir_ + "/" + name;
  }

  ZumAvEngine& engine() { return *engine_; }

 private:
  std::string dir_;
  std::unique_ptr<ZumAvEngine> engine_;
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

struct Sample {
  std::string path;
  std::string stream;
  size_t size;
};

Sample Make(const std::string& name, const std::string& content) {
  Sample sample{"", "", content.size()};
  sample.path = Shared().Zip(name, content, &sample.stream);
  return sample;
}

const Sample& TextSample() {
  static const Sample sample = Make("text", Text(kSize));
  return sample;
}

const Sample& BinarySample() {
  static const Sample sample = Make("binary", Binary(kSize));
  return sample;
}

const Sample& TarSample() {
  static const Sample sample{Shared().Tar("tar", Text(kSize), false), "", kSize};
  return sample;
}

const Sample& TarGzSample() {
  static const Sample sample{Shared().Tar("targz", Text(kSize), true), "", kSize};
  return sample;
}

const Sample& PlainSample() {
  static const Sample sample{Shared().Plain("plain", Binary(kSize)), "", kSize};
  return sample;
}

void InEmulator(benchmark::State& state, const Sample& sample) {
  for (auto _ : state) {
    ZumScanResult result;
    const uint32_t status = Shared().engine().ScanFile(sample.path.c_str(), kCheckFlags, &result);
    if (status != 0) state.SkipWithError("the archive did not scan clean");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * sample.size));
}

void Zlib(benchmark::State& state, const Sample& sample) {
  std::vector<uint8_t> out(sample.size);
  for (auto _ : state) {
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(sample.stream.data()));
    z.avail_in = uInt(sample.stream.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    if (inflate(&z, Z_FINISH) != Z_STREAM_END || z.total_out != sample.size) state.SkipWithError("zlib failed");
    inflateEnd(&z);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * sample.size));
}

void BM_InflateText_Emulator(benchmark::State& state) { InEmulator(state, TextSample()); }
void BM_InflateText_Zlib(benchmark::State& state) { Zlib(state, TextSample()); }
void BM_InflateBinary_Emulator(benchmark::State& state) { InEmulator(state, BinarySample()); }
void BM_InflateBinary_Zlib(benchmark::State& state) { Zlib(state, BinarySample()); }

void BM_TarText_Emulator(benchmark::State& state) { InEmulator(state, TarSample()); }
void BM_TarGzText_Emulator(benchmark::State& state) { InEmulator(state, TarGzSample()); }
void BM_PlainBinary_Emulator(benchmark::State& state) { InEmulator(state, PlainSample()); }

BENCHMARK(BM_InflateText_Emulator)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_InflateText_Zlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateBinary_Emulator)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_InflateBinary_Zlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TarText_Emulator)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TarGzText_Emulator)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainBinary_Emulator)->Unit(benchmark::kMillisecond);

}  // namespace
