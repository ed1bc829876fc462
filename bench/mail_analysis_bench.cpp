// Analysed messages per second: whole envelopes from a queue folder through
// the message analyzer, for a mix of clean and infected messages of 10 KB to
// 1 MB. The engine is the tests' scripted one, so the figures are the
// analyzer's own cost (parse, decode, copies, queueing), not the engine's.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gateway/analysis/mail_analizer.h"
#include "gateway/mime/mime_codecs.h"
#include "gateway/queue/queue.h"
#include "gateway/analysis/tests/analysis_test_support.h"
#include "gateway/analysis/engine_proxy_facade.h"
#include "tests/analysis/analysed.h"

namespace {

std::string Base64(const std::string& text) {
  std::istringstream in(text);
  std::ostringstream out;
  EncodeBase64(in, out, nullptr);
  return out.str();
}

// A text part and a base64 attachment, about `size` bytes in all.
std::string Message(size_t size, bool infected) {
  std::string body(size * 3 / 4 / 2, 'a');
  for (size_t i = 80; i < body.size(); i += 81) body[i] = '\n';
  std::string attachment(size * 3 / 4 / 2, 'b');
  if (infected) attachment.replace(attachment.size() / 2, kEicar.size(), kEicar);
  return "From: a@x.test\r\nTo: b@y.test\r\nSubject: bench\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\n" +
         body +
         "\r\n--b1\r\nContent-Type: application/octet-stream; name=\"f.bin\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         Base64(attachment) + "--b1--\r\n";
}

class Bench {
 public:
  Bench() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/analysis_bench.XXXXXX";
    folder_ = mkdtemp(pattern.data());
    mkdir((folder_ + "/queue").c_str(), 0700);
    queue_.Open(folder_ + "/queue");
    CPolicyGroup group;
    group.Check = true;
    group.Name = "policy";
    group.ActionInfected = ACTION_REMOVE;
    analyzer_.Init(folder_, {group}, &queue_, &proxy_, false, "");
  }
  ~Bench() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Receives and analyses one message; the results leave the queue again.
  // Only the analysis is timed (with the queueing of its results).
  void Run(benchmark::State& state, const std::string& text) {
    state.PauseTiming();
    auto envelope = queue_.CreateEnvelope();
    envelope->SetSender("a@x.test");
    envelope->AddRecipient("b@y.test", NotifySet(), std::string());
    std::string path, name;
    const int fd = queue_.CreateDataFile(path, name);
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) abort();
    close(fd);
    envelope->SetDataFile(name);
    envelope->SetSize(static_cast<uint32_t>(text.size()));
    if (!queue_.Store(*envelope, esToCheck) || !queue_.Claim(*envelope, esChecking)) abort();
    state.ResumeTiming();
    if (Analysed(queue_, analyzer_, *envelope) != AnalysisOutcome::kDone) abort();
    state.PauseTiming();
    std::vector<CEnvelope> left;
    queue_.Scan(esReadyToSplit, 0, left);
    for (auto& e : left) {
      if (!queue_.Finish(e)) abort();
    }
    TakeLogLines();
    TakeStats();
    state.ResumeTiming();
  }

 private:
  std::string folder_;
  CQueue queue_;
  ScriptedManager manager_;
  CZUMEProxy proxy_{&manager_, CheckOptions{}, 10};
  CMailAnalizer analyzer_;
};

// Arguments: size in KB, infected share in percent.
void BM_AnalyseMessages(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) * 1024;
  const int infected_share = static_cast<int>(state.range(1));
  const std::string clean = Message(size, false);
  const std::string infected = Message(size, true);
  Bench bench;
  int64_t count = 0;
  for (auto _ : state) {
    bench.Run(state, count % 100 < infected_share ? infected : clean);
    ++count;
  }
  state.SetItemsProcessed(count);
  state.SetBytesProcessed(count * static_cast<int64_t>(size));
}
BENCHMARK(BM_AnalyseMessages)
    ->Args({10, 0})
    ->Args({10, 50})
    ->Args({100, 0})
    ->Args({100, 50})
    ->Args({1024, 0})
    ->Args({1024, 50})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The messages of a folder (VESTRA_BENCH_MAIL_FOLDER, every file in it),
// each analysed in turn: real mail is not the filler above, and lines and
// parts of every kind cost otherwise. Skipped where the variable is unset.
void BM_AnalyseFolder(benchmark::State& state) {
  const char* folder = std::getenv("VESTRA_BENCH_MAIL_FOLDER");
  if (folder == nullptr) {
    state.SkipWithError("VESTRA_BENCH_MAIL_FOLDER is not set");
    return;
  }
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file()) paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> messages;
  int64_t bytes = 0;
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    messages.push_back(text.str());
    bytes += static_cast<int64_t>(messages.back().size());
  }
  if (messages.empty()) {
    state.SkipWithError("no messages in VESTRA_BENCH_MAIL_FOLDER");
    return;
  }
  Bench bench;
  int64_t rounds = 0;
  for (auto _ : state) {
    for (const std::string& message : messages) bench.Run(state, message);
    ++rounds;
  }
  state.SetItemsProcessed(rounds * static_cast<int64_t>(messages.size()));
  state.SetBytesProcessed(rounds * bytes);
}
BENCHMARK(BM_AnalyseFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
