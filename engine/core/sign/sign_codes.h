#pragma once
// The result codes of the signature check.

#include <cstdint>

// Result codes of the signature check.
namespace zumsign {

inline constexpr int kSignOk = 0;
inline constexpr int kSignLineMismatch = -100;
inline constexpr int kSignBadSignature = -1001;
inline constexpr int kSignBadKey = -1002;
inline constexpr int kSignNoMemory = -1003;
inline constexpr int kSignKeyVersion = -1004;
inline constexpr int kSignBadArguments = -1006;
inline constexpr int kSignOpenFailed = -1007;
inline constexpr int kSignNoLine = -1014;
inline constexpr int kSignReadFailed = -1015;
inline constexpr int kSignSmallBuffer = -1016;

}  // namespace zumsign
