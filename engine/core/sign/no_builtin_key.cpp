// No built-in verification key: for the signing tool, which the build runs to
// make the programs' key, so it cannot carry that key itself.
#include "engine/core/sign/key_record.h"
#include "engine/core/sign/sign_codes.h"

namespace zumsign {

int sign_get_builtin_key(void*, size_t, size_t* size) {
  if (size != nullptr) *size = 0;
  return kSignBadKey;
}

SignKeyRef sign_builtin_key() { return {}; }

}  // namespace zumsign
