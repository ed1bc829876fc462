#pragma once
// The anti-virus engine as the engine bridge sees it: one facade object that
// is set up, loads the bases and checks files, its check result and its
// error. The daemon's implementation sits over the engine service's facade;
// tests put a scripted engine behind the same interface.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/service/zum_check_flags.h"

// The option bits of one check (MakeCheckFlags builds them).
using EngineCheckFlags = ZumCheckFlags;

// The result of one check, owned by the caller. The lists hold detection
// names in the order the engine reported them.
struct EngineCheckResult {
  int32_t reserved = 0;  // always 0
  int32_t code = 0;      // the engine's result code, 0 to 12 (ZumCheckCode)
  std::vector<std::string> Warnings;
  std::vector<std::string> VirusNames;
  std::vector<std::string> Suspicions;
  std::vector<std::string> CuredObjects;
};

// The base set the last load took: the date of its newest base file, its
// record count, and what tells it from any other set (empty when unknown).
struct EngineBasesSet {
  int year = 0;
  int month = 0;
  int day = 0;
  uint32_t records = 0;
  std::string identity;
};

// What the facade throws: the engine's error code and its text.
class EngineFailure : public std::runtime_error {
 public:
  EngineFailure(int code, const std::string& text, int system_error = 0)
      : std::runtime_error(text), code_(code), system_error_(system_error) {}
  int code() const { return code_; }
  // The shortage or I/O error (errno) that kept an engine process from
  // checking the file whole: no verdict, a step of the analysis that
  // failed. 0 for every other failure.
  int system_error() const { return system_error_; }

 private:
  int code_;
  int system_error_;
};

class EngineFacade {
 public:
  virtual ~EngineFacade() = default;
  // Records the checked-objects database for the next Init.
  virtual void SetSkanter(const std::string& database, int trust_days, int flag) = 0;
  // Connects to the engine manager process; nothing when already done.
  virtual void Init() = 0;
  // Loads the bases from the folder, or from the construction folder when
  // the folder is null.
  virtual void LoadBases(const std::string* folder) = 0;
  // The set the last LoadBases took; an unknown one (empty identity) from
  // an engine that cannot tell.
  virtual EngineBasesSet LoadedBases() const { return {}; }
  // Checks one file and fills the result; throws EngineFailure when the check
  // could not be made (a killed scanner, a time-out, a shortage in an engine
  // process among them).
  virtual void CheckFile(const std::string& path, EngineCheckResult& result, EngineCheckFlags flags,
                         uint32_t timeout_seconds) = 0;
};

// Makes a facade over the bases folder; throws EngineFailure when it cannot.
using EngineFactory = std::function<std::unique_ptr<EngineFacade>(const std::string& bases_folder)>;
