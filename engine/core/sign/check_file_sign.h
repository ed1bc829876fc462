#pragma once
// The updater's whole-file signature checks and their result codes.

#include <cstddef>
#include <cstdint>
#include <string>

// Whole-file signature checks against the built-in key, as the updater uses
// them for downloaded update files.

inline constexpr int32_t kSignNotValid = static_cast<int32_t>(0x810A0002u);
inline constexpr int32_t kReadNoOutput = static_cast<int32_t>(0x80070057u);
inline constexpr int32_t kReadTooLarge = static_cast<int32_t>(0x80004005u);
inline constexpr int32_t kReadNoMemory = static_cast<int32_t>(0x8007000Eu);
inline constexpr int32_t kReadFailed = static_cast<int32_t>(0x810A0011u);

// Reads the whole file into `out`; a nonzero `limit` refuses larger files.
// The last system error of a failure is kept for GetSavedErrno.
int32_t ReadWholeFile(const char* path, std::string* out, uint64_t limit);

void SaveErrno();
int GetSavedErrno();
void SetSavedErrno(int value);

int32_t CheckFileSign(const std::string& path);
int32_t CheckBufferSign(const std::string& data, size_t* signed_length = nullptr);
