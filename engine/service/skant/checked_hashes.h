// A test hook of the daemon and its engine processes: the SHA-256 of every
// object checked, one hex line each, appended to "checked" in a folder.
#pragma once

#include <cstdint>
#include <string>

#include "engine/service/skant/sha256.h"

// The environment variable that names the folder of the hook. Unset or
// empty (as in every production start), nothing is recorded.
inline constexpr char kCheckedHashesVariable[] = "VESTRA_TEST_CHECKED_HASHES";

// The folder the variable names, or empty.
std::string CheckedHashesFolder();

// The digest of the hash as a lower-case hex line with its line end.
std::string HashLine(skant::Sha256& hash);

// Appends the line to "checked" in folder, in one write with O_APPEND, so
// that lines of checks made at once do not mix; never through a link. A
// line that cannot be written is lost, nothing else.
void AppendHashLine(const std::string& folder, const std::string& line);
