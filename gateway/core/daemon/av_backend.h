#pragma once
// The anti-virus side as the daemon drives it: the engine processes started
// before any thread exists, the one engine bridge that loads and reloads the
// bases, and per anti-virus worker a checker (engine proxy and message
// analyzer) that handles one envelope at a time.
//
// A checker reports every failure by an exception: the worker then keeps the
// envelope in "2" (checking), so mail whose check failed is never passed on
// as if it were clean.
#include <memory>
#include <string>
#include <vector>

#include "gateway/core/daemon/av_settings.h"
#include "gateway/mail/envelope.h"

class AvEnvelopeChecker {
 public:
  virtual ~AvEnvelopeChecker() = default;
  // Forgets the previous envelope and its temporary files.
  virtual void Reset() = 0;
  // The recipients that fall into checking policy groups, and whether any does.
  virtual void GroupRecipients(const std::string& sender, const std::vector<std::string>& addresses,
                               std::vector<std::string>& checked, bool& any, const std::string& id) = 0;
  // Checks and handles the message once per group with checked recipients;
  // the processed copies and notifications are queued in "3".
  virtual void ProcessGroups(const std::string& data_path, const std::vector<std::string>& checked,
                             CEnvelope& envelope) = 0;
  // The statistics line of an envelope no group checks.
  virtual void WriteStatistics(const CEnvelope& envelope) = 0;
};

class AvBackend {
 public:
  virtual ~AvBackend() = default;
  // Loads the bases (and the checked-objects database file when not empty).
  virtual bool Init(const std::string& bases_folder, const std::string& database) = 0;
  // Replaces the engine with one on freshly loaded bases.
  virtual bool ReloadBases(const std::string& bases_folder, const std::string& database) = 0;
  // One worker's checker; throws when the engine proxy cannot be made.
  virtual std::unique_ptr<AvEnvelopeChecker> MakeChecker(const CAvSettings& settings) = 0;
};

// The engine bridge of this build.
std::unique_ptr<AvBackend> MakeAvBackend();

// Start-up failure of the engine processes.
struct AvEngineStartError {
  int code;
  std::string message;
};
// Starts the engine processes (before any thread exists); throws
// AvEngineStartError.
void StartAvEngine();
void StopAvEngine();
