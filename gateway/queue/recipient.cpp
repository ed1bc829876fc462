// CRecipient: the RCPT argument with its NOTIFY and ORCPT parameters.
#include "gateway/queue/recipient.h"

// Builds the text of a recipient's RCPT argument once, in the constructor, with NotifyText giving
// the NOTIFY list. A later change to address, notify or orcpt alone does not reach rcpt_argument.
std::string NotifyText(const NotifySet& notify) {
  // NEVER excludes the others: a set of 1 and 3 gives just "NEVER".
  if (notify.count(kNotifyNever)) return "NEVER";
  static const struct {
    int member;
    const char* name;
  } kNames[] = {{kNotifySuccess, "SUCCESS"}, {kNotifyFailure, "FAILURE"}, {kNotifyDelay, "DELAY"}};
  std::string text;
  for (const auto& n : kNames) {
    if (!notify.count(n.member)) continue;
    if (!text.empty()) text += ",";
    text += n.name;
  }
  return text;
}

CRecipient::CRecipient(const std::string& address_, const NotifySet& notify_, const std::string& orcpt_)
    : address(address_), bracketed("<" + address_ + ">"), orcpt(orcpt_), notify(notify_) {
  rcpt_argument = bracketed;
  const std::string notify_text = NotifyText(notify);
  if (!notify_text.empty()) rcpt_argument += " NOTIFY=" + notify_text;
  if (!orcpt.empty()) rcpt_argument += " ORCPT=" + orcpt;
}

// A field added to the class must be copied here too, as only the copy constructor is defaulted.
CRecipient& CRecipient::operator=(const CRecipient& other) {
  if (this == &other) return *this;
  address = other.address;
  bracketed = other.bracketed;
  rcpt_argument = other.rcpt_argument;
  orcpt = other.orcpt;
  notify = other.notify;
  result = other.result;
  reply = other.reply;
  return *this;
}
