// The exception of the engine facade: every failure of the engine service
// reaches the gateway as one of these, with a code and a message text.
#pragma once

#include <cstdint>
#include <string>

// Codes of ZumEngineError.
enum ZumEngineErrorCode : int32_t {
  kZeSecondFacade = 1,
  kZeInit = 2,
  kZeManagerStart = 3,  // also: no socket path for the local server
  kZeBases = 4,
  kZeSecondLocal = 5,
  kZeLocalServerStart = 6,
  kZeCommunication = 7,  // a connection or a call failed; a scan time-out
  kZeInterrupted = 8,
  kZeSecondNetwork = 9,
  kZeRemoteScan = 11,
  kZeNoCallback = 12,
  kZeNoServers = 13,
  kZeBusy = 15,
  kZeSession = 16,
  kZeBadMode = 17,
  kZeRefusedMode = 18,
  // The engine process could not check the file whole: it ran short of
  // descriptors, memory or room, or a read failed (system_error says which).
  // Never a verdict about the file.
  kZeSystem = 19,
};

class ZumEngineError {
 public:
  // A code alone: empty message; writes the line "ERR" to standard output,
  // which is what the daemon's trace shows for such failures.
  explicit ZumEngineError(int32_t code);
  ZumEngineError(int32_t code, std::string message);
  // kZeSystem: the errno the engine process met; the message is its text.
  static ZumEngineError System(int error);

  int32_t code() const { return code_; }
  const std::string& message() const { return message_; }
  // The errno of kZeSystem; 0 for every other code.
  int system_error() const { return system_error_; }

 private:
  int32_t code_;
  std::string message_;
  int system_error_ = 0;
};

// The text of an engine result code (0x8000xxxx), "Unknown error" for others.
const char* GetEngineErrorText(uint32_t code);
