// The object record: one object that the scan examines (a file, a nested file
// taken out of a container, or a boot record of a disk), what the caller asks
// for and what the scan found and did.
#pragma once

#include <cstdint>

#include "engine/core/runtime/archive_digest.h"

namespace zumio {
struct EFile;
struct TFileNode;
}  // namespace zumio

namespace scan {

// Object types.
constexpr uint16_t kObjectFile = 0;
constexpr uint16_t kObjectMasterBoot = 0x11;
constexpr uint16_t kObjectBoot = 0x12;
constexpr uint16_t kObjectMemory = 0x20;
constexpr uint16_t kObjectNested = 0x40;

// Mode flags.
namespace mode {
constexpr uint32_t kWhichFiles = 0xF;
constexpr uint32_t kSkipExcluded = 0x10;
constexpr uint32_t kOpenOnly = 0x100;
constexpr uint32_t kPackedArchives = 0x400;
constexpr uint32_t kCureAction = 0xF000;
constexpr uint32_t kReportOnly = 0x1000;
constexpr uint32_t kCure = 0x2000;
constexpr uint32_t kDelete = 0x3000;
constexpr uint32_t kUnpack = 0x10000;
constexpr uint32_t kArchives = 0x20000;
constexpr uint32_t kHeuristics = 0x40000;
constexpr uint32_t kEveryPosition = 0x80000;
constexpr uint32_t kLimits = 0x100000;
constexpr uint32_t kMailBases = 0x400000;
constexpr uint32_t kMailMessages = 0x800000;
constexpr uint32_t kFrameCalls = 0x1000000;
constexpr uint32_t kDeleteEntries = 0x4000000;
constexpr uint32_t kSkipEmbedded = 0x8000000;
constexpr uint32_t kEveryEntry = 0x10000000;
constexpr uint32_t kWarnAtOnce = 0x20000000;
constexpr uint32_t kFlushEvents = 0x40000000;
}  // namespace mode

// Result flags.
namespace rf {
constexpr uint32_t kDetected = 0x1;
constexpr uint32_t kCured = 0x2;
constexpr uint32_t kSuspicion = 0x4;
constexpr uint32_t kWarning = 0x8;
constexpr uint32_t kCureFailed = 0x10;
constexpr uint32_t kCorrupted = 0x20;
constexpr uint32_t kUnknownAnswer = 0x40;
constexpr uint32_t kNotScanned = 0x80;
constexpr uint32_t kDeleteRequested = 0x100;
constexpr uint32_t kDeleted = 0x200;
constexpr uint32_t kUnpacking = 0x400;
constexpr uint32_t kWriteLimit = 0x4000;
constexpr uint32_t kTempFailed = 0x8000;
constexpr uint32_t kReadFailed = 0x10000;
// The object was not completely checked: a module call faulted or ran past
// its budget, or an entry cap was reached. It is the read-failure bit, so the
// status word says error (0x0800), never clean.
constexpr uint32_t kNotCompletelyChecked = kReadFailed;
constexpr uint32_t kUnknownType = 0x200000;
// Bits base code passes on for an archive it could not take apart whole for
// a reason that is no damage: an entry packed by a method the module does
// not unpack; one piece of an archive split over several files. Like every
// bit of base code they mark the object unhandled, and each has its own bit
// in the status word.
constexpr uint32_t kUnsupportedMethod = 0x2000;
constexpr uint32_t kArchivePiece = 0x20000;
constexpr uint32_t kNotScannedByRequest = 0x400000;
constexpr uint32_t kIncurable = 0x800000;
constexpr uint32_t kByParts = 0x1000000;
constexpr uint32_t kInArchive = 0x4000000;
// Base code hands the entry over from an extra reading: a reading made only
// because a lenient reader would (an archive found by searching inside
// another file, local entries no directory describes, bytes readers skip).
// What the entry holds is checked; its damage is no verdict. A step bit
// only, cleared once read; the entry's record keeps it in extra_reading.
constexpr uint32_t kExtraReading = 0x80000;
}  // namespace rf

constexpr uint32_t kNameSize = 512;

struct ObjectRecord {
  uint8_t disk = 0;
  uint8_t drive = 0;
  uint16_t object_type = kObjectFile;
  uint32_t mode = 0;
  uint32_t result = 0;
  char name[kNameSize] = {};
  // Name references: a line of a names block of the bases, or a text of the
  // engine's own ("Mail Bomb"); null when none.
  const char* detection_name = nullptr;
  const char* suspicion_name = nullptr;
  const char* warning_name = nullptr;
  uint32_t archive_identity = 0;
  ArchiveDigest archive_digest;  // of the archive of that identity
  int32_t entry_number = 0;      // also the archive offset during the archive notice
  uint32_t size = 0;
  uint32_t reserved = 0;
  const char* alternate_path = nullptr;
  zumio::EFile* handle = nullptr;  // an already open object; the scan neither opens nor closes it
  // An open file of the file layer that the caller lends for the scan
  // (core_process_object wraps it in an engine file handle).
  zumio::TFileNode* layer_file = nullptr;
  uint16_t unpack_depth = 0;
  uint16_t entry_depth = 0;
  uint8_t reserved_byte = 0;
  uint32_t archive_offset = 0;
  uint32_t attributes = 0;  // bit 0 read-only, 0x10 folder
  // The object, or one it lies in, came from an extra reading (rf::kExtraReading).
  bool extra_reading = false;
};

}  // namespace scan
