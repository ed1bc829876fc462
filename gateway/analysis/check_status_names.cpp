#include "gateway/analysis/check_status_names.h"

#include <algorithm>

namespace {
// Indexed by status; the null entry ends the table.
constexpr const char* kStatusNames[] = {"CLEAN", "CURED",    "SUSPICION", "PROTECTED",
                                        "ERROR", "FILTERED", "DETECTED",  nullptr};
constexpr const char* kActionWords[] = {"pass", "remove", "cured", "placeholder"};

bool IsStatus(int32_t status) { return status >= CS_CLEAN && status <= CS_DETECTED; }
}  // namespace

std::string GetStatusName(int32_t status) { return IsStatus(status) ? kStatusNames[status] : std::string(); }

const char* StatusWord(int32_t status) {
  if (!IsStatus(status)) return nullptr;
  return status == CS_DETECTED ? "INFECTED" : kStatusNames[status];
}

bool ReportsNames(int32_t status) {
  return status == CS_CURED || status == CS_SUSPICION || status == CS_PROTECTED || status == CS_DETECTED;
}

bool ReportsNames(const CheckStatusSet& statuses) {
  return std::any_of(statuses.begin(), statuses.end(), [](int32_t status) { return ReportsNames(status); });
}

const char* ActionWord(int32_t action) {
  return action >= ACTION_PASS && action <= ACTION_PLACEHOLDER ? kActionWords[action] : "pass";
}
