// Unix_Updater: the front end's update engine object, whose factory
// operations hand the engine the console callbacks, the journal, the
// verifier, the product configuration, the settings and the lists.
#pragma once

#include <memory>

#include "updater/engine/updater.h"
#include "updater/frontend/update_engine.h"

class Unix_Updater : public Updater {
 public:
  Unix_Updater(const STRING& productId, Log* log) : Updater(productId, log), JournalLog(log) {}

  CallbackInterface* CreateCallbacks() override;
  JournalInterface* CreateJournal() override;
  SignatureVerifier* CreateSignatureVerifier() override;
  int GetProductConfiguration() override;
  int GetUpdaterConfiguration() override;
  int GetUpdaterLists() override;
  bool HoldsRunLock(const STRING& dir) const override;

  Log* JournalLog;  // not owned; the product run's log
};

// The product loop's engine: one Unix_Updater per product run.
std::unique_ptr<UpdateEngine> MakeUnixEngine(const STRING& productId, Log* log);
