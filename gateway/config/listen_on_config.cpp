// The ListenOn values that the privileged helper binds, read from the file.
#include "gateway/config/listen_on_config.h"

#include "gateway/core/strings.h"

void ListenOnConfig::OnKey(const std::string& key, const std::string& value) {
  CValidConfig::OnKey(key, value);
  if (!EqualsNoCase(CurrentSection(), "vestra.network") || !EqualsNoCase(key, "ListenOn")) return;
  const size_t errors = GetErrors().size();
  const sockaddr_in address = ValidateHostPort(value);
  if (GetErrors().size() == errors) ListenOn.push_back(address);
}
