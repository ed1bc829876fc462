// Profile lookups and edits on arbitrary texts: the first bytes choose the
// section and key, the rest is the file. An edit must never leave a value
// that reads back differently.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "updater/frontend/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string section(reinterpret_cast<const char*>(data + 2), std::min<size_t>(data[0] % 8, size - 2));
  const size_t used = 2 + section.size();
  const std::string key(reinterpret_cast<const char*>(data + used), std::min<size_t>(data[1] % 8, size - used));
  const std::string text(reinterpret_cast<const char*>(data + used + key.size()), size - used - key.size());
  ProfileText profile(text);
  std::string value;
  profile.Get(section, key.c_str(), value);
  profile.Get(section, nullptr, value);
  ProfileText edited(text);
  if (edited.Write(section, key.c_str(), "value") == kProfileOk && !key.empty() &&
      key.find_first_of(" \t=[") == std::string::npos && key.find_first_of(" \t\r\n") == std::string::npos &&
      section.find(']') == std::string::npos) {
    if (edited.Get(section, key.c_str(), value) != kProfileOk || value != "value") std::abort();
  }
  ProfileText removed(text);
  removed.Write(section, nullptr, nullptr);
  std::string token;
  size_t position = 0;
  while (auto next = NextListToken(text, position, token, 16)) position = *next;
  return 0;
}
