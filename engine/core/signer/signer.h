#pragma once
// The signing side of the data-file signatures, for the signing tool and
// tests.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/sign/sign_group.h"

// The signing side of the data-file signatures: group parameters, key pairs,
// key records and signature lines. Used by the signing tool and by tests
// that sign data at run time; the verifying programs do not link it.

namespace zumsign {

inline constexpr size_t kPrivateKeyBytes = 18;

struct GroupParams {
  uint16_t modulus[32];
  uint16_t n_prime;
  uint16_t base_powers[kBaseCount * kOddPowers][32];
  uint16_t order[kOrderDigits];
};

struct PrivateKey {
  std::string identifier;
  std::array<uint8_t, kPrivateKeyBytes> x{};  // secret exponent, little-endian, below q
};

// Makes a new group: a 144-bit prime q, a 512-bit prime p with q | p-1, a
// generator g of the order-q subgroup and the bases B_j = g^(2^(24 j)).
bool GenerateGroupParams(GroupParams* out);
// The C++ text of sign_group_params.inc.
std::string FormatGroupParams(const GroupParams& params);

// A key identifier must be 23 to 128 printable ASCII characters without
// '<', '>', '&', quotes or backslash (it appears in signature texts).
bool ValidKeyIdentifier(const std::string& identifier);

// New key pair in the built-in group.
bool GenerateKey(const std::string& identifier, PrivateKey* key);
// The raw public key record (12 + identifier + three 64-byte key parts).
std::vector<uint8_t> PublicKeyRecord(const PrivateKey& key);
// "0001" followed by the raw record in the text encoding.
std::string KeyRecordText(const std::vector<uint8_t>& record);

std::string FormatPrivateKey(const PrivateKey& key);
bool ParsePrivateKey(const std::string& text, PrivateKey* key);

// Appends one signature line of `key` to `data`, after any block already
// there (which stays out of the signed data). False when the block already
// holds 20 lines or the data is empty.
bool AppendSignature(std::string* data, const PrivateKey& key);

// The 64-byte signature line of `key` over the first `signed_length` bytes.
std::string SignatureLine(const void* data, size_t signed_length, const PrivateKey& key);

// The 58-character signature text of the last line of a signed file, or "".
std::string SignatureText(const std::string& data);

}  // namespace zumsign
