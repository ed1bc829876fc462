#pragma once
// Policy groups: how the mail of a set of senders and recipients is treated,
// plus the per-message bookkeeping that the message analyzer drives on its
// own copy of the group list.
#include <cstdint>
#include <iosfwd>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/config/check_status.h"

namespace vorn {
class lang_context;
}

// Thrown by ParseAction; its text is "Invalid value :" and the refused word.
class EInvalidValue : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CPolicyGroup {
 public:
  // Configuration, fixed once the group list is complete.
  bool Check = false;
  std::string Name;
  std::vector<std::string> Senders;
  std::vector<std::string> Recipients;
  std::vector<std::string> IncludeByName;
  std::vector<std::string> ExcludeByName;
  std::vector<std::string> IncludeByMime;
  std::vector<std::string> ExcludeByMime;
  std::string NotifyAdminTemplate;  // template texts, not file names
  std::string NotifyRecipientTemplate;
  std::string NotifySenderTemplate;
  std::string PlaceholderTemplate;
  std::string AdminNotifyAddress;
  std::string QuarantinePath;
  std::string BackupPath;

  // Per message: the recipients of the current message assigned to the group.
  std::vector<std::string> MessageRecipients;

  CheckStatusSet NotifyAdmin;
  CheckStatusSet NotifySender;
  CheckStatusSet NotifyRecipient;
  CheckStatusSet BlockMessage;
  CheckStatusSet SaveInQB;
  int32_t ActionDisinfected = ACTION_PASS;
  int32_t ActionInfected = ACTION_PASS;
  int32_t ActionSuspicious = ACTION_PASS;
  int32_t ActionProtected = ACTION_PASS;
  int32_t ActionError = ACTION_PASS;
  int32_t ActionFiltered = ACTION_PASS;

  // Working fields of the message analyzer; the group never owns what the
  // two pointers point to.
  std::ostream* CopyStream = nullptr;
  std::string CopyFileName;
  vorn::lang_context* TemplateContext = nullptr;
  int32_t WorstStatus = CS_CLEAN;
  // The worst status apart from FILTERED: what the statistics record (a
  // filtered part alone leaves a message clean there, and must not hide an
  // ERROR, PROTECTED or SUSPICION of another part).
  int32_t WorstUnfilteredStatus = CS_CLEAN;
  // The status the group reports and keeps its copy under: the worst one,
  // but a FILTERED part gives way to a SUSPICION, PROTECTED or ERROR of
  // another part, so that a part that could not be checked always shows.
  int32_t ReportedStatus() const;
  std::string FoundNames;
  // Why parts gave no plain verdict (the engine's word or the parser's),
  // each reason once, joined by "; ".
  std::string Reasons;
  bool bBlock = false;
  bool bNotifyAdmin = false;
  bool bNotifySender = false;
  bool bNotifyRecipient = false;
  bool bSave = false;

  bool SenderMatches(const std::string& sender) const;
  bool RecipientMatches(const std::string& recipient) const;
  // True when one of the names, as written or as Windows saves it
  // (WindowsSavedName), passes MatchIncludeExclude with IncludeByName and
  // ExcludeByName.
  bool MatchesName(const std::vector<std::string>& names, std::string& matched_mask) const;
  bool MatchesMime(const std::string& content_type, std::string& matched_mask) const;
  void AddRecipient(const std::string& recipient) { MessageRecipients.push_back(recipient); }
  bool HasRecipients() const { return !MessageRecipients.empty(); }
  void AddStatus(int32_t status);
  void AddReason(const std::string& reason);
  int32_t ActionFor(int32_t status) const;
  // The action for a part that holds parts of several statuses and is acted
  // on as one (a forwarded message under an encoding): that of the most
  // severe status whose action is not pass, so that nothing the group takes
  // out of a message passes inside it; pass when every one passes.
  int32_t ActionForAll(const CheckStatusSet& statuses) const;
};

using CPolicyGroupList = std::vector<CPolicyGroup>;

// "Infected, Suspicious;ERROR" -> {6, 2, 4}; unknown words are skipped.
CheckStatusSet ParseStatusList(const std::string& text);
// "pass", "remove", "cure", "placeholder" (any case, blanks around ignored);
// anything else throws EInvalidValue("Invalid value :" + text).
int32_t ParseAction(const std::string& text);
// Case-insensitive wildcard match of the address against the masks; on a
// match matched_mask is the mask as configured.
bool MatchMaskList(const std::vector<std::string>& masks, const std::string& address, std::string& matched_mask);
// The filter test of part names and MIME types; compares without regard to case.
bool MatchIncludeExclude(const std::string& text, std::string& matched_include, const std::vector<std::string>& include,
                         const std::vector<std::string>& exclude);
// A part name as Windows saves the file: without the dots and blanks at its
// end ("e.scr. ." is saved as "e.scr").
std::string_view WindowsSavedName(std::string_view name);
void ResetGroups(CPolicyGroupList& groups);
// Assigns the recipient to the first matching group, else to the last group
// named "policy"; without either the outputs are not touched.
void FindGroup(CPolicyGroupList& groups, const std::string& sender, const std::string& recipient, bool& check,
               std::string& name);
