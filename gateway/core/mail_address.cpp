// The split of an address at its last unquoted "@", and the mailbox the
// access rules compare.
#include "gateway/core/mail_address.h"

std::optional<MailAddressParts> SplitMailAddress(std::string_view address) {
  std::optional<size_t> at;
  bool quoted = false;
  for (size_t i = 0; i < address.size(); ++i) {
    switch (address[i]) {
      case '\\':
        // After a final backslash the index passes the end and the loop stops.
        ++i;  // the escaped byte counts as text, whatever it is
        break;
      case '"':
        quoted = !quoted;
        break;
      case '@':
        if (!quoted) at = i;
        break;
      default:
        break;
    }
  }
  // An opening quote that is never closed hides each unescaped "@" after it, so such an address
  // can end up here.
  if (!at) return std::nullopt;
  return MailAddressParts{address.substr(0, *at), address.substr(*at + 1)};
}

std::string MailAddressDomain(std::string_view address) {
  const auto parts = SplitMailAddress(address);
  return parts ? std::string(parts->domain) : std::string();
}

std::string MailboxForRules(std::string_view address) {
  const auto parts = SplitMailAddress(address);
  const std::string_view local = parts ? parts->local : address;
  std::string mailbox;
  mailbox.reserve(address.size());
  for (size_t i = 0; i < local.size(); ++i) {
    if (local[i] == '"') continue;
    if (local[i] == '\\' && i + 1 < local.size()) ++i;
    mailbox += local[i];
  }
  if (parts) mailbox.append("@").append(parts->domain);
  return mailbox;
}

bool LocalPartRoutes(std::string_view local) { return local.find_first_of("%!@") != std::string_view::npos; }
