// Scans every file under the given paths with the engine, in this one
// process and in name order, and prints one summary line:
//   files=N bytes=N seconds=S cpu=S detected=N incomplete=N objects=N
// (seconds of the clock and of CPU, loading the bases included; detected:
// files with a detection, incomplete: files not completely checked;
// objects: the objects the engine checked inside the files). -v also prints the path of each file with a
// detection, and of each one not completely checked. -r prints, for each
// file with no plain verdict, what the engine service makes of it and the
// first object inside it that says so ("corrupted PATH<tab>OBJECT"; kinds:
// corrupted, protected, incomplete, unsupported, piece, other); -o prints
// every object checked, its status and name. A PATH of
// "@LIST" names a file that lists the files to scan, one a line.
//   engine_scan [-v|-r|-o] BASES_FOLDER PATH...
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/engine/zum_av_engine.h"
#include "engine/service/zum_check_flags.h"

namespace {

// The gateway's check with mail bases and archives, reporting only.
constexpr uint32_t kFlags = zumcheck::kBase | zumcheck::kMailBases | zumcheck::kArchives | zumcheck::kReportOnly;

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

std::vector<std::filesystem::path> files_under(const std::vector<std::string>& roots) {
  std::vector<std::filesystem::path> files;
  for (const std::string& root : roots) {
    if (root.starts_with("@")) {
      std::ifstream list(root.substr(1));
      for (std::string line; std::getline(list, line);) {
        if (!line.empty()) files.emplace_back(line);
      }
      continue;
    }
    if (std::filesystem::is_regular_file(root)) {
      files.emplace_back(root);
      continue;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The engine keeping the objects inside the file scanned last that gave a
// status of their own, as the engine service hears of them.
class ReportingEngine : public ZumAvEngine {
 public:
  int OnObjectDone(const char* name, uint32_t status, uint32_t) override {
    ++checked;
    if (list) std::printf("object %08x %s\n", status, name);
    if (status != 0) objects.emplace_back(name, status);
    return 0;
  }
  std::vector<std::pair<std::string, uint32_t>> objects;
  uint64_t checked = 0;
  bool list = false;
};

// What a file with no plain verdict reads as, and the first object inside
// it that says so; empty for a clean or detected file. A clean file that
// holds a corrupted or protected object reads as that object.
std::pair<const char*, std::string> report(uint32_t status,
                                           const std::vector<std::pair<std::string, uint32_t>>& objects) {
  static constexpr std::pair<uint32_t, const char*> kKinds[] = {
      {zumstatus::kCorrupted, "corrupted"},           {zumstatus::kError, "incomplete"},
      {zumstatus::kUnsupportedMethod, "unsupported"}, {zumstatus::kArchivePiece, "piece"},
      {zumstatus::kProtected, "protected"},
  };
  if ((status & zumstatus::kDetected) != 0) return {nullptr, {}};
  uint32_t all = status;
  for (const auto& [name, object_status] : objects) all |= object_status;
  for (const auto& [bit, kind] : kKinds) {
    if ((all & bit) == 0) continue;
    for (const auto& [name, object_status] : objects) {
      if ((object_status & bit) != 0) return {kind, name};
    }
    return {kind, {}};
  }
  return {status != 0 ? "other" : nullptr, {}};
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + 1e-6 * double(t.tv_usec); };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  const bool verbose = argc > 1 && std::strcmp(argv[1], "-v") == 0;
  const bool reports = argc > 1 && std::strcmp(argv[1], "-r") == 0;
  const bool objects = argc > 1 && std::strcmp(argv[1], "-o") == 0;
  if (verbose || reports || objects) ++first;
  if (argc - first < 2) {
    std::fprintf(stderr, "usage: engine_scan [-v|-r|-o] BASES_FOLDER PATH...\n");
    return 2;
  }
  const std::vector<std::filesystem::path> files = files_under({argv + first + 1, argv + argc});
  try {
    ReportingEngine engine;
    engine.list = objects;
    const double start = now();
    const double cpu_start = cpu_seconds();
    engine.LoadBases(argv[first], nullptr, nullptr);
    uint64_t bytes = 0;
    unsigned detected = 0;
    unsigned incomplete = 0;
    for (const auto& file : files) {
      std::error_code error;
      const uintmax_t size = std::filesystem::file_size(file, error);
      if (!error) bytes += size;
      ZumScanResult result;
      engine.objects.clear();
      const uint32_t status = engine.ScanFile(file.c_str(), kFlags, &result);
      if ((status & zumstatus::kDetected) != 0) {
        ++detected;
        if (verbose) std::printf("%s\n", file.c_str());
      }
      if ((status & zumstatus::kError) != 0) {
        ++incomplete;
        if (verbose) std::printf("incomplete %s\n", file.c_str());
      }
      if (reports) {
        const auto [kind, object] = report(status, engine.objects);
        if (kind != nullptr) std::printf("%s %s\t%s\n", kind, file.c_str(), object.c_str());
        std::fflush(stdout);
      }
    }
    std::printf("files=%zu bytes=%llu seconds=%.3f cpu=%.3f detected=%u incomplete=%u objects=%llu\n", files.size(),
                static_cast<unsigned long long>(bytes), now() - start, cpu_seconds() - cpu_start, detected, incomplete,
                static_cast<unsigned long long>(engine.checked));
  } catch (const ZumAVerror& error) {
    std::fprintf(stderr, "engine_scan: %s\n", error.text());
    return 1;
  }
  return 0;
}
