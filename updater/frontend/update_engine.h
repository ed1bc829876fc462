// UpdateEngine: what the product run needs of the update engine for one
// product: an update run, a rollback run, and the signature verifier the
// sites listing uses. The engine object is built per product by the factory
// the program hands to OrvalleMain, and destroyed after its one run.
#pragma once

#include <functional>
#include <memory>

#include "updater/model/log.h"
#include "updater/model/signature_verifier.h"
#include "updater/model/string.h"

class UpdateEngine {
 public:
  virtual ~UpdateEngine() = default;
  // UpdaterResult codes.
  virtual int RunUpdate(bool patchMode) = 0;
  virtual int RunRollback() = 0;
  // The update run asked for a mirror and did not build it.
  virtual bool MirrorNotBuilt() const { return false; }
  // The run finished a killed run's change (or announced one it had left):
  // it counts as an update whatever became of its own work.
  virtual bool FinishedKilledRun() const { return false; }
  virtual std::unique_ptr<SignatureVerifier> CreateSignatureVerifier() = 0;
};

// productId is "ID:VERSION"; log is the product run's report log.
using EngineFactory = std::function<std::unique_ptr<UpdateEngine>(const STRING& productId, Log* log)>;
