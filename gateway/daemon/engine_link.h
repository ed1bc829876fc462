#pragma once
// What the daemon links as its scanning engine: the engine processes it
// starts before any thread exists, and the factory of the engine facade the
// engine bridge (CZUMEManager) loads the bases with.
#include <string>

#include "gateway/analysis/engine_facade.h"

// Start-up failure of the engine processes.
struct AvEngineStartError {
  int code;
  std::string message;
  std::string reason;  // in plain words, with what stops the engine's user when that is found
};

// Starts the engine processes as the account ChooseEngineUser gives for the
// configured engine user (the owner user); throws AvEngineStartError.
void StartAvEngine(const std::string& engine_user);
void StopAvEngine();
// Logs what the engine processes reported since the last call (the control
// loop's passes).
void DrainEngineReports();
// A new engine manager process in place of the running one: the engine
// takes no bases after a load that failed until its process is new. Throws
// AvEngineStartError.
void RestartAvEngine();
// The facade factory of the engine bridge.
EngineFactory DaemonEngineFactory();
