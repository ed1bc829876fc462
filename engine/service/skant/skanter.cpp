#include "engine/service/skant/skanter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace Skant {
namespace {

std::string WithCode(const char* text, uint32_t code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", code);
  return std::string(text) + hex;
}

int32_t BasesTime(BasesDate date) {
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  local.tm_year = date.year - 1900;
  local.tm_mon = date.month - 1;
  local.tm_mday = date.day;
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  if (date.day == 0 || date.month == 0 || date.month > 12) return -1;
  return static_cast<int32_t>(::mktime(&local));
}

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

std::string Error::Text() const {
  switch (kind_) {
    case kCannotOpenDb: return WithCode("Can't create skanter db file err_no=", code_);
    case kLookupFailed: return WithCode("Error getting file info from skanter db file err_no=", code_);
    case kUpdateFailed: return WithCode("Error updating file info in skanter db file err_no=", code_);
    case kCannotOpenFile: return "Error opening file";
    case kNoLookup: return "This file type is not supported";
    default: return "Unknown skanter error";
  }
}

Skanter::Skanter(const std::string& database_path, uint32_t check_flags, BasesDate bases_date, int16_t trust_days)
    : check_flags_(check_flags),
      bases_time_(BasesTime(bases_date)),
      trust_days_(trust_days),
      database_path_(database_path) {}

void Skanter::SetCheck(uint32_t check_flags, BasesDate bases_date) {
  check_flags_ = check_flags;
  bases_time_ = BasesTime(bases_date);
  looked_up_ = false;
}

Skanter::~Skanter() {
  if (open_) skant::sfdb_close(std::move(db_));
}

bool Skanter::Lookup(const std::string& path, bool hide_names) {
  looked_up_ = false;
  if (!open_) {
    struct stat st {};
    if (::lstat(database_path_.c_str(), &st) != 0) {
      const int fd = ::open(database_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
      if (fd < 0) throw Error(Error::kCannotOpenDb, 0xFFFFFFFF);
      ::close(fd);
    } else if (!S_ISREG(st.st_mode)) {
      throw Error(Error::kCannotOpenDb, 0xFFFFFFFF);
    }
    const uint32_t code = skant::sfdb_open(database_path_, 12, 1, &db_);
    if (skant::SfdbFailed(code)) throw Error(Error::kCannotOpenDb, code);
    open_ = true;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error(Error::kCannotOpenFile, 0);
  FileCloser closer(fd);
  file_.fd = fd;
  file_.size = ::lseek(fd, 0, SEEK_END);
  file_.name = hide_names ? "tmp-mail" : path;
  std::memset(record_, 0, sizeof record_);
  const uint32_t code = skant::sfdb_find(db_.get(), 12, file_, key_, record_);
  file_.fd = -1;
  if (code == skant::kSfdbNotSupported) return false;
  if (skant::SfdbFailed(code)) throw Error(Error::kLookupFailed, code);
  looked_up_ = true;
  return record_[0] != 0 || record_[1] != 0 || record_[2] != 0;
}

int Skanter::NeedsScan() const {
  // Bases of unknown date cannot tell an update apart: nothing is trusted.
  if (!looked_up_ || record_[1] == 0 || bases_time_ == -1) return 1;
  // Every flag of this check must have been part of the stored one: a
  // result without archive scanning says nothing about a check with it.
  if ((record_[2] & check_flags_) != check_flags_) return 1;
  // Only a result of the bases loaded now counts: a file found clean with
  // older bases may hold what the new ones detect.
  return record_[1] == static_cast<uint32_t>(bases_time_) ? 0 : 1;
}

uint32_t Skanter::Update() {
  if (!looked_up_) throw Error(Error::kNoLookup, 0);
  if (bases_time_ == -1) return skant::kSfdbOk;
  const auto now = static_cast<uint32_t>(bases_time_);
  if (record_[0] == 0) record_[0] = now;
  record_[1] = now;
  record_[2] = check_flags_;
  const uint32_t code = skant::sfdb_put(db_.get(), key_, record_, 12);
  if (skant::SfdbFailed(code)) throw Error(Error::kUpdateFailed, code);
  return code;
}

void Skanter::Remove() {
  if (!looked_up_) throw Error(Error::kNoLookup, 0);
  const uint32_t code = skant::sfdb_remove(db_.get(), key_);
  if (skant::SfdbFailed(code)) throw Error(Error::kUpdateFailed, code);
}

}  // namespace Skant
