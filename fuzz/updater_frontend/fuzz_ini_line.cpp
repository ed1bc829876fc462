// The INI line rules and value checks on arbitrary lines.
#include <cstdint>
#include <string>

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
  return 0;
}
