// The bundled archivers inside the emulator. Inflate (the ZIP archiver
// extracting one deflated entry through the engine) against zlib natively,
// on the same deflate streams; the TAR archiver on a tar and a tar.gz of the
// same content; and a plain file that no archiver takes, which pays every
// format check (the ZIP end-record search among them). Bytes processed are
// the uncompressed bytes. The mail-format module on a 1 MB text/plain
// message and on one with a 5 MB attachment in base64 (bytes processed:
// the message's). VESTRA_BENCH_BASES names another base set folder to
// compare with.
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

#include "bases/tests/mime_base64.h"
#include "engine/core/engine/zum_av_engine.h"
#include "engine/service/zum_check_flags.h"

namespace {

// The daemon's flags of a check with archives, without cure; messages are
// checked with the mail bases too.
constexpr uint32_t kCheckFlags = zumcheck::kBase | zumcheck::kArchives | zumcheck::kReportOnly;
constexpr uint32_t kMailFlags = kCheckFlags | zumcheck::kMailBases;
constexpr size_t kSize = 8u << 20;

std::string Text(size_t size) {
  static const char* kWords[] = {"message ", "gateway ",    "relay ", "queue ",          "delivery ",    "the ", "a ",
                                 "of ",      "attachment ", "scan\n", "Received: from ", "example.org ", "2026 "};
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
    const std::string command =
        "cd '" + dir_ + "' && " VESTRA_TAR " -c" + (gzip ? "z" : "") + "f " + archive + " " + name;
    if (std::system(command.c_str()) != 0) throw std::runtime_error(command);
    return dir_ + "/" + archive;
  }

  std::string Write(const std::string& name, const std::string& content) {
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
  std::string path;   // the ZIP
  std::string plain;  // its content as a file of its own
  std::string stream;
  size_t size;
};

Sample Make(const std::string& name, const std::string& content) {
  Sample sample{"", "", "", content.size()};
  sample.path = Shared().Zip(name, content, &sample.stream);
  sample.plain = sample.path.substr(0, sample.path.size() - 4);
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
  static const Sample sample{Shared().Tar("tar", Text(kSize), false), "", "", kSize};
  return sample;
}

const Sample& TarGzSample() {
  static const Sample sample{Shared().Tar("targz", Text(kSize), true), "", "", kSize};
  return sample;
}

// Lines of mail text up to 72 characters: words with "b", "-" and "=",
// which the module looks for at line starts (uuencoded blocks, delimiters).
std::string Prose(size_t size) {
  static const char* kWords[] = {"be",     "by",       "but",   "about", "before", "number", "the", "a",    "of",
                                 "report", "delivery", "begin", "-",     "--",     "queue",  "x=1", "best", "regards"};
  std::mt19937 random(23);
  std::string out, line;
  while (out.size() < size) {
    const std::string word = kWords[random() % std::size(kWords)];
    if (line.size() + word.size() + 1 > 72) {
      out += line + "\r\n";
      line.clear();
    }
    line += line.empty() ? word : " " + word;
  }
  out.resize(size);
  return out;
}

const std::string kMailHeaders = "From: a@example.org\r\nTo: b@example.com\r\nSubject: bench\r\nMIME-Version: 1.0\r\n";

const Sample& MailTextSample() {
  static const std::string message =
      kMailHeaders + "Content-Type: text/plain; charset=us-ascii\r\n\r\n" + Prose(1u << 20);
  static const Sample sample{Shared().Write("text.eml", message), "", "", message.size()};
  return sample;
}

const Sample& MailAttachmentSample() {
  static const std::string message = kMailHeaders +
                                     "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
                                     "Content-Type: text/plain\r\n\r\nSee the attachment.\r\n--b\r\n"
                                     "Content-Type: application/octet-stream; name=\"a.bin\"\r\n"
                                     "Content-Transfer-Encoding: base64\r\n\r\n" +
                                     bundled::MimeBase64(Binary(5u << 20)) + "--b--\r\n";
  static const Sample sample{Shared().Write("attachment.eml", message), "", "", message.size()};
  return sample;
}

void Scan(benchmark::State& state, const std::string& path, size_t size, uint32_t flags = kCheckFlags) {
  for (auto _ : state) {
    ZumScanResult result;
    const uint32_t status = Shared().engine().ScanFile(path.c_str(), flags, &result);
    if (status != 0) state.SkipWithError("the file did not scan clean");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * size));
}

void InEmulator(benchmark::State& state, const Sample& sample) { Scan(state, sample.path, sample.size); }
// The scan of the content alone: what a ZIP's scan costs beyond it is the
// extraction.
void PlainInEmulator(benchmark::State& state, const Sample& sample) { Scan(state, sample.plain, sample.size); }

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

void BM_PlainText_Emulator(benchmark::State& state) { PlainInEmulator(state, TextSample()); }
void BM_PlainBinary_Emulator(benchmark::State& state) { PlainInEmulator(state, BinarySample()); }
void BM_MailText_Emulator(benchmark::State& state) {
  Scan(state, MailTextSample().path, MailTextSample().size, kMailFlags);
}
void BM_MailAttachment_Emulator(benchmark::State& state) {
  Scan(state, MailAttachmentSample().path, MailAttachmentSample().size, kMailFlags);
}
void BM_TarText_Emulator(benchmark::State& state) { InEmulator(state, TarSample()); }
void BM_TarGzText_Emulator(benchmark::State& state) { InEmulator(state, TarGzSample()); }

BENCHMARK(BM_InflateText_Emulator)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_InflateText_Zlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateBinary_Emulator)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_InflateBinary_Zlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainText_Emulator)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainBinary_Emulator)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MailText_Emulator)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MailAttachment_Emulator)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TarText_Emulator)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TarGzText_Emulator)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
