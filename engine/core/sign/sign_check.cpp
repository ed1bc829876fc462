// The signature check: the lines found at the end of the data, the data
// hashed, and each line verified with the keys given or built in.
#include "engine/core/sign/sign_check.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/core/sign/sign_codes.h"
#include "engine/core/sign/text_encoding.h"

namespace zumsign {
namespace {

bool ArgumentsBad(bool use_builtin, const SignKeyRef* keys, size_t key_count) {
  if (keys != nullptr && key_count == 0) return true;
  return keys == nullptr && !use_builtin;
}

// Runs the keys over the lines, which come in the order they are to be
// preferred when two carry the same key identifier.
int VerifyWithKeys(const Sha1State& data_hash, const uint8_t* const* lines, size_t line_count, bool use_builtin,
                   const SignKeyRef* keys, size_t key_count, bool all_keys) {
  std::unique_ptr<SignVerifier> verifier(new (std::nothrow) SignVerifier);
  if (!verifier) return kSignNoMemory;
  bool some_line = false;
  size_t total = (use_builtin ? 1 : 0) + (keys != nullptr ? key_count : 0);
  for (size_t k = 0; k < total; ++k) {
    SignKeyRef key = use_builtin ? (k == 0 ? sign_builtin_key() : keys[k - 1]) : keys[k];
    if (key.data == nullptr) return kSignBadArguments;
    std::memset(verifier.get(), 0, sizeof(SignVerifier));
    verifier->data_hash = data_hash;
    int rc = sign_load_key(verifier.get(), key, nullptr);
    if (rc != kSignOk) return rc;

    const uint8_t* line = nullptr;
    for (size_t i = 0; i < line_count && line == nullptr; ++i) {
      if (std::memcmp(lines[i] + 4, verifier->identifier, kKeyIdOnLine) == 0) line = lines[i];
    }
    bool verified = false;
    if (line != nullptr) {
      some_line = true;
      uint8_t value[kSignValueBytes] = {};
      sign_text_decode(reinterpret_cast<const char*>(line + 4 + kKeyIdOnLine), kSignValueSymbols, value, sizeof(value));
      std::memcpy(verifier->s, value, 18);
      std::memcpy(verifier->r, value + 18, 9);
      verified = sign_verify_line(verifier.get()) == kSignOk;
    }
    if (!all_keys && verified) return kSignOk;
    if (all_keys && !verified) return line != nullptr ? kSignBadSignature : kSignNoLine;
  }
  if (all_keys) return kSignOk;
  return some_line ? kSignBadSignature : kSignNoLine;
}

void HashData(Sha1State* state, const uint8_t* data, size_t length) {
  while (length > 0) {
    size_t piece = length < kSha1Chunk ? length : kSha1Chunk;
    sha1_update(state, data, piece);
    data += piece;
    length -= piece;
  }
}

// Finds the block in the last `held` bytes (`hashed` bytes before them are
// already in `hash`), finishes the hash of the signed data and tries the keys.
// The stream form takes the block from the very start of the data and
// prefers the earliest of two lines of one key.
int FinishCheck(Sha1State* hash, uint64_t hashed, const uint8_t* rest, size_t held, size_t* signed_length,
                bool use_builtin, const SignKeyRef* keys, size_t key_count, bool all_keys, bool stream) {
  const uint8_t* newest_first[kSignMaxLines];
  size_t count = kSignMaxLines;
  size_t rest_data = 0;
  if (held == 0) return kSignNoLine;
  sign_find_lines(rest, static_cast<int64_t>(held), newest_first, &count, &rest_data, stream || hashed > 0);
  if (signed_length != nullptr) *signed_length = static_cast<size_t>(hashed + rest_data);
  if (count == 0) return kSignNoLine;
  HashData(hash, rest, rest_data);
  sha1_final(hash);
  if (!stream) return VerifyWithKeys(*hash, newest_first, count, use_builtin, keys, key_count, all_keys);
  const uint8_t* file_order[kSignMaxLines];
  for (size_t i = 0; i < count; ++i) file_order[i] = newest_first[count - 1 - i];
  return VerifyWithKeys(*hash, file_order, count, use_builtin, keys, key_count, all_keys);
}

int CheckWhole(const uint8_t* data, size_t length, size_t* signed_length, bool use_builtin, const SignKeyRef* keys,
               size_t key_count, bool all_keys, bool stream) {
  Sha1State hash;
  sha1_init(&hash);
  return FinishCheck(&hash, 0, data, length, signed_length, use_builtin, keys, key_count, all_keys, stream);
}

}  // namespace

bool sign_is_line(const uint8_t* p) {
  return std::memcmp(p, kSignLineHead, sizeof(kSignLineHead)) == 0 &&
         std::memcmp(p + kSignLineSize - 2, kSignLineTail, sizeof(kSignLineTail)) == 0;
}

int sign_find_lines(const uint8_t* data, int64_t length, const uint8_t** lines, size_t* count, size_t* signed_length,
                    bool allow_at_start) {
  if (length <= 0 || data == nullptr || count == nullptr) return kSignBadArguments;
  size_t capacity = *count;
  size_t found = 0;
  auto end = static_cast<size_t>(length);
  size_t lowest = allow_at_start ? kSignLineSize : kSignLineSize + 1;
  while (found < capacity && end >= lowest && sign_is_line(data + end - kSignLineSize)) {
    end -= kSignLineSize;
    if (lines != nullptr) lines[found] = data + end;
    ++found;
  }
  *count = found;
  if (signed_length != nullptr) *signed_length = end;
  return kSignOk;
}

int sign_check_buffer(const void* data, size_t length, size_t* signed_length, bool use_builtin, const SignKeyRef* keys,
                      size_t key_count, bool all_keys) {
  if (data == nullptr || length == 0 || ArgumentsBad(use_builtin, keys, key_count)) return kSignBadArguments;
  return CheckWhole(static_cast<const uint8_t*>(data), length, signed_length, use_builtin, keys, key_count, all_keys,
                    false);
}

int sign_check_stream(SignReader reader, void* handle, void* buffer, size_t buffer_size, size_t* signed_length,
                      bool use_builtin, const SignKeyRef* keys, size_t key_count, bool all_keys) {
  if (buffer == nullptr || buffer_size < kSignMinWorkBuffer) return kSignSmallBuffer;
  if (ArgumentsBad(use_builtin, keys, key_count)) return kSignBadArguments;
  if (signed_length != nullptr) *signed_length = 0;
  if (reader == nullptr) {
    return CheckWhole(static_cast<const uint8_t*>(buffer), buffer_size, signed_length, use_builtin, keys, key_count,
                      all_keys, true);
  }

  // Everything but the last 20 lines' worth of bytes is hashed as it arrives;
  // those last bytes wait here until the end shows where the block starts.
  constexpr size_t kTail = kSignMaxLines * kSignLineSize;
  std::unique_ptr<uint8_t[]> tail(new (std::nothrow) uint8_t[kTail + buffer_size]);
  if (!tail) return kSignNoMemory;
  size_t held = 0;
  uint64_t hashed = 0;
  Sha1State hash;
  sha1_init(&hash);

  auto* chunk = static_cast<uint8_t*>(buffer);
  bool last = false;
  while (!last) {
    int64_t n = reader(handle, buffer, buffer_size);
    if (n < 0 || static_cast<uint64_t>(n) > buffer_size) return kSignReadFailed;
    auto got = static_cast<size_t>(n);
    last = got < buffer_size;
    std::memcpy(tail.get() + held, chunk, got);
    held += got;
    if (held > kTail) {
      size_t excess = held - kTail;
      HashData(&hash, tail.get(), excess);
      hashed += excess;
      std::memmove(tail.get(), tail.get() + excess, kTail);
      held = kTail;
    }
  }

  return FinishCheck(&hash, hashed, tail.get(), held, signed_length, use_builtin, keys, key_count, all_keys, true);
}

}  // namespace zumsign
