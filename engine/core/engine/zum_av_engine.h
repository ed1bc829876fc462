// The engine object: loads the anti-virus bases into the process's engine
// core and scans files with it, turning the core's numbered events into calls
// of its hooks and the object's result flags into a status word.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/sign/key_record.h"

struct ZumBasesInfo {
  std::string name;
  uint32_t names_count = 0;
  uint32_t records_count = 0;
  uint16_t year = 0;
  uint16_t month = 0;
  uint16_t day = 0;
};

struct ZumScanResult {
  uint32_t status = 0;
  std::vector<std::string> detected;
  std::vector<std::string> cured;
  std::vector<std::string> warnings;
  std::vector<std::string> suspicions;
};

// Bits of the status word of a scanned object (ScanFile, OnObjectDone).
namespace zumstatus {
constexpr uint32_t kDetected = 0x0004;
constexpr uint32_t kCured = 0x0008;        // detected, and as many cures as detections
constexpr uint32_t kPartlyCured = 0x0010;  // detected, cured, but fewer cures than detections
constexpr uint32_t kCureFailed = 0x0020;
constexpr uint32_t kWarning = 0x0040;
constexpr uint32_t kSuspicion = 0x0080;
constexpr uint32_t kProtected = 0x0100;
constexpr uint32_t kCorrupted = 0x0200;
constexpr uint32_t kDeleted = 0x0400;
// Not completely checked: a read, write, temporary-file or size-limit
// failure, a faulting module, a reached cap. Never to be taken as clean.
constexpr uint32_t kError = 0x0800;
constexpr uint32_t kUnhandled = 0x1000;  // an answer or object the scan does not handle
// An archive not taken apart whole for a reason that is no damage; never to
// be taken as clean.
constexpr uint32_t kUnsupportedMethod = 0x2000;  // an entry packed by a method the bases do not unpack
constexpr uint32_t kArchivePiece = 0x4000;       // one piece of an archive split over several files
}  // namespace zumstatus

// Engine result codes.
namespace zumerr {
constexpr uint32_t kUnexpected = 0x80000000;
constexpr uint32_t kFileNotFound = 0x80000001;
constexpr uint32_t kDirectoryNotFound = 0x80000002;
constexpr uint32_t kBadFormat = 0x80000003;
constexpr uint32_t kCorruptedBase = 0x80000004;
constexpr uint32_t kIntegrity = 0x80000005;
constexpr uint32_t kInvalidArgument = 0x80000007;
constexpr uint32_t kNotReady = 0x80000009;
constexpr uint32_t kBusy = 0x8000000a;
constexpr uint32_t kPermission = 0x8000000b;
}  // namespace zumerr

class ZumAVerror {
 public:
  explicit ZumAVerror(uint32_t code) : code_(code) {}
  uint32_t code() const { return code_; }
  // The text the engine service prints for the code.
  const char* text() const;

 private:
  uint32_t code_;
};

namespace zumio {
struct TFileNode;
}

// Called for every detection name while bases load (name, context, event code).
using ZumLoadCallback = void (*)(const char* name, void* context, uint32_t code);

class ZumAvEngine {
 public:
  enum State : int32_t { kNone = 0, kLoading = 1, kLoaded = 2, kScanning = 3 };

  ZumAvEngine();
  virtual ~ZumAvEngine();
  ZumAvEngine(const ZumAvEngine&) = delete;
  ZumAvEngine& operator=(const ZumAvEngine&) = delete;

  void LoadBases(const char* folder, void* context, ZumLoadCallback callback);
  void LoadVendorKeys(const char* path);
  const ZumBasesInfo& GetBasesInfo() const;
  uint32_t ScanFile(const char* path, uint32_t flags, ZumScanResult* result);
  // Scans the file open on `fd` as the object named `path`: the scan reads
  // that file through the descriptor, whatever the path names meanwhile (a
  // cure writes to it, so it needs a descriptor open for writing), while
  // the bases and the hooks see the path's name.
  uint32_t ScanOpenFile(const char* path, int fd, uint32_t flags, ZumScanResult* result);
  uint32_t ScanDevice(const char* path, uint32_t flags, ZumScanResult* result);
  void Cancel();

  State state() const { return state_; }
  size_t vendor_key_count() const { return vendor_keys_.size(); }
  const std::string& current_object_name() const { return current_object_name_; }

  // Hooks (the base class does nothing and answers 0). `code` is the event
  // that called the hook; names are full detection names.
  virtual int OnYield() { return 0; }
  virtual int OnBasesInfo() { return 0; }
  virtual int OnLoadProgress([[maybe_unused]] int percent) { return 0; }
  // Nonzero: try to open the file again.
  virtual int OnFileMissing([[maybe_unused]] const char* path, [[maybe_unused]] uint32_t code) { return 0; }
  // The object's name is current_object_name().
  virtual int OnObjectBegin() { return 0; }
  virtual int OnObjectDone([[maybe_unused]] const char* object, [[maybe_unused]] uint32_t status,
                           [[maybe_unused]] uint32_t code) {
    return 0;
  }
  // kind: 0 a name or message for the object, 1 detected, 2 cured, 3 cure
  // failed, 4 warning, 5 suspicion, 6 packer, 7 archive, 8 deleted, 9 container done.
  virtual int OnDetection([[maybe_unused]] int kind, [[maybe_unused]] const char* name) { return 0; }
  // 2: delete the object.
  virtual int OnCureFailed([[maybe_unused]] const char* object, [[maybe_unused]] const char* detection,
                           [[maybe_unused]] uint32_t code) {
    return 0;
  }
  // 0 leave the object, 1 cure it, 2 delete it.
  virtual int OnCureQuery([[maybe_unused]] const char* object, [[maybe_unused]] const char* detection) { return 0; }
  virtual int32_t OnEvent(uint32_t code, const void* data);

 private:
  void FreeVendorKeys();
  void CopyBasesInfo(const void* load_record);
  void NotifyMonitor();
  uint32_t StatusWord(uint32_t result_flags) const;
  uint32_t Scan(const char* path, uint32_t flags, ZumScanResult* result, bool device, zumio::TFileNode* lent = nullptr);
  void StopCheck();
  std::string FullName(const char* name) const;

  State state_ = kNone;
  ZumBasesInfo bases_info_;
  std::string current_object_name_;
  ZumScanResult* current_result_ = nullptr;
  uint32_t current_flags_ = 0;
  bool allocators_set_ = false;
  bool monitor_notified_ = false;
  int32_t monitor_pid_ = 0;
  std::vector<zumsign::SignKeyRef> vendor_keys_;
  ZumLoadCallback load_callback_ = nullptr;
  void* load_context_ = nullptr;
  bool load_callback_set_ = false;
};

// The single event function of the engine core: forwards to the registered
// engine's OnEvent; without one it throws ZumAVerror 0x80000009.
int32_t EngineEventCallback(uint32_t code, const void* data);

// The mode flags that ScanFile gives the object record for caller flags.
uint32_t ZumModeFlags(uint32_t caller_flags);
