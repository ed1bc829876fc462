// BasesIdentityDigest: the digest of a loaded base set, taken as the bases
// load.
#include "engine/service/process/bases_identity.h"

#include <algorithm>
#include <cstring>

#include "engine/core/bases/base_set.h"

namespace {

void AddNumber(skant::Sha256& hash, uint64_t value) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  hash.Update(bytes, sizeof bytes);
}

}  // namespace

void BasesIdentityDigest::Begin(uint32_t engine_version) {
  hash_ = skant::Sha256();
  identity_ = {};
  collecting_ = true;
  // Another engine may find in the same bases what this one did not.
  AddNumber(hash_, engine_version);
}

void BasesIdentityDigest::Add(const SignCheckSubject& subject, int32_t verdict) {
  if (!collecting_) return;
  // Every part is preceded by its length, so no two sequences of files
  // give the same stream.
  const size_t path_length = subject.path != nullptr ? std::strlen(subject.path) : 0;
  AddNumber(hash_, path_length);
  hash_.Update(subject.path, path_length);
  AddNumber(hash_, static_cast<uint32_t>(verdict));
  AddNumber(hash_, subject.bytes != nullptr ? 1 : 0);
  if (subject.bytes == nullptr) return;
  AddNumber(hash_, subject.bytes->size());
  hash_.Update(subject.bytes->data(), subject.bytes->size());
}

void BasesIdentityDigest::Finish() {
  if (!collecting_) return;
  collecting_ = false;
  uint8_t digest[32];
  hash_.Final(digest);
  std::copy_n(digest, identity_.size(), identity_.begin());
  // A digest that came out all zero would read as unknown: nothing would be
  // trusted or stored under it, which is safe.
}

void BasesIdentityDigest::Abandon() {
  collecting_ = false;
  identity_ = {};
}
