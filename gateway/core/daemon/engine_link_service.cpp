// The daemon's engine: the engine manager process of the engine service,
// started before any thread exists, and its facade behind the engine bridge.
#include "engine/service/engine_manager.h"
#include "engine/service/zum_engine_error.h"
#include "gateway/core/daemon/engine_link.h"
#include "gateway/mail/zum_engine_facade.h"

void StartAvEngine() {
  try {
    // The engine processes take the daemon's effective ids: its owner's.
    StartEngineManager();
  } catch (const ZumEngineError& error) {
    throw AvEngineStartError{error.code(), error.message()};
  }
}

void StopAvEngine() { StopEngineManager(); }

void RestartAvEngine() {
  try {
    RestartEngineManager();
  } catch (const ZumEngineError& error) {
    throw AvEngineStartError{error.code(), error.message()};
  }
}

EngineFactory DaemonEngineFactory() { return ZumEngineFactory(); }
