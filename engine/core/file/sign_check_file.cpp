// The signature check of a file read through the file layer.
#include "engine/core/file/sign_check_file.h"

#include <memory>
#include <new>

#include "engine/core/file/file_layer.h"
#include "engine/core/sign/sign_check.h"
#include "engine/core/sign/sign_codes.h"

namespace zumsign {
namespace {

// Runs the stream signature check over a file opened through the file layer, using one 8192-byte
// buffer, so that a memory file and a disk file are checked alike.
constexpr size_t kChunk = 8192;

// The result is signed, so that a failed read gives -1 while the end of the file gives 0.
int64_t ReadChunk(void* handle, void* buffer, size_t size) {
  uint32_t count = 0;
  if (!zumio::ReadFile(static_cast<zumio::HANDLE>(handle), buffer, static_cast<uint32_t>(size), &count, nullptr)) {
    return -1;
  }
  return count;
}

}  // namespace

int sign_check_file(const char* path, bool use_builtin, const SignKeyRef* keys, size_t key_count, bool all_keys) {
  zumio::HANDLE file = zumio::CreateFile(path, zumio::GENERIC_READ, 0, nullptr, zumio::OPEN_EXISTING, 0, nullptr);
  if (file == zumio::INVALID_HANDLE_VALUE) return kSignOpenFailed;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kChunk]);
  int rc =
      buffer ? sign_check_stream(ReadChunk, file, buffer.get(), kChunk, nullptr, use_builtin, keys, key_count, all_keys)
             : kSignNoMemory;
  // Reached without memory for the buffer too, so a handle once opened is closed on either path.
  zumio::CloseHandle(file);
  return rc;
}

}  // namespace zumsign
