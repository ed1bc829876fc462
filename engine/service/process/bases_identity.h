// The identity of a loaded base set: a digest of the engine's version, the
// set list and every base file exactly as the loader read them, with the
// signature verdict of each, taken while the bases load.
#pragma once

#include <cstdint>

#include "engine/service/skant/sha256.h"
#include "engine/service/skant/skanter.h"

struct SignCheckSubject;

class BasesIdentityDigest {
 public:
  // Starts a load by the engine of this version; the identity is unknown
  // (all zero) until Finish.
  void Begin(uint32_t engine_version);
  // One file the loader read (the subject of its signature check) and the
  // verdict on it: a file the check refused changes what loads as much as
  // its bytes do. Nothing happens outside a load.
  void Add(const SignCheckSubject& subject, int32_t verdict);
  // Ends a load that succeeded.
  void Finish();
  // Ends a load that failed: the identity stays unknown.
  void Abandon();
  const Skant::BasesIdentity& identity() const { return identity_; }

 private:
  skant::Sha256 hash_;
  bool collecting_ = false;
  Skant::BasesIdentity identity_{};
};
