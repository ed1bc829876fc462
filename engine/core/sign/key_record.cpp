// Key records: loaded in raw or text form with their checksum, and the
// verification of a line with the loaded key.
#include "engine/core/sign/key_record.h"

#include <cstring>

#include "engine/core/sign/montgomery.h"
#include "engine/core/sign/sign_codes.h"
#include "engine/core/sign/sign_group.h"
#include "engine/core/sign/text_encoding.h"

namespace zumsign {
namespace {

// Built byte by byte with the lowest first, so neither alignment nor the host's byte order
// matters: 01 02 00 00 gives 0x201.
uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

bool IsTextForm(const uint8_t* p, size_t size) {
  return size >= 4 && (std::memcmp(p, "0001", 4) == 0 || std::memcmp(p, "0002", 4) == 0);
}

// The layout is checksum at 0, length at 4, version at 6, identifier length at 10, identifier from
// 12, then the key parts. The verifier is written only after the last check, so a refused key
// leaves it unchanged; a null verifier only checks the record.
int LoadRaw(SignVerifier* verifier, const uint8_t* p, size_t size, size_t* record_length) {
  if (size < 12) return kSignBadKey;
  size_t length = ReadU16(p + 4);
  // The length must be held against the size before the checksum, which reads that many bytes.
  if (length < kKeyRecordMin || length > kKeyRecordMax || length > size) return kSignBadKey;
  if (ReadU32(p) != key_record_checksum(p, length)) return kSignBadKey;
  if (static_cast<int32_t>(ReadU32(p + 6)) > kKeyVersion) return kSignKeyVersion;
  size_t id_length = ReadU16(p + 10);
  if (id_length < kKeyIdMin || id_length > kKeyIdMax || 12 + id_length > length) return kSignBadKey;
  // Cannot wrap, as the line above ensures 12 + id_length <= length. A 228-byte record leaves 216
  // - id_length bytes.
  size_t parts_length = length - 12 - id_length;
  if (parts_length > kKeyParts * kKeyPartSize) return kSignBadKey;
  if (record_length != nullptr) *record_length = length;
  if (verifier == nullptr) return kSignOk;
  std::memcpy(verifier->marker, kSignerMarker, sizeof(verifier->marker));
  // Zeroed first because sign_verify_line hashes the whole array, where remains of a longer
  // identifier would change the digest.
  std::memset(verifier->identifier, 0, sizeof(verifier->identifier));
  std::memcpy(verifier->identifier, p + 12, id_length);
  std::memset(verifier->parts, 0, sizeof(verifier->parts));
  std::memcpy(verifier->parts, p + 12 + id_length, parts_length);
  return kSignOk;
}

}  // namespace

uint32_t key_record_checksum(const uint8_t* record, size_t length) {
  // The first four bytes hold the checksum itself and are left out of the sum.
  return length < 4 ? 0 : byte_sum(record + 4, length - 4);
}

int sign_load_key(SignVerifier* verifier, SignKeyRef key, size_t* record_length) {
  if (key.data == nullptr) return kSignBadArguments;
  const auto* p = static_cast<const uint8_t*>(key.data);
  if (!IsTextForm(p, key.size)) return LoadRaw(verifier, p, key.size, record_length);
  const char* text = reinterpret_cast<const char*>(p + 4);
  size_t symbols = sign_text_symbol_run(text, key.size - 4);
  // An upper bound of the decoded size, tested before decoding into the fixed buffer: 10 symbols
  // give 2 + 6 = 8 bytes.
  if (symbols % 4 + symbols / 4 * 3 > kKeyRecordMax) return kSignBadKey;
  uint8_t raw[kKeyRecordMax];
  size_t decoded = sign_text_decode(text, symbols, raw, sizeof(raw));
  return LoadRaw(verifier, raw, decoded, record_length);
}

// Recomputes the commitment from s, r and the key parts, then hashes it after the marker and
// identifier; the line is valid when the digest starts with r. A key must have been loaded and
// data_hash finished before.
int sign_verify_line(SignVerifier* verifier) {
  uint8_t commitment[kMontBytes];
  sign_commitment(verifier->s, verifier->r, verifier->parts[0], verifier->parts[1], verifier->parts[2], commitment);

  // The chaining words carry on from the signed data's finished hash.
  Sha1State hash{};
  sha1_init(&hash);
  std::memcpy(hash.h, verifier->data_hash.h, sizeof(hash.h));
  sha1_update(&hash, verifier->marker, kSignerMarkerSize);
  sha1_update(&hash, verifier->identifier, sizeof(verifier->identifier));
  sha1_update(&hash, commitment, sizeof(commitment));
  sha1_final(&hash);
  return std::memcmp(hash.digest, verifier->r, 9) == 0 ? kSignOk : kSignLineMismatch;
}

uint32_t sign_version() { return 0xffffff; }

}  // namespace zumsign
