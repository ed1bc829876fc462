// CZUMEManager: the engine's start, its bases loaded and reloaded, and the
// log lines of each.
#include "gateway/analysis/engine_manager_facade.h"

#include <cstdio>
#include <string>

#include "gateway/core/log.h"

namespace {
// The checked-objects database trusts a fingerprint this many days.
constexpr int kSkanterTrustDays = 14;
// The engine sees every part under a temporary name of ours, new for each
// message (a thread number and a counter in a folder made at start, no
// extension): fed to the fingerprint, it would make the same attachment a
// new file every time. Its verdict depends on the bytes, the loaded bases and
// the check's flags, not on such a name, so the database keys on the bytes.
constexpr int kSkanterHideNames = 1;

void ReportInitFailure(const EngineFailure& failure) {
  TraceMessage(3, "LibZUMEngine Init errno = %d\n", failure.code());
  LogMessage(kLogAlways, kLogChannelMessage, "Cannot initialize Anti-Virus Engine. Error (%d): %s.", failure.code(),
             failure.what());
}

void ReportUnknownInitFailure() {
  TraceMessage(3, "LibZUMEngine Init error: unknown\n");
  LogMessage(kLogAlways, kLogChannelMessage, "Cannot initialize Anti-Virus Engine. Error: unknown.");
}

void Stage(const char* text) { TraceMessage(5, "%s\n", text); }

// How the log names a set: the date of its newest base file, its record
// count and the start of its identity.
constexpr std::size_t kIdentityShown = 16;

std::string SetText(const EngineBasesSet& set) {
  char text[96];
  std::snprintf(text, sizeof text, "dated %04d-%02d-%02d, %u records, identity %s", set.year, set.month, set.day,
                set.records, set.identity.substr(0, kIdentityShown).c_str());
  return text;
}
}  // namespace

CZUMEManager::CZUMEManager(EngineFactory factory) : factory_(std::move(factory)) {}

CZUMEManager::~CZUMEManager() = default;

// Runs the steps of a start or reload; a failure is reported and gives false.
bool CZUMEManager::Guarded(const std::function<void()>& steps) {
  try {
    steps();
    return true;
  } catch (const EngineFailure& failure) {
    ReportInitFailure(failure);
  } catch (...) {
    ReportUnknownInitFailure();
  }
  return false;
}

void CZUMEManager::MakeEngine(const std::string& bases_folder) {
  engine_ = factory_(bases_folder);
  if (!engine_) throw EngineFailure(0, "no engine");
}

void CZUMEManager::UseDatabase(const std::string& database) {
  if (database.empty()) return;
  TraceMessage(5, "LibZUMEngine: Initializing Skanter with db filename: %s\n", database.c_str());
  engine_->SetSkanter(database, kSkanterTrustDays, kSkanterHideNames);
}

bool CZUMEManager::Init(const std::string& bases_folder, const std::string& database) {
  return Guarded([&] {
    TraceMessage(5, "LibZUMEngine: Initializing ZUMEngine with db path: %s\n", bases_folder.c_str());
    MakeEngine(bases_folder);
    UseDatabase(database);
    engine_->Init();
    engine_->LoadBases(nullptr);
    TraceMessage(3, "Anti-Virus Engine initialized with bases at %s.\n", bases_folder.c_str());
    LogMessage(kLogNotice, kLogChannelMessage, "Anti-Virus Engine initialized.");
    ReportLoadedSet(false);
  });
}

bool CZUMEManager::ReloadBases(const std::string& bases_folder, const std::string& database) {
  return Guarded([&] {
    Stage("Reloading Anti-Virus bases stage #1.1");
    TraceMessage(5, "LibZUMEngine: Reinitializing ZUMEngine with db path: %s\n", bases_folder.c_str());
    engine_.reset();
    Stage("Reloading Anti-Virus bases stage #1.2");
    MakeEngine(bases_folder);
    Stage("Reloading Anti-Virus bases stage #1.3");
    UseDatabase(database);
    Stage("Reloading Anti-Virus bases stage #1.4");
    engine_->Init();
    Stage("Reloading Anti-Virus bases stage #1.5");
    engine_->LoadBases(&bases_folder);
    Stage("Reloading Anti-Virus bases stage #1.6");
    Stage("Reloading Anti-Virus bases stage #1.7");
    TraceMessage(3, "Anti-Virus Engine reloaded.\n");
    LogMessage(kLogNotice, kLogChannelMessage, "Anti-Virus Engine reloaded.");
    ReportLoadedSet(true);
  });
}

void CZUMEManager::ReportLoadedSet(bool reload) {
  const EngineBasesSet set = engine_->LoadedBases();
  if (set.identity.empty()) return;
  const std::string text = SetText(set);
  if (!reload || loaded_.identity.empty()) {
    LogMessage(kLogNotice, kLogChannelSystem, "Anti-Virus bases loaded: %s.", text.c_str());
  } else if (set.identity == loaded_.identity) {
    LogMessage(kLogNotice, kLogChannelSystem, "Anti-Virus bases loaded: %s; unchanged.", text.c_str());
  } else {
    LogMessage(kLogNotice, kLogChannelSystem, "Anti-Virus bases loaded: %s; changed from the set %s.", text.c_str(),
               SetText(loaded_).c_str());
  }
  loaded_ = set;
}

bool CZUMEManager::Done() {
  try {
    engine_.reset();
    TraceMessage(5, "LibZUMEngine: Manager deinitialized\n");
    LogMessage(kLogNotice, kLogChannelMessage, "Anti-Virus Engine shutdown completed.");
    return true;
  } catch (...) {
    TraceMessage(3, "LibZUMEngine Done: unknown error\n");
    LogMessage(kLogAlways, kLogChannelMessage, "Cannot shutdown Anti-Virus Engine. Error: unknown.");
    return false;
  }
}
