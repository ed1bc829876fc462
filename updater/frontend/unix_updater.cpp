// Unix_Updater: the facilities handed to the engine, each load guarded.
#include "updater/frontend/unix_updater.h"

#include "updater/frontend/console_callbacks.h"
#include "updater/frontend/run_lock.h"
#include "updater/frontend/unix_journal.h"
#include "updater/frontend/unix_product_configuration.h"
#include "updater/frontend/unix_updater_lists.h"
#include "updater/frontend/unix_updater_settings.h"
#include "updater/frontend/updater_config.h"
#include "updater/transfer/updater_result.h"

namespace {
// Supplies the concrete objects an update runs with and adapts Unix_Updater to the UpdateEngine
// interface. MakeUnixEngine returns a UnixEngine, which forwards the runs to the Unix_Updater it
// holds. The three Get methods share one pattern: log a line, store a new object in its member,
// then call that object's Get. A STRING thrown by this load is logged and becomes
// kUpdaterFacilityFailed, so the caller gets a result code.
constexpr const char* kUnit = "unix_interface";

// Loads a facility; a failed load is the run's result 15 with one line.
template <class Load>
int Guarded(Log* log, const char* unknownText, Load load) {
  // A thrown STRING carries its own message, which is logged; anything else has no readable text,
  // so unknownText stands in for it. Both end in the same result, and a null log only loses the
  // line.
  try {
    load();
    return kUpdaterOk;
  } catch (const STRING& text) {
    if (log != nullptr) log->Write(kUnit, kLogDiagnostic, "%s", text.c_str());
  } catch (...) {
    if (log != nullptr) log->Write(kUnit, kLogDiagnostic, "%s", unknownText);
  }
  return kUpdaterFacilityFailed;
}

// Holds the updater by value, so updater and engine live and end together.
class UnixEngine : public UpdateEngine {
 public:
  UnixEngine(const STRING& productId, Log* log) : updater_(productId, log), log_(log) {}
  int RunUpdate(bool patchMode) override { return updater_.RunUpdate(patchMode); }
  int RunRollback() override { return updater_.RunRollback(); }
  bool MirrorNotBuilt() const override { return updater_.MirrorNotBuilt(); }
  bool FinishedKilledRun() const override { return updater_.FinishedKilledRun(); }
  std::unique_ptr<SignatureVerifier> CreateSignatureVerifier() override {
    // A separate verifier owned by the caller, not the one that updater_ creates through its own
    // method.
    return std::make_unique<SignatureVerifier>(log_);
  }

 private:
  Unix_Updater updater_;
  Log* log_;
};
}  // namespace

CallbackInterface* Unix_Updater::CreateCallbacks() { return new MyCallbacks(); }

// The leading "::" picks the free function; without it the method would call itself.
bool Unix_Updater::HoldsRunLock(const STRING& dir) const { return ::HoldsRunLock(dir); }

// The journal gets JournalLog, not ReportLog; when that is null the journal writes no log lines.
JournalInterface* Unix_Updater::CreateJournal() { return new Unix_Journal(ProductId, JournalLog); }

SignatureVerifier* Unix_Updater::CreateSignatureVerifier() { return new SignatureVerifier(ReportLog); }

int Unix_Updater::GetProductConfiguration() {
  if (ReportLog != nullptr)
    ReportLog->Write(kUnit, kLogDiagnostic, "Getting product configuration for pid='%s'", ProductId.c_str());
  // Stored before the load, so the member points to the new object even when the load fails.
  ProductConfig = new Unix_ProductConfiguration(ProductId, ProductVersion, ReportLog, Verifier);
  return Guarded(ReportLog, "Caught an unhandled exception while reading product configuration",
                 [this] { ProductConfig->Get(); });
}

int Unix_Updater::GetUpdaterConfiguration() {
  if (ReportLog != nullptr)
    ReportLog->Write(kUnit, kLogDiagnostic, "Getting self configuration from pid='%s'", ProductId.c_str());
  Settings = new Unix_UpdaterSettings(ProductId, ProductVersion, EngineName, ReportLog);
  return Guarded(ReportLog, "Caught an unknown exception while reading self config", [this] { Settings->Get(); });
}

int Unix_Updater::GetUpdaterLists() {
  if (ReportLog != nullptr)
    ReportLog->Write(kUnit, kLogDiagnostic, "Getting updater lists from pid='%s'", ProductId.c_str());
  const std::string backup = Configuration().BackUpPath;
  auto load = [this](UpdaterLists* lists) -> int {
    try {
      lists->Get();
    } catch (const STRING& text) {
      if (ReportLog != nullptr) ReportLog->Write(kUnit, kLogDiagnostic, "%s", text.c_str());
      return kUpdaterFacilityFailed;
    }
    return kUpdaterOk;
  };
  // The flag, true here and false below, is the only difference between the two lists. These are
  // loaded first, and a failure returns before UpdateLists is created.
  RetranslationLists = new Unix_UpdaterLists(ProductId, ProductVersion, EngineName, ReportLog, true, backup);
  if (int r = load(RetranslationLists); r != kUpdaterOk) return r;
  UpdateLists = new Unix_UpdaterLists(ProductId, ProductVersion, EngineName, ReportLog, false, backup);
  return load(UpdateLists);
}

std::unique_ptr<UpdateEngine> MakeUnixEngine(const STRING& productId, Log* log) {
  return std::make_unique<UnixEngine>(productId, log);
}
