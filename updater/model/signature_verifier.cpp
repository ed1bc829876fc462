// Signature checks of update files over the engine's data-file check.
#include "updater/model/signature_verifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/core/sign/check_file_sign.h"

namespace {

// Offsets of the signature text from the end of a signed file: the last
// line is 64 bytes, its text starts after 4 and ends 2 before the end.
constexpr size_t kTextFromEnd = 60;

// The whole content of a regular file. Anything else (a folder, a device,
// a pipe) has no size to trust and is never a signed update file.
bool ReadRegularFile(const char* path, std::string* out) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    try {
      out->reserve(static_cast<size_t>(st.st_size));
      char block[65536];
      for (;;) {
        ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        out->append(block, static_cast<size_t>(n));
      }
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

int SignatureVerifier::CheckFileSignature(const char* path) {
  std::string data;
  if (!ReadRegularFile(path, &data)) return -1;
  return CheckBufferSignature(data, nullptr);
}

int SignatureVerifier::CheckBufferSignature(const std::string& data, size_t* textLength) {
  size_t length = 0;
  if (CheckBufferSign(data, &length) < 0) return -1;
  if (textLength != nullptr) *textLength = length;
  return 0;
}

int SignatureVerifier::ReadSignedFile(const char* path, std::string* content, std::string* text) {
  std::string data;
  size_t length = 0;
  if (!ReadRegularFile(path, &data) || CheckBufferSignature(data, &length) != 0 || data.size() < kTextFromEnd ||
      length > data.size()) {
    return -1;
  }
  *text = data.substr(data.size() - kTextFromEnd, kFileSignatureLength);
  data.resize(length);
  *content = std::move(data);
  return 0;
}

int SignatureVerifier::GetFileSignature(const char* path, char** out) {
  // One read: the text handed out is taken from the bytes that passed the
  // check, not from a second open that could see another file.
  std::string data;
  if (!ReadRegularFile(path, &data)) return -1;
  if (CheckBufferSignature(data, nullptr) != 0) return -1;
  if (data.size() < kTextFromEnd) return -1;
  char* copy = static_cast<char*>(std::malloc(kFileSignatureLength + 1));
  if (copy == nullptr) {
    *out = nullptr;
    return -2;
  }
  std::memcpy(copy, data.data() + data.size() - kTextFromEnd, kFileSignatureLength);
  copy[kFileSignatureLength] = '\0';
  *out = copy;
  return 0;
}
