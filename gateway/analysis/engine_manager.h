#pragma once
// The daemon's side of the engine bridge: one object that owns the engine
// facade, loads the bases at start and replaces the facade on a reload.
#include <string>

class EngineFacade;

class CBasicAVManager {
 public:
  virtual ~CBasicAVManager() = default;
  virtual bool Init(const std::string& bases_folder) = 0;
  virtual bool ReloadBases(const std::string& bases_folder) = 0;
  virtual bool Done() = 0;
  // The engine, or null when none is held.
  virtual EngineFacade* GetEngine() = 0;
};
