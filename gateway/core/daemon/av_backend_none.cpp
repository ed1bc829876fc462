// The anti-virus side of a build without the scanning engine: the bases
// folder must exist, and every envelope handed to a check fails, so mail
// waits in the queue unchecked until the engine is there or checking is
// switched off (".c_avir_off").
#include <sys/stat.h>

#include <stdexcept>

#include "gateway/core/daemon/av_backend.h"

namespace {
class NoEngineChecker : public AvEnvelopeChecker {
 public:
  void Reset() override {}
  void GroupRecipients(const std::string&, const std::vector<std::string>&, std::vector<std::string>&, bool&,
                       const std::string&) override {
    throw std::runtime_error("no scanning engine in this build");
  }
  void ProcessGroups(const std::string&, const std::vector<std::string>&, CEnvelope&) override {
    throw std::runtime_error("no scanning engine in this build");
  }
  void WriteStatistics(const CEnvelope&) override {}
};

class NoEngineBackend : public AvBackend {
 public:
  bool Init(const std::string& bases_folder, const std::string&) override { return IsFolder(bases_folder); }
  bool ReloadBases(const std::string& bases_folder, const std::string&) override { return IsFolder(bases_folder); }
  std::unique_ptr<AvEnvelopeChecker> MakeChecker(const CAvSettings&) override {
    return std::make_unique<NoEngineChecker>();
  }

 private:
  static bool IsFolder(const std::string& path) {
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  }
};
}  // namespace

std::unique_ptr<AvBackend> MakeAvBackend() { return std::make_unique<NoEngineBackend>(); }

void StartAvEngine() {}
void StopAvEngine() {}
