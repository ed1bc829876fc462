// The skanter: the stored result of a file's bytes, whether it must be
// scanned, and the errors of the database.
#include "engine/service/skant/skanter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/file_open.h"
#include "engine/service/skant/sfdb_files.h"

namespace Skant {
namespace {

std::string WithCode(const char* text, uint32_t code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", code);
  return std::string(text) + hex;
}

bool Known(const BasesIdentity& bases) {
  return std::any_of(bases.begin(), bases.end(), [](uint8_t b) { return b != 0; });
}

}  // namespace

std::string Error::Text() const {
  switch (kind_) {
    case kCannotOpenDb:
      return WithCode("Can't create skanter db file err_no=", code_);
    case kLookupFailed:
      return WithCode("Error getting file info from skanter db file err_no=", code_);
    case kUpdateFailed:
      return WithCode("Error updating file info in skanter db file err_no=", code_);
    case kCannotOpenFile:
      return "Error opening file";
    case kNoLookup:
      return "This file type is not supported";
    default:
      return "Unknown skanter error";
  }
}

Skanter::Skanter(const std::string& database_path, uint32_t check_flags, const BasesIdentity& bases, int16_t trust_days)
    : check_flags_(check_flags), bases_(bases), trust_days_(trust_days), database_path_(database_path) {}

void Skanter::SetCheck(uint32_t check_flags, const BasesIdentity& bases) {
  check_flags_ = check_flags;
  bases_ = bases;
  looked_up_ = false;
  has_record_ = false;
}

Skanter::~Skanter() {
  if (open_) skant::sfdb_close(std::move(db_));
}

void Skanter::Open() {
  struct stat st {};
  if (::lstat(database_path_.c_str(), &st) != 0) {
    if (!OpenFile(database_path_, O_WRONLY | O_CREAT | O_EXCL, 0640).ok()) {
      throw Error(Error::kCannotOpenDb, 0xFFFFFFFF);
    }
  } else if (!S_ISREG(st.st_mode)) {
    if (!std::exchange(refusal_reported_, true)) skant::SfdbRefuse(database_path_, skant::SfdbDistrust(st));
    throw Error(Error::kCannotOpenDb, 0xFFFFFFFF);
  }
  const uint32_t code = skant::sfdb_open(database_path_, kRecordSize, kDatabaseFormat, &db_);
  if (skant::SfdbFailed(code)) throw Error(Error::kCannotOpenDb, code);
  open_ = true;
}

bool Skanter::Lookup(int fd, const std::string& path, bool hide_names) {
  looked_up_ = has_record_ = false;
  if (!open_) Open();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw Error(Error::kCannotOpenFile, 0);
  const skant::FingerprintFile file{fd, static_cast<int64_t>(st.st_size), hide_names ? "tmp-mail" : path};
  const uint32_t fingerprinted = skant::file_fingerprint(file, fingerprint_, sizeof fingerprint_, nullptr, 0, 0);
  if (fingerprinted == skant::kSfdbNotSupported) return false;
  if (skant::SfdbFailed(fingerprinted)) throw Error(Error::kLookupFailed, fingerprinted);
  CleanRecord found{};
  const uint32_t code = skant::sfdb_find_key(db_.get(), fingerprint_, &found, kRecordSize);
  if (skant::SfdbFailed(code)) throw Error(Error::kLookupFailed, code);
  looked_up_ = true;
  // A record under the same key for other bytes belongs to another file.
  has_record_ = std::memcmp(found.fingerprint_rest, fingerprint_ + 8, sizeof found.fingerprint_rest) == 0;
  record_ = has_record_ ? found : CleanRecord{};
  return has_record_;
}

int Skanter::NeedsScan() const {
  // Bases of unknown identity cannot tell an update apart: nothing is trusted.
  if (!looked_up_ || !has_record_ || !Known(bases_)) return 1;
  // Only a result of the base set loaded now counts: a file found clean with
  // other bases may hold what these detect.
  if (record_.bases != bases_) return 1;
  // Every flag of this check must have been part of the stored one: a
  // result without archive scanning says nothing about a check with it.
  return (record_.flags & check_flags_) == check_flags_ ? 0 : 1;
}

uint32_t Skanter::Update() {
  if (!looked_up_) throw Error(Error::kNoLookup, 0);
  if (!Known(bases_)) return skant::kSfdbOk;
  CleanRecord record{};
  std::memcpy(record.fingerprint_rest, fingerprint_ + 8, sizeof record.fingerprint_rest);
  record.bases = bases_;
  record.flags = check_flags_;
  const uint32_t code = skant::sfdb_put(db_.get(), fingerprint_, &record, kRecordSize);
  if (skant::SfdbFailed(code)) throw Error(Error::kUpdateFailed, code);
  record_ = record;
  has_record_ = true;
  return code;
}

void Skanter::Save() {
  if (!db_) return;
  const uint32_t code = skant::sfdb_flush(db_.get());
  if (skant::SfdbFailed(code)) throw Error(Error::kUpdateFailed, code);
}

void Skanter::Remove() {
  if (!looked_up_) throw Error(Error::kNoLookup, 0);
  const uint32_t code = has_record_ ? skant::sfdb_remove(db_.get(), fingerprint_) : skant::kSfdbNotFound;
  if (skant::SfdbFailed(code)) throw Error(Error::kUpdateFailed, code);
  has_record_ = false;
}

}  // namespace Skant
