#pragma once
// The one table of check statuses and policy actions: each status's name in
// logs and statistics, its word in templates and in the configuration's
// status lists, and the group's action for it; each action's words.
#include <cstdint>
#include <span>

#include "gateway/config/check_status.h"

class CPolicyGroup;

struct CheckStatusRow {
  int32_t status;
  const char* name;               // logs, statistics, notes: "CLEAN" ... "DETECTED"
  const char* template_word;      // SCAN_RESULT: the name, except "INFECTED" for DETECTED
  const char* config_word;        // in the configuration's status lists ("infected"); null: none names it
  bool reports_names;             // the engine's names of such a part go into its group's note and the log
  int32_t CPolicyGroup::*action;  // the group's action for a part of the status; null: it passes
};

struct PolicyActionRow {
  int32_t action;
  const char* config_word;    // the configuration's word ("cure")
  const char* template_word;  // PARTACTION ("cured")
};

// Every status, in the order of their codes.
std::span<const CheckStatusRow> CheckStatuses();
// The row of a status; null for a value that is none.
const CheckStatusRow* FindCheckStatus(int32_t status);
// Every action, in the order of their codes.
std::span<const PolicyActionRow> PolicyActions();
// The row of an action; null for a value that is none.
const PolicyActionRow* FindPolicyAction(int32_t action);
