// The verification key built into a program: the record in the generated
// builtin_key.inc, which each key library of the build compiles its own.
#include <cstring>

#include "engine/core/sign/key_record.h"
#include "engine/core/sign/sign_codes.h"

namespace zumsign {
namespace {

#include "engine/core/sign/builtin_key.inc"

static_assert(sizeof(kBuiltinKey) == kBuiltinKeySize, "the built-in key record must be 228 bytes");

}  // namespace

int sign_get_builtin_key(void* buffer, size_t capacity, size_t* size) {
  if (size != nullptr) *size = kBuiltinKeySize;
  if (buffer == nullptr) return kSignOk;  // a size query
  if (capacity < kBuiltinKeySize) return kSignSmallBuffer;
  std::memcpy(buffer, kBuiltinKey, kBuiltinKeySize);
  return kSignOk;
}

SignKeyRef sign_builtin_key() { return {kBuiltinKey, kBuiltinKeySize}; }

}  // namespace zumsign
