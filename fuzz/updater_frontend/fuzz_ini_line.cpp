// The INI line rules and value checks on arbitrary lines, and a value read as
// a folder named as it stands.
#include <cstdint>
#include <string>

#include "updater/frontend/folder_rules.h"
#include "updater/frontend/ini_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  IniLine parsed = ParseIniLine(line);
  try {
    ParseBoolValue(parsed.value);
  } catch (const ConfigValueError&) {
  }
  try {
    ParseIntValue(parsed.value, 0, 100000);
  } catch (const ConfigValueError&) {
  }
  // Absolute, and no "." or ".." left to be resolved through a link.
  const std::string folder = LexicalAbsolutePath(parsed.value) + "/";
  if (folder.size() > 1 &&
      (folder[0] != '/' || folder.find("/./") != std::string::npos || folder.find("/../") != std::string::npos))
    __builtin_trap();
  return 0;
}
