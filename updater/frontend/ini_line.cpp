// Line and value rules of the front end's INI files.
#include "updater/frontend/ini_line.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>

std::string TrimIniValue(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  // Text of nothing but blanks is kept, so "  " stays "  ", while a lone tab is cut to nothing
  // below.
  std::string rest = begin == std::string::npos ? text : text.substr(begin);
  size_t cut = rest.find_first_of("\t\r\n");
  return cut == std::string::npos ? rest : rest.substr(0, cut);
}

IniLine ParseIniLine(const std::string& line) {
  IniLine out;
  if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '\r' || line[0] == '\n') return out;
  if (line[0] == '[') {
    size_t close = line.find(']');
    if (close != std::string::npos) {
      out.kind = IniLine::kSection;
      // For "[main]" close is 5, so 4 characters are taken from position 1. Anything after the "]"
      // is ignored.
      out.section = line.substr(1, close - 1);
      return out;
    }
  }
  size_t equals = line.find('=');
  if (equals == std::string::npos || equals == 0) {
    out.kind = IniLine::kMalformed;
    return out;
  }
  out.kind = IniLine::kKeyValue;
  // Blanks before the "=" remain part of the key: "name = x" gives the key "name " and the value
  // "x".
  out.key = TrimIniValue(line.substr(0, equals));
  out.value = TrimIniValue(line.substr(equals + 1));
  return out;
}

bool ParseBoolValue(const std::string& value) {
  for (const char* yes : {"yes", "true", "y"}) {
    if (strcasecmp(value.c_str(), yes) == 0) return true;
  }
  if (value == "1") return true;
  for (const char* no : {"no", "false", "n"}) {
    if (strcasecmp(value.c_str(), no) == 0) return false;
  }
  if (value == "0") return false;
  // An empty value ends up here too; there is no default answer.
  throw ConfigValueError("value " + value + " is not a valid boolean value");
}

int ParseIntValue(const std::string& value, int minimum, int maximum) {
  const std::string invalid = "value " + value + " is not a valid integer number";
  if (value.find_first_not_of("0123456789-") != std::string::npos) throw ConfigValueError(invalid);
  errno = 0;
  // An empty value counts as 0 and still has to pass the bounds.
  long number = value.empty() ? 0 : std::strtol(value.c_str(), nullptr, 10);
  // strtol gives 0 when it cannot read a number: "--5" is refused because of its 5, while "000"
  // and "-0" are real zeros.
  if (number == 0 && value.find_first_not_of("0-") != std::string::npos) throw ConfigValueError(invalid);
  // A number past the range of long reads as its limit, which the bounds
  // below then refuse.
  if (number < minimum) {
    throw ConfigValueError("value " + value + " is less than minimum allowed value " + std::to_string(minimum));
  }
  if (number > maximum) {
    throw ConfigValueError("value " + value + " is greater than maximum allowed value " + std::to_string(maximum));
  }
  // Both bounds are ints, so the number fits by now and the cast loses nothing.
  return static_cast<int>(number);
}
