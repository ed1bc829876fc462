// The constants of the signature group, made once by "signtool genparams".
#include "engine/core/sign/sign_group.h"

namespace zumsign {
namespace {

// Made once with "signtool genparams"; the signing tool and every verifier
// must use the same values.
#include "engine/core/sign/sign_group_params.inc"

SignGroup MakeGroup() {
  SignGroup group{};
  group.modulus = kModulus;
  group.n_prime = kNPrime;
  for (int i = 0; i < kBaseCount * kOddPowers; ++i) group.base_powers[i] = kBasePowers[i];
  group.order = kOrder;
  return group;
}

}  // namespace

const char kSignerMarker[kSignerMarkerSize + 1] = "vestra.datasign.v1.0";

const SignGroup& sign_group() {
  static const SignGroup group = MakeGroup();
  return group;
}

}  // namespace zumsign
