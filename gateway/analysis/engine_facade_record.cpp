// RecordingEngine: the engine facade that records the SHA-256 of each file
// it checks, in the folder the environment names.
#include "gateway/analysis/engine_facade_record.h"

#include "common/fd_io.h"
#include "common/file_open.h"
#include "common/unique_fd.h"
#include "engine/service/skant/sha256.h"

namespace {

// The hex SHA-256 of the file and a line end; empty when it cannot be read.
std::string FileHashLine(const std::string& path) {
  const UniqueFd in = OpenGivenFile(path);
  if (!in.ok()) return {};
  skant::Sha256 hash;
  char block[16384];
  // A read may bring less than a full block, so only a count of 0 ends the loop. A negative count
  // drops the hash begun so far: the digest of half a file would match no file at all.
  for (;;) {
    const ssize_t got = ReadSome(in.get(), block, sizeof block);
    if (got < 0) return {};
    if (got == 0) break;
    hash.Update(block, static_cast<size_t>(got));
  }
  return HashLine(hash);
}

// Forwards every call to the engine it owns and adds work to CheckFile alone, so callers cannot
// tell it from the bare engine.
class RecordingEngine : public EngineFacade {
 public:
  RecordingEngine(std::unique_ptr<EngineFacade> engine, const std::string& folder)
      : engine_(std::move(engine)), folder_(folder) {}

  void SetSkanter(const std::string& database, int trust_days, int flag) override {
    engine_->SetSkanter(database, trust_days, flag);
  }
  void Init() override { engine_->Init(); }
  void LoadBases(const std::string* folder) override { engine_->LoadBases(folder); }
  EngineBasesSet LoadedBases() const override { return engine_->LoadedBases(); }

  void CheckFile(const std::string& path, EngineCheckResult& result, EngineCheckFlags flags,
                 uint32_t timeout_seconds) override {
    // Hashed before the engine is called, so the line describes the bytes as handed over and is
    // written even when the check then throws.
    const std::string line = FileHashLine(path);
    if (!line.empty()) AppendHashLine(folder_, line);
    engine_->CheckFile(path, result, flags, timeout_seconds);
  }

 private:
  std::unique_ptr<EngineFacade> engine_;
  std::string folder_;
};

}  // namespace

std::unique_ptr<EngineFacade> RecordCheckedHashes(std::unique_ptr<EngineFacade> engine, const std::string& folder) {
  return std::make_unique<RecordingEngine>(std::move(engine), folder);
}

std::unique_ptr<EngineFacade> RecordCheckedHashesIfAsked(std::unique_ptr<EngineFacade> engine) {
  const std::string folder = CheckedHashesFolder();
  // Without a folder the caller gets its own engine back with no wrapper around it, so ordinary
  // checks do not read each file a second time for the hash.
  if (folder.empty()) return engine;
  return RecordCheckedHashes(std::move(engine), folder);
}
