// Signature checks of update files over the engine's data-file check.
#include "updater/model/signature_verifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/file_read.h"
#include "common/unique_fd.h"
#include "engine/core/sign/check_file_sign.h"
#include "updater/model/no_follow.h"

namespace {

// Offsets of the signature text from the end of a signed file: the last
// line is 64 bytes, its text starts after 4 and ends 2 before the end.
constexpr size_t kTextFromEnd = 60;

// The whole content of a regular file, opened without following a link or
// waiting (no_follow.h). Anything else (a folder, a device, a FIFO) has no
// size to trust and is never a signed update file; errno then tells what
// was refused.
bool ReadRegularFile(const char* path, std::string* out) {
  const UniqueFd fd = OpenNoFollow(path, O_RDONLY);
  return fd.ok() && ReadToEnd(fd.get(), *out);
}

// A file refused for what it is (a link, a FIFO) is named in the log: the
// run that asked ends on it, and the operator must see why.
void NoteRefused(Log* log, const char* path) {
  const char* kind = RefusalText(path, errno);
  if (log != nullptr && kind != nullptr) log->Write("upd_sign", kLogError, "'%s' is %s: it is not read", path, kind);
}

}  // namespace

int SignatureVerifier::CheckFileSignature(const char* path) {
  std::string data;
  if (!ReadRegularFile(path, &data)) {
    NoteRefused(log_, path);
    return -1;
  }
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
  if (!ReadRegularFile(path, &data)) {
    NoteRefused(log_, path);
    return -1;
  }
  if (CheckBufferSignature(data, &length) != 0 || data.size() < kTextFromEnd || length > data.size()) {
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
  if (!ReadRegularFile(path, &data)) {
    NoteRefused(log_, path);
    return -1;
  }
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
