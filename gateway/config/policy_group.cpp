// Policy groups: which group a recipient falls in, the status lists and
// actions read from the configuration, and what a group reports.
#include "gateway/config/policy_group.h"

#include <strings.h>

#include <algorithm>

#include "gateway/config/check_status_table.h"
#include "gateway/core/log.h"
#include "gateway/core/mail_address.h"
#include "gateway/core/strings.h"
#include "template/wildcard.h"

namespace {

// The first mask that the already lower-cased text matches, compared in lower
// case; nullptr when none does. Empty masks never match.
const std::string* FirstLoweredMatch(const std::vector<std::string>& masks, const std::string& lowered_text) {
  // Masks are lowered for the comparison only; the returned pointer leads to the mask as
  // configured and holds as long as the list is not changed.
  for (const std::string& mask : masks) {
    if (mask.empty()) continue;
    if (vorn::wildcard_match(lowered_text, ToLowerString(mask))) return &mask;
  }
  return nullptr;
}

// "all" names every status a list can name.
void AddStatusWord(const std::string& word, CheckStatusSet& set) {
  const bool all = strcasecmp(word.c_str(), "all") == 0;
  for (const CheckStatusRow& row : CheckStatuses()) {
    // A row without a word cannot be named, not even by "all". A word that fits no row adds
    // nothing and raises no error.
    if (row.config_word && (all || strcasecmp(word.c_str(), row.config_word) == 0)) set.insert(row.status);
  }
}

}  // namespace

CheckStatusSet ParseStatusList(const std::string& text) {
  CheckStatusSet set;
  size_t start = 0;
  // The bound includes size() for text that ends in a separator: "all;" gives "all", then start is
  // 4, the last piece is empty and the loop breaks.
  while (start <= text.size()) {
    const auto end = text.find_first_of(",;", start);
    AddStatusWord(Trimmed(text.substr(start, end == std::string::npos ? end : end - start)), set);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return set;
}

int32_t ParseAction(const std::string& text) {
  const std::string word = Trimmed(text);
  if (!text.empty()) {
    for (const PolicyActionRow& row : PolicyActions()) {
      if (strcasecmp(word.c_str(), row.config_word) == 0) return row.action;
    }
  }
  // Unlike in a status list, an unknown or empty word is refused, so a misspelt action cannot pass
  // unnoticed.
  throw EInvalidValue("Invalid value :" + text);
}

bool MatchMaskList(const std::vector<std::string>& masks, const std::string& address, std::string& matched_mask) {
  const std::string* mask = FirstLoweredMatch(masks, ToLowerString(MailboxForRules(address)));
  if (!mask) return false;
  matched_mask = *mask;
  return true;
}

bool MatchIncludeExclude(const std::string& text, std::string& matched_include, const std::vector<std::string>& include,
                         const std::vector<std::string>& exclude) {
  matched_include.clear();
  if (include.empty() && exclude.empty()) return false;
  const std::string lowered = ToLowerString(text);
  if (!include.empty()) {
    const std::string* mask = FirstLoweredMatch(include, lowered);
    if (!mask) return false;
    matched_include = *mask;
  }
  // An empty include list lets every text through to this test. With include "*.exe" and exclude
  // "setup*", "A.EXE" gives true; "SETUP.EXE" gives false although matched_include already holds
  // "*.exe", so the mask counts only with a true result.
  return FirstLoweredMatch(exclude, lowered) == nullptr;
}

bool CPolicyGroup::SenderMatches(const std::string& sender) const {
  std::string unused;
  return MatchMaskList(Senders, sender, unused);
}

bool CPolicyGroup::RecipientMatches(const std::string& recipient) const {
  std::string unused;
  return MatchMaskList(Recipients, recipient, unused);
}

std::string_view WindowsSavedName(std::string_view name) {
  // The result is a view into name and must not outlive it. "a.txt. ." gives "a.txt"; a name of
  // dots and spaces alone gives an empty view.
  const size_t last = name.find_last_not_of(". ");
  return last == std::string_view::npos ? std::string_view() : name.substr(0, last + 1);
}

// A name is matched as it is written and as Windows saves the file: a mask
// for "*.scr" filters "e.scr." and "e.scr " too, which Windows saves as
// "e.scr".
bool CPolicyGroup::MatchesName(const std::vector<std::string>& names, std::string& matched_mask) const {
  for (const std::string& name : names) {
    if (MatchIncludeExclude(name, matched_mask, IncludeByName, ExcludeByName)) return true;
    const std::string_view saved = WindowsSavedName(name);
    // Equal sizes mean the same text, which needs no second test. One form that matches is enough:
    // with only "*.txt" excluded, "a.txt." still matches as written.
    if (saved.size() != name.size() &&
        MatchIncludeExclude(std::string(saved), matched_mask, IncludeByName, ExcludeByName)) {
      return true;
    }
  }
  return false;
}

bool CPolicyGroup::MatchesMime(const std::string& content_type, std::string& matched_mask) const {
  return MatchIncludeExclude(content_type, matched_mask, IncludeByMime, ExcludeByMime);
}

void CPolicyGroup::AddStatus(int32_t status) {
  if (MoreSevere(status, WorstStatus)) WorstStatus = status;
  // Kept apart so that ReportedStatus can look past a filter hit. The flags below, once set, stay
  // set until ResetGroups.
  if (status != CS_FILTERED && MoreSevere(status, WorstUnfilteredStatus)) WorstUnfilteredStatus = status;
  bBlock = bBlock || BlockMessage.contains(status);
  bNotifyAdmin = bNotifyAdmin || NotifyAdmin.contains(status);
  bNotifySender = bNotifySender || NotifySender.contains(status);
  bNotifyRecipient = bNotifyRecipient || NotifyRecipient.contains(status);
  bSave = bSave || SaveInQB.contains(status);
}

void CPolicyGroup::AddReason(const std::string& reason) {
  if (reason.empty()) return;
  size_t start = 0;
  while (start <= Reasons.size()) {
    const size_t end = std::min(Reasons.find("; ", start), Reasons.size());
    // Compares whole pieces: in "a; b" a new "b" is found at start 3, while a plain search would
    // also find it inside "abc".
    if (Reasons.compare(start, end - start, reason) == 0) return;
    start = end + 2;
  }
  if (!Reasons.empty()) Reasons += "; ";
  Reasons += reason;
}

int32_t CPolicyGroup::ReportedStatus() const {
  // CS_FILTERED gives way to an unfiltered status above CS_CURED and stands when there is none.
  return WorstStatus == CS_FILTERED && WorstUnfilteredStatus > CS_CURED ? WorstUnfilteredStatus : WorstStatus;
}

int32_t CPolicyGroup::ActionFor(int32_t status) const {
  const CheckStatusRow* row = FindCheckStatus(status);
  return row && row->action ? this->*row->action : ACTION_PASS;
}

int32_t CPolicyGroup::ActionForAll(const CheckStatusSet& statuses) const {
  const int32_t* chosen = nullptr;
  for (const int32_t& status : statuses) {
    // A status whose action is ACTION_PASS does not hide a less severe one that has an action. The
    // loop variable is a reference, so chosen points into the set and stays valid after the loop.
    if (ActionFor(status) != ACTION_PASS && (chosen == nullptr || MoreSevere(status, *chosen))) chosen = &status;
  }
  return chosen == nullptr ? ACTION_PASS : ActionFor(*chosen);
}

void ResetGroups(CPolicyGroupList& groups) {
  for (CPolicyGroup& group : groups) {
    group.MessageRecipients.clear();
    group.Reasons.clear();
    // CS_CLEAN is the level from which AddStatus climbs again. Names, mask lists and actions are
    // settings and stay.
    group.WorstStatus = group.WorstUnfilteredStatus = CS_CLEAN;
    group.bBlock = group.bNotifyAdmin = group.bNotifySender = false;
    group.bNotifyRecipient = group.bSave = false;
  }
}

void FindGroup(CPolicyGroupList& groups, const std::string& sender, const std::string& recipient, bool& check,
               std::string& name) {
  CPolicyGroup* chosen = nullptr;
  CPolicyGroup* fallback = nullptr;
  for (CPolicyGroup& group : groups) {
    if (strcasecmp(group.Name.c_str(), "policy") == 0) fallback = &group;
    if (group.Senders.empty() && group.Recipients.empty()) continue;
    // An empty list sets no condition, while a filled one must match. The first group that fits
    // wins, so the order of groups decides.
    if (!group.Senders.empty() && !group.SenderMatches(sender)) continue;
    if (group.Recipients.empty() || group.RecipientMatches(recipient)) {
      chosen = &group;
      break;
    }
  }
  if (!chosen) chosen = fallback;
  // check and name then keep what the caller put in them.
  if (!chosen) return;
  TraceMessage(5, "GROUP: add rcpt: %s to group: %s\n", recipient.c_str(), chosen->Name.c_str());
  chosen->AddRecipient(recipient);
  check = chosen->Check;
  name = chosen->Name;
}
