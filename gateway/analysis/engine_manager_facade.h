#pragma once
// The engine bridge's manager over the engine facade. It has no lock: a
// reload runs only while no anti-virus worker checks (the daemon stops them
// first), and every check fetches the engine anew.
#include <functional>
#include <memory>
#include <string>

#include "gateway/analysis/engine_manager.h"
#include "gateway/analysis/engine_facade.h"

class CZUMEManager : public CBasicAVManager {
 public:
  // The factory makes each facade (the daemon's is over the engine service).
  explicit CZUMEManager(EngineFactory factory);
  // Deletes the facade it owns; the engine processes are ended by the
  // daemon's shut-down.
  ~CZUMEManager() override;

  // Creates the facade, records the checked-objects database (empty: none),
  // connects and loads the bases; false after logging a failure. A facade
  // made before a later step failed stays held.
  bool Init(const std::string& bases_folder, const std::string& database);
  // Deletes the facade first, then does what Init does with a new one,
  // loading from the folder given.
  bool ReloadBases(const std::string& bases_folder, const std::string& database);

  bool Init(const std::string& bases_folder) override { return Init(bases_folder, std::string()); }
  bool ReloadBases(const std::string& bases_folder) override { return ReloadBases(bases_folder, std::string()); }
  bool Done() override;
  EngineFacade* GetEngine() override { return engine_.get(); }

 private:
  bool Guarded(const std::function<void()>& steps);
  void MakeEngine(const std::string& bases_folder);
  void UseDatabase(const std::string& database);
  // Logs the set a load took, and after a reload whether it is the set
  // loaded before.
  void ReportLoadedSet(bool reload);

  EngineFactory factory_;
  std::unique_ptr<EngineFacade> engine_;
  EngineBasesSet loaded_;  // the set of the last load that succeeded
};
