// The daemon's engine: the engine manager process of the engine service,
// started before any thread exists, and its facade behind the engine bridge.
#include <unistd.h>

#include <cstdio>

#include "engine/core/file/file_layer.h"
#include "engine/service/engine_manager.h"
#include "engine/service/zum_engine_error.h"
#include "gateway/daemon/engine_link.h"
#include "gateway/daemon/engine_reports.h"
#include "gateway/daemon/engine_user.h"
#include "gateway/core/log.h"
#include "gateway/daemon/startup_failure.h"
#include "gateway/queue/temp_files.h"
#include "gateway/analysis/engine_facade_service.h"

namespace {
EngineReports& Reports() {
  static EngineReports reports;
  return reports;
}

void LogEngineNotice(const std::string& text) {
  LogMessage(kLogWarning, kLogChannelSystem, "Anti-Virus engine: %s.", text.c_str());
}

// What stopped the engine processes, in plain words: the engine's message,
// and the temporary folder when the daemon's user cannot work in it (the
// engine then fails with no message of its own).
std::string StartFailureReason(const ZumEngineError& error) {
  std::string reason = error.message().empty()
                           ? "the engine manager process did not start (error " + std::to_string(error.code()) + ")"
                           : error.message();
  const std::string base = zumio::ChooseTempBase();
  if (const std::string why = WhyCannotEnter(base, true); !why.empty()) {
    reason += "; its temporary folder " + base + " (TMP, TEMP or /tmp) cannot be used: " + why;
  }
  return reason;
}
}  // namespace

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
  // What the engine processes report goes to the log, not only to a
  // standard error nobody reads.
  if (Reports().Open()) SetEngineReportDescriptor(Reports().WriteEnd());
  SetEngineNoticeSink(LogEngineNotice);
  try {
    StartEngineManager(user);
  } catch (const ZumEngineError& error) {
    throw AvEngineStartError{error.code(), error.message(), StartFailureReason(error)};
  }
}

void StopAvEngine() { StopEngineManager(); }

void DrainEngineReports() { Reports().Drain(); }

void RestartAvEngine() {
  try {
    RestartEngineManager();
  } catch (const ZumEngineError& error) {
    throw AvEngineStartError{error.code(), error.message(), StartFailureReason(error)};
  }
}

EngineFactory DaemonEngineFactory() { return ZumEngineFactory(); }
