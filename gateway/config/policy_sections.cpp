// The "vestra.policy" and "vestra.group:<name>" sections: their raw values
// become CPolicyGroup records when each section ends.
#include <strings.h>

#include "gateway/config/interceptor_config.h"

namespace {

bool IsCure(int32_t action) { return action == ACTION_CURE; }

}  // namespace

// Replacing the whole record also clears each given flag, so a key from the previous group cannot
// count as set in the next one. PolicySectionKeys is left alone, since only group values start
// afresh.
void CSMTPInterceptorConfig::BeginGroup() { GroupSectionKeys = CPolicySectionValues{}; }

// Copies the policy values without looking at their given flags, then keeps the result twice: in
// DefaultGroup, the base CommitGroup starts from, and as an entry of Groups named "policy", the
// name FindGroup falls back to. Each call appends another such entry.
void CSMTPInterceptorConfig::CommitPolicy() {
  PolicySeen = true;
  const CPolicySectionValues& k = PolicySectionKeys;
  CPolicyGroup& g = DefaultGroup;
  g.Name = "policy";
  g.Check = k.Check.value;
  g.ExcludeByName = k.ExcludeByName.value;
  g.IncludeByName = k.IncludeByName.value;
  g.IncludeByMime = k.IncludeByMime.value;
  g.ExcludeByMime = k.ExcludeByMime.value;
  g.NotifyAdminTemplate = k.NotifyAdminTemplate.value;
  g.NotifySenderTemplate = k.NotifySenderTemplate.value;
  g.NotifyRecipientTemplate = k.NotifyRecipientTemplate.value;
  g.PlaceholderTemplate = k.PlaceholderTemplate.value;
  g.AdminNotifyAddress = k.AdminNotifyAddress.value;
  g.QuarantinePath = k.QuarantinePath.value;
  g.BackupPath = k.BackupPath.value;
  g.NotifyAdmin = ParseStatusList(k.NotifyAdmin.value);
  g.NotifySender = ParseStatusList(k.NotifySender.value);
  g.NotifyRecipient = ParseStatusList(k.NotifyRecipient.value);
  g.BlockMessage = ParseStatusList(k.BlockMessage.value);
  g.SaveInQB = ParseStatusList(k.SaveInQB.value);
  // A missing or wrong action word throws out of the load here.
  g.ActionDisinfected = ParseAction(k.ActionDisinfected.value);
  g.ActionInfected = ParseAction(k.ActionInfected.value);
  g.ActionSuspicious = ParseAction(k.ActionSuspicious.value);
  g.ActionProtected = ParseAction(k.ActionProtected.value);
  g.ActionError = ParseAction(k.ActionError.value);
  g.ActionFiltered = ParseAction(k.ActionFiltered.value);
  Groups.push_back(g);
}

// Starts from a copy of DefaultGroup, overwrites what the section gave, checks the merged result
// and appends it. The two early returns drop the group; the later AddError calls record a problem
// but still append it.
void CSMTPInterceptorConfig::CommitGroup(const std::string& section_name) {
  const CPolicySectionValues& k = GroupSectionKeys;
  if (!PolicySeen) {
    AddError("Not found [vestra.policy] group but new group definition started.");
    return;
  }
  // One of the two keys is enough. The other list then stays empty, because CommitPolicy never
  // fills it in DefaultGroup.
  if (!k.Senders.given && !k.Recipients.given) {
    AddError("Not filled senders and recipients in this group.");
    return;
  }

  CPolicyGroup g = DefaultGroup;
  // Cuts at the first colon only: "vestra.group:a:b" gives "a:b" and "vestra.group:" gives an
  // empty name.
  g.Name = section_name.substr(section_name.find(':') + 1);
  if (k.Check.given) g.Check = k.Check.value;

  // A given list replaces the inherited one instead of extending it: "*.bat" in a group over
  // "*.exe" and "*.com" leaves just "*.bat".
  auto take_list = [](const CGivenValue<std::vector<std::string>>& from, std::vector<std::string>& to) {
    if (from.given) to = from.value;
  };
  take_list(k.Senders, g.Senders);
  take_list(k.Recipients, g.Recipients);
  take_list(k.ExcludeByName, g.ExcludeByName);
  take_list(k.IncludeByName, g.IncludeByName);
  take_list(k.IncludeByMime, g.IncludeByMime);
  take_list(k.ExcludeByMime, g.ExcludeByMime);

  // A given but empty text does replace the inherited one, which the placeholder check below
  // relies on.
  auto take_text = [](const CGivenValue<std::string>& from, std::string& to) {
    if (from.given) to = from.value;
  };
  take_text(k.NotifyAdminTemplate, g.NotifyAdminTemplate);
  take_text(k.NotifySenderTemplate, g.NotifySenderTemplate);
  take_text(k.NotifyRecipientTemplate, g.NotifyRecipientTemplate);
  take_text(k.PlaceholderTemplate, g.PlaceholderTemplate);

  // A value that failed its check is empty and leaves the inherited one.
  auto take_non_empty = [](const CGivenValue<std::string>& from, std::string& to) {
    if (from.given && !from.value.empty()) to = from.value;
  };
  take_non_empty(k.AdminNotifyAddress, g.AdminNotifyAddress);
  take_non_empty(k.QuarantinePath, g.QuarantinePath);
  take_non_empty(k.BackupPath, g.BackupPath);

  // A given "none" yields an empty set and so switches off what the policy had set.
  auto take_statuses = [](const CGivenValue<std::string>& from, CheckStatusSet& to) {
    if (from.given) to = ParseStatusList(from.value);
  };
  take_statuses(k.NotifyAdmin, g.NotifyAdmin);
  take_statuses(k.NotifySender, g.NotifySender);
  take_statuses(k.NotifyRecipient, g.NotifyRecipient);
  take_statuses(k.BlockMessage, g.BlockMessage);
  take_statuses(k.SaveInQB, g.SaveInQB);

  // A refused word throws EInvalidValue before the group is appended.
  auto take_action = [](const CGivenValue<std::string>& from, int32_t& to) {
    if (from.given) to = ParseAction(from.value);
  };
  take_action(k.ActionDisinfected, g.ActionDisinfected);
  take_action(k.ActionInfected, g.ActionInfected);
  take_action(k.ActionSuspicious, g.ActionSuspicious);
  take_action(k.ActionProtected, g.ActionProtected);
  take_action(k.ActionError, g.ActionError);
  take_action(k.ActionFiltered, g.ActionFiltered);

  // Cure is meaningful only for parts that were disinfected.
  if (IsCure(g.ActionInfected)) AddError("invalid value cured for infected");
  if (IsCure(g.ActionSuspicious)) AddError("invalid value cured for suspicious");
  if (IsCure(g.ActionProtected)) AddError("invalid value cured for protected");
  if (IsCure(g.ActionFiltered)) AddError("invalid value cured for filtered");
  if (IsCure(g.ActionError)) AddError("invalid value cured for error");

  // The test looks at merged values, so an inherited placeholder action counts as much as one
  // written in this section.
  const int32_t actions[] = {g.ActionDisinfected, g.ActionInfected, g.ActionSuspicious,
                             g.ActionProtected,   g.ActionError,    g.ActionFiltered};
  bool placeholder = false;
  for (int32_t action : actions) placeholder = placeholder || action == ACTION_PLACEHOLDER;
  if (placeholder && g.PlaceholderTemplate.empty()) AddError("placeholder is not defined");

  Groups.push_back(std::move(g));
}
