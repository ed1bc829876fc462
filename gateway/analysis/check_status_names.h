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
// Whether the engine's names of a part of the status go into its group's
// note and the log (CURED, SUSPICION, PROTECTED, DETECTED); for a part that
// stands for several statuses, whether one of them does.
bool ReportsNames(int32_t status);
bool ReportsNames(const CheckStatusSet& statuses);
// The PARTACTION value: "pass", "remove", "cured", "placeholder".
const char* ActionWord(int32_t action);
