#include "gateway/analysis/engine_facade_record.h"

#include <fcntl.h>

#include <cstdlib>

#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "engine/service/skant/sha256.h"

namespace {

// The hex SHA-256 of the file and a line end; empty when it cannot be read.
std::string HashLine(const std::string& path) {
  UniqueFd in = UniqueFd::open_read(path.c_str());
  if (!in.ok()) return {};
  skant::Sha256 hash;
  char block[16384];
  for (;;) {
    const ssize_t got = ReadSome(in.get(), block, sizeof block);
    if (got < 0) return {};
    if (got == 0) break;
    hash.Update(block, static_cast<size_t>(got));
  }
  uint8_t digest[32];
  hash.Final(digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string line;
  for (const uint8_t byte : digest) {
    line += kHex[byte >> 4];
    line += kHex[byte & 15];
  }
  return line + "\n";
}

class RecordingEngine : public EngineFacade {
 public:
  RecordingEngine(std::unique_ptr<EngineFacade> engine, const std::string& folder)
      : engine_(std::move(engine)), list_(folder + "/checked") {}

  void SetSkanter(const std::string& database, int trust_days, int flag) override {
    engine_->SetSkanter(database, trust_days, flag);
  }
  void Init() override { engine_->Init(); }
  void LoadBases(const std::string* folder) override { engine_->LoadBases(folder); }
  EngineBasesSet LoadedBases() const override { return engine_->LoadedBases(); }

  void CheckFile(const std::string& path, EngineCheckResult& result, EngineCheckFlags flags,
                 uint32_t timeout_seconds) override {
    const std::string line = HashLine(path);
    if (!line.empty()) {
      // One write of a short line with O_APPEND: lines of checks made at
      // once by several threads do not mix.
      UniqueFd out(open(list_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (out.ok()) WriteAll(out.get(), line);
    }
    engine_->CheckFile(path, result, flags, timeout_seconds);
  }

 private:
  std::unique_ptr<EngineFacade> engine_;
  std::string list_;
};

}  // namespace

std::unique_ptr<EngineFacade> RecordCheckedHashes(std::unique_ptr<EngineFacade> engine, const std::string& folder) {
  return std::make_unique<RecordingEngine>(std::move(engine), folder);
}

std::unique_ptr<EngineFacade> RecordCheckedHashesIfAsked(std::unique_ptr<EngineFacade> engine) {
  const char* folder = std::getenv(kCheckedHashesVariable);
  if (folder == nullptr || *folder == '\0') return engine;
  return RecordCheckedHashes(std::move(engine), folder);
}
