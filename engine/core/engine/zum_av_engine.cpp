// ZumAvEngine: the load of the vendor keys, base set and bases, file scans,
// and the core's events turned into hook calls and a status word.
#include "engine/core/engine/zum_av_engine.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "engine/core/bases/base_set.h"
#include "engine/core/engine/core_api.h"
#include "engine/core/file/file_layer.h"
#include "engine/core/file/process_temp_folder.h"
#include "engine/core/file/system_failure.h"
#include "engine/core/file/temp_file_manager.h"
#include "engine/core/ptree/ptree.h"
#include "engine/core/ptree/serializer.h"
#include "engine/core/sign/sign_check.h"
#include "engine/core/scan/object_record.h"
#include "engine/core/support/disk.h"

namespace {

ZumAvEngine* g_engine = nullptr;

constexpr char kVendorKeysFile[] = "zeb.vnd";
constexpr char kBaseSetFile[] = "zeb.set";
constexpr char kMonitorDevice[] = "/dev/zummonitor";
constexpr unsigned long kMonitorScanning = 16;
constexpr uint32_t kVendorRootId = 0x1080004;
constexpr uint32_t kVendorKeysId = 0x6a080009;
constexpr size_t kWorkingFolderMax = 8192;
constexpr size_t kMaxVendorKeysBytes = size_t(1) << 20;
constexpr size_t kObjectNameMax = scan::kNameSize - 1;
constexpr uint32_t kCallerStopAtFirst = 0x2;

// Caller flags and the mode flags they give.
constexpr std::pair<uint32_t, uint32_t> kModeTable[] = {
    {0x40, 0x20000},  {0x80, 0x10000}, {0x100, 0x400}, {0x200, 0x400000}, {0x400, 0x800000}, {0x1000, 0x100000},
    {0x800, 0x40000}, {0x8, 0x4000},   {0x4, 0x2000},  {0x10, 0x3000},    {0x20, 0x4000000},
};
constexpr uint32_t kDeviceCallerBits = 0x4 | 0x8 | 0x800 | 0x1000;

[[noreturn]] void fail(uint32_t code) { throw ZumAVerror(code); }

uint32_t errno_code(int error) {
  if (error == EACCES) return zumerr::kPermission;
  if (error == ENOENT || error == ENOTDIR) return zumerr::kFileNotFound;
  return zumerr::kUnexpected;
}

// Changes into a folder and back again, also when the load throws.
class FolderChange {
 public:
  explicit FolderChange(const char* folder) {
    std::unique_ptr<char[]> cwd(new char[kWorkingFolderMax]);
    if (getcwd(cwd.get(), kWorkingFolderMax) != nullptr) previous_ = cwd.get();
    if (folder == nullptr || chdir(folder) != 0) fail(zumerr::kDirectoryNotFound);
  }
  ~FolderChange() {
    if (!previous_.empty() && chdir(previous_.c_str()) != 0) {
      // The engine keeps working with the bases folder as its working folder.
    }
  }
  FolderChange(const FolderChange&) = delete;
  FolderChange& operator=(const FolderChange&) = delete;

 private:
  std::string previous_;
};

}  // namespace

const char* ZumAVerror::text() const {
  switch (code_) {
    case zumerr::kUnexpected:
      return "Unexpected error";
    case zumerr::kFileNotFound:
      return "File not found";
    case zumerr::kDirectoryNotFound:
      return "Directory not found";
    case zumerr::kBadFormat:
      return "Bad format";
    case zumerr::kCorruptedBase:
      return "Corrupted AV base";
    case zumerr::kIntegrity:
      return "Integrity check failed";
    case zumerr::kInvalidArgument:
      return "Invalid argument";
    case zumerr::kNotReady:
      return "Engine not ready";
    case zumerr::kBusy:
      return "Engine is busy";
    case zumerr::kPermission:
      return "Permission denied";
    default:
      return "Unexpected error";
  }
}

uint32_t ZumModeFlags(uint32_t caller_flags) {
  uint32_t mode = 0x2;
  for (const auto& [caller, bits] : kModeTable) {
    if ((caller_flags & caller) != 0) mode |= bits;
  }
  return mode;
}

int32_t EngineEventCallback(uint32_t code, const void* data) {
  if (g_engine == nullptr) fail(zumerr::kNotReady);
  return g_engine->OnEvent(code, data);
}

ZumAvEngine::ZumAvEngine() {
  if (g_engine != nullptr) std::abort();
  g_engine = this;
}

ZumAvEngine::~ZumAvEngine() {
  FreeVendorKeys();
  if (g_engine == this) g_engine = nullptr;
  state_ = kNone;
}

void ZumAvEngine::FreeVendorKeys() {
  for (const zumsign::SignKeyRef& key : vendor_keys_) std::free(const_cast<void*>(key.data));
  vendor_keys_.clear();
}

void ZumAvEngine::LoadBases(const char* folder, void* context, ZumLoadCallback callback) {
  // Before anything is touched: a load from a hook of a running scan would
  // free the core that the scan is using.
  if (state_ == kLoading || state_ == kScanning) fail(zumerr::kBusy);
  // The private temporary folder is made here, in the loading process: the
  // scanning children forked from it make their subfolders in it.
  zumio::PrivateTempFolder();
  if (!allocators_set_) {
    // The first load is the start of an engine process: what killed scanning
    // processes of earlier runs left behind goes now.
    zumio::RemoveStaleTempFolders();
    zumio::ptree_set_allocator(std::malloc, std::free);
    zumio::ptree_set_stage_allocator(std::malloc, std::free);
    allocators_set_ = true;
  } else {
    core_close();
  }
  if (core_create() == 0) fail(zumerr::kUnexpected);
  core_add_exclude(nullptr);

  FolderChange change(folder);
  state_ = kLoading;
  LoadVendorKeys(kVendorKeysFile);
  struct CallbackScope {
    ZumAvEngine& engine;
    CallbackScope(ZumAvEngine& e, void* context, ZumLoadCallback callback) : engine(e) {
      engine.load_callback_ = callback;
      engine.load_context_ = context;
      engine.load_callback_set_ = callback != nullptr;
      core_set_names_callback_flag(engine.load_callback_set_);
    }
    ~CallbackScope() {
      engine.load_callback_ = nullptr;
      engine.load_context_ = nullptr;
      engine.load_callback_set_ = false;
      core_set_names_callback_flag(false);
    }
  };
  int loaded;
  {
    CallbackScope scope(*this, context, callback);
    loaded = core_load_set(kBaseSetFile);
  }
  if (loaded == 0) fail(zumerr::kUnexpected);
  state_ = kLoaded;
}

void ZumAvEngine::LoadVendorKeys(const char* path) {
  FreeVendorKeys();
  // One read: the keys come from the very bytes whose signature was checked.
  const std::optional<FileBytes> bytes = read_file_bytes(path, kMaxVendorKeysBytes);
  if (!bytes || zumsign::sign_check_buffer(bytes->data(), bytes->size(), nullptr, true, nullptr, 0, false) != 0) return;
  zumio::PtNode* tree = nullptr;
  if (zumio::ptree_deserialize(bytes->data(), bytes->size(), &tree) == 0 || tree == nullptr) return;
  struct TreeGuard {
    zumio::PtNode* tree;
    ~TreeGuard() { zumio::ptree_free(tree, nullptr); }
  } guard{tree};
  if (zumio::ptree_node_id(tree, nullptr) != kVendorRootId) return;
  // The keys are the value of a child node, or a further value of the root.
  const uint32_t path_to_keys[] = {kVendorKeysId, 0};
  zumio::PtValue* keys = zumio::ptree_node_value(tree, path_to_keys);
  if (keys == nullptr) keys = zumio::ptree_find_value(tree, nullptr, kVendorKeysId);
  if (keys == nullptr || (keys->id & zumio::kPtArrayFlag) == 0) return;
  const uint32_t count = zumio::ptree_array_count(keys);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t length = zumio::ptree_array_get(keys, i, nullptr, 0);
    void* copy = std::malloc(length == 0 ? 1 : length);
    if (copy == nullptr) break;
    zumio::ptree_array_get(keys, i, copy, length);
    vendor_keys_.push_back({copy, length});
  }
}

const ZumBasesInfo& ZumAvEngine::GetBasesInfo() const {
  if (state_ == kNone) fail(zumerr::kNotReady);
  return bases_info_;
}

void ZumAvEngine::NotifyMonitor() {
  if (monitor_notified_ && monitor_pid_ == getpid()) return;
  const int fd = open(kMonitorDevice, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ioctl(fd, kMonitorScanning);
    close(fd);
  }
  monitor_notified_ = true;
  monitor_pid_ = getpid();
}

uint32_t ZumAvEngine::ScanFile(const char* path, uint32_t flags, ZumScanResult* result) {
  return Scan(path, flags, result, false);
}

uint32_t ZumAvEngine::ScanOpenFile(const char* path, int fd, uint32_t flags, ZumScanResult* result) {
  if (fd < 0) fail(zumerr::kInvalidArgument);
  // The file is lent to the scan as a file of the file layer: the scan
  // reads it (and a cure writes it) through this descriptor alone, and its
  // copy of the descriptor closes with it.
  zumio::TFileNode lent;
  lent.descriptor = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (lent.descriptor < 0) {
    zumio::NoteSystemFailure(errno);
    fail(errno_code(errno));
  }
  return Scan(path, flags, result, false, &lent);
}

uint32_t ZumAvEngine::ScanDevice(const char* path, uint32_t flags, ZumScanResult* result) {
  return Scan(path, flags, result, true);
}

uint32_t ZumAvEngine::Scan(const char* path, uint32_t flags, ZumScanResult* result, bool device,
                           zumio::TFileNode* lent) {
  if (state_ != kLoaded) fail(zumerr::kNotReady);
  if (path == nullptr) fail(zumerr::kInvalidArgument);
  if (!device) NotifyMonitor();
  struct stat st;
  if ((lent != nullptr ? fstat(lent->descriptor, &st) : stat(path, &st)) != 0) fail(errno_code(errno));
  // The device stays open for this scan only: later file scans must not
  // reach it through the sector callbacks.
  struct DiskScope {
    bool open = false;
    ~DiskScope() {
      if (open) zumio::disk_close();
    }
  } disk;
  if (device) {
    if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) fail(zumerr::kInvalidArgument);
    disk.open = true;
    if (!zumio::disk_open(path)) fail(errno_code(errno));
  } else if (!S_ISREG(st.st_mode)) {
    fail(zumerr::kInvalidArgument);
  }
  // A path that does not fit the object record would scan another file.
  if (std::strlen(path) > kObjectNameMax) fail(zumerr::kInvalidArgument);

  ZumScanResult local;
  ZumScanResult* target = result != nullptr ? result : &local;
  auto record = std::make_unique<scan::ObjectRecord>();
  record->size = uint32_t(st.st_size);
  state_ = kScanning;
  current_result_ = target;
  current_flags_ = flags;
  if (!device) {
    record->object_type = scan::kObjectFile;
    record->mode = ZumModeFlags(flags);
    std::memcpy(record->name, path, std::strlen(path) + 1);
    record->layer_file = lent;
    core_process_object(record.get());
  } else {
    record->mode = ZumModeFlags(flags & kDeviceCallerBits);
    uint32_t accumulated = 0;
    for (const auto& [type, prefix] :
         {std::pair<uint16_t, const char*>{scan::kObjectMasterBoot, "Master boot record of "},
          std::pair<uint16_t, const char*>{scan::kObjectBoot, "Boot record of "}}) {
      const std::string name = (std::string(prefix) + path).substr(0, kObjectNameMax);
      record->object_type = type;
      record->result = 0;
      std::memcpy(record->name, name.c_str(), name.size() + 1);
      core_process_object(record.get());
      accumulated |= record->result;
    }
    record->result = accumulated;
  }
  zumio::TempFileManager().Clear();
  const uint32_t status = StatusWord(record->result);
  target->status = status;
  state_ = kLoaded;
  current_result_ = nullptr;
  current_flags_ = 0;
  return status;
}

void ZumAvEngine::Cancel() {
  if (state_ != kScanning) fail(zumerr::kNotReady);
  core_interrupt();
}

uint32_t ZumAvEngine::StatusWord(uint32_t r) const {
  using namespace scan::rf;
  constexpr uint32_t kUnhandledBits = 0x322040;  // unknown answers and types, bits base code passes on
  constexpr uint32_t kErrorBits = kWriteLimit | kTempFailed | kReadFailed;
  constexpr uint32_t kProtectedBits = 0xc00;
  uint32_t status = 0;
  const bool detected = (r & kDetected) != 0;
  const bool cured = (r & kCured) != 0;
  const bool counts_equal =
      current_result_ != nullptr && current_result_->detected.size() == current_result_->cured.size();
  if ((r & kUnhandledBits) != 0) status |= zumstatus::kUnhandled;
  if ((r & kErrorBits) != 0) status |= zumstatus::kError;
  if ((r & kCureFailed) != 0) status |= zumstatus::kCureFailed;
  if (detected) status |= zumstatus::kDetected;
  if (detected && cured && counts_equal) status |= zumstatus::kCured;
  if (detected && cured && !counts_equal) status |= zumstatus::kPartlyCured;
  if ((r & kSuspicion) != 0) status |= zumstatus::kSuspicion;
  if ((r & kWarning) != 0) status |= zumstatus::kWarning;
  if ((r & kCorrupted) != 0) status |= zumstatus::kCorrupted;
  if ((r & kUnsupportedMethod) != 0) status |= zumstatus::kUnsupportedMethod;
  if ((r & kArchivePiece) != 0) status |= zumstatus::kArchivePiece;
  if ((r & kProtectedBits) != 0) status |= zumstatus::kProtected;
  if ((r & kDeleted) != 0) status |= zumstatus::kDeleted;
  return status;
}

std::string ZumAvEngine::FullName(const char* name) const {
  char buffer[512];
  const char* built = core_make_name(buffer, name);
  return built != nullptr ? built : "";
}

void ZumAvEngine::CopyBasesInfo(const void* data) {
  const auto* record = static_cast<const LoadRecord*>(data);
  bases_info_.name = record->current_file != nullptr ? record->current_file : "";
  bases_info_.names_count = record->names_count;
  bases_info_.records_count = record->records_count;
  bases_info_.year = record->newest.year;
  bases_info_.month = record->newest.month;
  bases_info_.day = record->newest.day;
}

void ZumAvEngine::StopCheck() {
  if ((current_flags_ & kCallerStopAtFirst) != 0) core_set_stop(1);
}

int32_t ZumAvEngine::OnEvent(uint32_t code, const void* data) {
  const auto* object = static_cast<const scan::ObjectRecord*>(data);
  const auto* text = static_cast<const char*>(data);
  auto add = [this](std::vector<std::string> ZumScanResult::*list, const std::string& name) {
    if (current_result_ != nullptr) (current_result_->*list).push_back(name);
  };
  switch (code) {
    case 258:
    case 259:
      OnYield();
      return 0;
    case 263:
      return OnCureQuery(FullName(object->name).c_str(), FullName(object->detection_name).c_str());
    case 264: {
      CopyBasesInfo(data);
      const auto* record = static_cast<const LoadRecord*>(data);
      const uint64_t percent = record->file_size == 0 ? 0 : uint64_t(record->bytes_done) * 100 / record->file_size;
      OnLoadProgress(int(percent));
      return 0;
    }
    case 266:
      return OnCureFailed(FullName(object->name).c_str(), FullName(object->detection_name).c_str(), code);
    case 268:
      current_object_name_ = text != nullptr ? text : "";
      OnDetection(0, current_object_name_.c_str());
      return 0;
    case 272:
      if (load_callback_set_ && load_callback_ != nullptr) load_callback_(FullName(text).c_str(), load_context_, code);
      return 0;
    case 273:
      CopyBasesInfo(data);
      OnBasesInfo();
      return 0;
    case 512:
      OnObjectDone(FullName(object->name).c_str(), StatusWord(object->result), code);
      return 0;
    case 514: {
      const std::string name = FullName(object->detection_name);
      add(&ZumScanResult::detected, name);
      OnDetection(1, name.c_str());
      StopCheck();
      return 0;
    }
    case 515: {
      const std::string name = FullName(object->detection_name);
      add(&ZumScanResult::cured, name);
      OnDetection(2, name.c_str());
      return 0;
    }
    case 516: {
      const std::string name = FullName(object->warning_name);
      add(&ZumScanResult::warnings, name);
      OnDetection(4, name.c_str());
      StopCheck();
      return 0;
    }
    case 517: {
      const std::string name = FullName(object->suspicion_name);
      add(&ZumScanResult::suspicions, name);
      OnDetection(5, name.c_str());
      StopCheck();
      return 0;
    }
    case 518:
      OnDetection(6, FullName(object->detection_name).c_str());
      return 0;
    case 519:
      OnDetection(7, FullName(object->detection_name).c_str());
      return 0;
    case 520:
      OnDetection(8, FullName(object->detection_name).c_str());
      return 0;
    case 521:
      // A container that was taken apart to its end is no detection: a stop
      // here would leave the rest of the object (the entries after a nested
      // archive) unchecked and reported clean.
      OnDetection(9, FullName(object->detection_name).c_str());
      return 0;
    case 522:
      OnDetection(3, FullName(object->detection_name).c_str());
      StopCheck();
      return 0;
    case 523:
      current_object_name_ = FullName(object->name);
      OnObjectBegin();
      return 0;
    case 1024:
      fail(zumerr::kFileNotFound);
    case 1026:
      fail(zumerr::kBadFormat);
    case 1027:
    case 1029:
    case 1030:
    case 1031:
    case 1032:
      fail(zumerr::kCorruptedBase);
    // The check runs over the bytes that the loader read and goes on to load.
    case 2048:
      return sign_check_subject(data, vendor_keys_.data(), vendor_keys_.size());
    // Base files carry code that runs in the emulator, and the list says
    // which of them load: neither is taken unsigned or badly signed.
    case 2049:
    case 2050:
      fail(zumerr::kIntegrity);
    case 2054:
    case 2055:
      return OnFileMissing(text, code);
    default:
      return 0;
  }
}
