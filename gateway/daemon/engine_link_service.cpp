// The daemon's engine: the engine manager process of the engine service,
// started before any thread exists, and its facade behind the engine bridge.
#include <unistd.h>

#include <cstdio>

#include "engine/service/engine_manager.h"
#include "engine/service/zum_engine_error.h"
#include "gateway/daemon/engine_link.h"
#include "gateway/daemon/engine_user.h"
#include "gateway/queue/temp_files.h"
#include "gateway/analysis/engine_facade_service.h"

void StartAvEngine(const std::string& engine_user) {
  const EngineProcessUser user = ChooseEngineUser(engine_user, RunsAsRoot());
  // A daemon that stays root (no owner change) would write its part files
  // as root, out of reach of the engine's user: it makes them for that user.
  if (::geteuid() == 0 && user.uid != 0) {
    SetEngineFileOwner(user.uid, user.gid);
    std::fprintf(stderr,
                 "Running as root without an owner change: the engine processes run as \"%s\", and the parts "
                 "they check are made for that user.\n",
                 engine_user.c_str());
  }
  try {
    StartEngineManager(user);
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
