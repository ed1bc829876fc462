#pragma once
// One recipient of an envelope with its DSN parameters, and the next relay's
// result for it while the envelope is being delivered.
#include <cstdint>
#include <set>
#include <string>

// DSN NOTIFY members.
enum : int { kNotifyNever = 1, kNotifySuccess = 2, kNotifyFailure = 3, kNotifyDelay = 4 };

using NotifySet = std::set<int>;

// "NEVER", or the names of SUCCESS, FAILURE and DELAY that the set holds,
// joined by ","; empty for an empty set.
std::string NotifyText(const NotifySet& notify);

class CRecipient {
 public:
  CRecipient(const std::string& address, const NotifySet& notify, const std::string& orcpt);
  CRecipient(const CRecipient&) = default;
  CRecipient& operator=(const CRecipient& other);
  virtual ~CRecipient() = default;

  std::string address;
  std::string bracketed;
  // Computed once at construction: "<address>[ NOTIFY=...][ ORCPT=...]".
  std::string rcpt_argument;
  std::string orcpt;
  NotifySet notify;
  int32_t result = 0;
  std::string reply;
};
