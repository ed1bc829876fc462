// Signature checks of update files over the engine's data-file check.
#include "updater/model/signature_verifier.h"

#include <cstdlib>
#include <cstring>

#include "engine/core/sign/check_file_sign.h"

namespace {

// Offsets of the signature text from the end of a signed file: the last
// line is 64 bytes, its text starts after 4 and ends 2 before the end.
constexpr size_t kTextFromEnd = 60;

}  // namespace

int SignatureVerifier::CheckFileSignature(const char* path) {
  return CheckFileSign(std::string(path)) < 0 ? -1 : 0;
}

int SignatureVerifier::CheckBufferSignature(const std::string& data, size_t* textLength) {
  size_t length = 0;
  if (CheckBufferSign(data, &length) < 0) return -1;
  if (textLength != nullptr) *textLength = length;
  return 0;
}

int SignatureVerifier::GetFileSignature(const char* path, char** out) {
  // One read: the text handed out is taken from the bytes that passed the
  // check, not from a second open that could see another file.
  std::string data;
  if (ReadWholeFile(path, &data, 0) != 0) return -1;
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
