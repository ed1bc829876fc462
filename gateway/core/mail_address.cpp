#include "gateway/core/mail_address.h"

std::optional<MailAddressParts> SplitMailAddress(std::string_view address) {
  std::optional<size_t> at;
  bool quoted = false;
  for (size_t i = 0; i < address.size(); ++i) {
    switch (address[i]) {
      case '\\':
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
  if (!at) return std::nullopt;
  return MailAddressParts{address.substr(0, *at), address.substr(*at + 1)};
}

std::string MailAddressDomain(std::string_view address) {
  const auto parts = SplitMailAddress(address);
  return parts ? std::string(parts->domain) : std::string();
}

bool LocalPartRoutes(std::string_view local) { return local.find_first_of("%!@") != std::string_view::npos; }
