// The words of check statuses and actions, as the one table in
// gateway/config/check_status_table.h gives them.
#include "gateway/analysis/check_status_names.h"

#include <algorithm>

#include "gateway/config/check_status_table.h"

// Each lookup finds the row of a status or action in the shared table and returns one column of
// it, or a fallback when there is no row.
std::string GetStatusName(int32_t status) {
  const CheckStatusRow* row = FindCheckStatus(status);
  return row ? row->name : std::string();
}

const char* StatusWord(int32_t status) {
  const CheckStatusRow* row = FindCheckStatus(status);
  return row ? row->template_word : nullptr;
}

bool ReportsNames(int32_t status) {
  const CheckStatusRow* row = FindCheckStatus(status);
  return row && row->reports_names;
}

bool ReportsNames(const CheckStatusSet& statuses) {
  // An empty set gives false; the int32_t parameter selects the overload for one status.
  return std::any_of(statuses.begin(), statuses.end(), [](int32_t status) { return ReportsNames(status); });
}

const char* ActionWord(int32_t action) {
  const PolicyActionRow* row = FindPolicyAction(action);
  // Unlike StatusWord, an unknown value never gives null here.
  return row ? row->template_word : "pass";
}
