// Key records of the data-file signature check: their sizes, parsing and the
// built-in verification key.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/sign/sha1.h"

namespace zumsign {

inline constexpr size_t kKeyRecordMin = 35;
inline constexpr size_t kKeyRecordMax = 396;
inline constexpr size_t kKeyIdMin = 23;
inline constexpr size_t kKeyIdMax = 128;
inline constexpr size_t kKeyIdOnLine = 22;
inline constexpr size_t kKeyPartSize = 64;
inline constexpr int kKeyParts = 4;
inline constexpr size_t kBuiltinKeySize = 228;
inline constexpr int32_t kKeyVersion = 1;

// A key record in raw or text form, with the number of bytes available.
struct SignKeyRef {
  const void* data = nullptr;
  size_t size = 0;
};

// Working record of one key being tried.
struct SignVerifier {
  char marker[21];
  uint8_t identifier[kKeyIdMax];
  uint8_t parts[kKeyParts][kKeyPartSize];
  Sha1State data_hash;  // finished hash of the signed data
  uint8_t s[32];
  uint8_t r[32];
};

// Parses and checks a key record (either form); with a verifier given, loads
// the marker, the identifier and the key parts into it. The out length is the
// raw record length.
int sign_load_key(SignVerifier* verifier, SignKeyRef key, size_t* record_length);

// 0 when the s and r in the verifier verify, else -100.
int sign_verify_line(SignVerifier* verifier);

// The verification key built into the program. Which key that is, is chosen
// when the program is linked (builtin_key.cpp, no_builtin_key.cpp): the
// build's own key for the programs, the test key for test binaries, none for
// the signing tool. Without a key, sign_builtin_key() gives an empty
// reference (a check that asks for it fails with kSignBadArguments) and
// sign_get_builtin_key kSignBadKey.
//
// Gives the size of the built-in key record and copies it when it fits.
int sign_get_builtin_key(void* buffer, size_t capacity, size_t* size);
SignKeyRef sign_builtin_key();

uint32_t sign_version();

// The raw record is built from its parts; used by the signing side.
uint32_t key_record_checksum(const uint8_t* record, size_t length);

}  // namespace zumsign
