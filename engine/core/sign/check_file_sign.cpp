#include "engine/core/sign/check_file_sign.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>

#include "engine/core/sign/sign_check.h"
#include "common/unique_fd.h"

namespace {

thread_local int g_saved_errno = 0;

int32_t ReadFailed() {
  SaveErrno();
  return kReadFailed;
}

}  // namespace

void SaveErrno() { g_saved_errno = errno; }
int GetSavedErrno() { return g_saved_errno; }
void SetSavedErrno(int value) { g_saved_errno = value; }

int32_t ReadWholeFile(const char* path, std::string* out, uint64_t limit) {
  SetSavedErrno(0);
  if (out == nullptr) return kReadNoOutput;
  const UniqueFd file = UniqueFd::open_read(path);
  if (file.get() < 0) return ReadFailed();
  off_t size = ::lseek(file.get(), 0, SEEK_END);
  if (size < 0 || ::lseek(file.get(), 0, SEEK_SET) != 0) return ReadFailed();
  if (limit != 0 && static_cast<uint64_t>(size) > limit) return kReadTooLarge;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<size_t>(size) + 1]);
  if (!buffer) return kReadNoMemory;
  // One read is what the format expects; loop only over short reads so that
  // a file on a slow file system is not taken as truncated.
  size_t have = 0;
  while (have < static_cast<size_t>(size)) {
    ssize_t n = ::read(file.get(), buffer.get() + have, static_cast<size_t>(size) - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadFailed();
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have != static_cast<size_t>(size)) {
    errno = EIO;
    return ReadFailed();
  }
  try {
    out->assign(buffer.get(), have);
  } catch (const std::bad_alloc&) {
    return kReadNoMemory;
  }
  return 0;
}

int32_t CheckFileSign(const std::string& path) {
  std::string data;
  int32_t rc = ReadWholeFile(path.c_str(), &data, 0);
  if (rc != 0) return rc;
  return CheckBufferSign(data);
}

int32_t CheckBufferSign(const std::string& data, size_t* signed_length) {
  int rc = zumsign::sign_check_buffer(data.data(), data.size(), signed_length, true, nullptr, 0, false);
  return rc == 0 ? 0 : kSignNotValid;
}
