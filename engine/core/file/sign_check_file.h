#pragma once
// The signature check of a file by its path.

#include <cstddef>

#include "engine/core/sign/key_record.h"

namespace zumsign {

// Verifies a file by path, reading it through the file layer in 8192-byte
// chunks: -1007 when it does not open, else the codes of sign_check_stream.
int sign_check_file(const char* path, bool use_builtin, const SignKeyRef* keys, size_t key_count, bool all_keys);

}  // namespace zumsign
