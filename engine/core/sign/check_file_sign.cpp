// Whole-file reads with their saved errno, and the signature check of a
// file or a buffer against the built-in key.
#include "engine/core/sign/check_file_sign.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "engine/core/sign/sign_check.h"
#include "common/file_open.h"
#include "common/file_read.h"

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
  // A file named by its caller: links are followed, but only a regular file
  // is read, and a FIFO put in its place never holds the read.
  const UniqueFd file = OpenGivenFile(path, O_RDONLY);
  if (!file.ok()) return ReadFailed();
  const size_t bound = limit == 0 || limit > kNoSizeBound ? kNoSizeBound : static_cast<size_t>(limit);
  if (!ReadToEnd(file.get(), *out, bound)) {
    if (errno == EFBIG) return kReadTooLarge;
    if (errno == ENOMEM) return kReadNoMemory;
    return ReadFailed();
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
