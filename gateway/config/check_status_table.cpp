// The rows of the check-status and policy-action tables.
#include "gateway/config/check_status_table.h"

#include <array>

#include "gateway/config/policy_group.h"

namespace {
// Rows follow the code order that CheckStatuses() promises. The size is written by hand: with a
// row missing, the array would end in a zeroed one, a second code 0 with a null name. CLEAN has
// neither configuration word nor action, so users of a row must test both for null.
constexpr std::array<CheckStatusRow, 7> kStatuses{{
    {CS_CLEAN, "CLEAN", "CLEAN", nullptr, false, nullptr},
    {CS_CURED, "CURED", "CURED", "disinfected", true, &CPolicyGroup::ActionDisinfected},
    {CS_SUSPICION, "SUSPICION", "SUSPICION", "suspicious", true, &CPolicyGroup::ActionSuspicious},
    {CS_PROTECTED, "PROTECTED", "PROTECTED", "protected", true, &CPolicyGroup::ActionProtected},
    {CS_ERROR, "ERROR", "ERROR", "error", false, &CPolicyGroup::ActionError},
    {CS_FILTERED, "FILTERED", "FILTERED", "filtered", false, &CPolicyGroup::ActionFiltered},
    {CS_DETECTED, "DETECTED", "INFECTED", "infected", true, &CPolicyGroup::ActionInfected},
}};

constexpr std::array<PolicyActionRow, 4> kActions{{
    {ACTION_PASS, "pass", "pass"},
    {ACTION_REMOVE, "remove", "remove"},
    {ACTION_CURE, "cure", "cured"},
    {ACTION_PLACEHOLDER, "placeholder", "placeholder"},
}};

// The member pointer names the column to compare, so one search serves both tables: action 2 finds
// the "cure" row, status 7 matches none and gives null.
template <typename Row, size_t N>
const Row* FindRow(const std::array<Row, N>& rows, int32_t code, int32_t Row::*key) {
  for (const Row& row : rows) {
    if (row.*key == code) return &row;
  }
  return nullptr;
}
}  // namespace

// The view and the row pointers refer to static tables, so they stay valid.
std::span<const CheckStatusRow> CheckStatuses() { return kStatuses; }
const CheckStatusRow* FindCheckStatus(int32_t status) { return FindRow(kStatuses, status, &CheckStatusRow::status); }
std::span<const PolicyActionRow> PolicyActions() { return kActions; }
const PolicyActionRow* FindPolicyAction(int32_t action) { return FindRow(kActions, action, &PolicyActionRow::action); }
