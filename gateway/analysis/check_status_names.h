#pragma once
// Names of the check statuses and the words templates see for statuses and
// actions.
#include <cstdint>
#include <string>

#include "gateway/config/check_status.h"

// "CLEAN" ... "DETECTED" for 0..6; empty for any other value.
std::string GetStatusName(int32_t status);
// The SCAN_RESULT value: the status name, except "INFECTED" for DETECTED.
// Null for a value outside 0..6.
const char* StatusWord(int32_t status);
// The PARTACTION value: "pass", "remove", "cured", "placeholder".
const char* ActionWord(int32_t action);
