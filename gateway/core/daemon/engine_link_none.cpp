// The engine of a build without the engine service: the bases folder must
// exist, and every check fails (EngineFailure). A failed check never reads as
// clean: each part is an ERROR that the policy's ActionError decides, and the
// administrator is told as the policy says.
#include <sys/stat.h>

#include "gateway/core/daemon/engine_link.h"

namespace {
constexpr int kNoEngine = 3;

class NoEngineFacade : public EngineFacade {
 public:
  explicit NoEngineFacade(std::string folder) : folder_(std::move(folder)) {}
  void SetSkanter(const std::string&, int, int) override {}
  void Init() override {}
  void LoadBases(const std::string* folder) override {
    struct stat info{};
    const std::string& path = folder ? *folder : folder_;
    if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) throw EngineFailure(kNoEngine, "no bases folder");
  }
  void CheckFile(const std::string&, EngineCheckResult&, EngineCheckFlags, uint32_t) override {
    throw EngineFailure(kNoEngine, "no scanning engine in this build");
  }

 private:
  std::string folder_;
};
}  // namespace

void StartAvEngine() {}
void StopAvEngine() {}

EngineFactory DaemonEngineFactory() {
  return [](const std::string& folder) -> std::unique_ptr<EngineFacade> {
    return std::make_unique<NoEngineFacade>(folder);
  };
}
