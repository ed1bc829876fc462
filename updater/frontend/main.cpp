// orvalle: the updater program.
#include "updater/frontend/orvalle_main.h"
#include "updater/transfer/updater_result.h"

namespace {

// Until the update engine is wired in, every run gives up as an engine
// without facilities does.
class NoEngine : public UpdateEngine {
 public:
  explicit NoEngine(Log* log) : log_(log) {}
  int RunUpdate(bool) override { return kUpdaterFacilityMissing; }
  int RunRollback() override { return kUpdaterFacilityMissing; }
  std::unique_ptr<SignatureVerifier> CreateSignatureVerifier() override {
    return std::make_unique<SignatureVerifier>(log_);
  }

 private:
  Log* log_;
};

}  // namespace

int main(int argc, char** argv) {
  OrvalleSetup setup;
  setup.engine = [](const STRING&, Log* log) { return std::make_unique<NoEngine>(log); };
  return OrvalleMain(argc, argv, setup);
}
