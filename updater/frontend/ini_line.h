// The line rules shared by the product list and the updater configuration
// file, and the checks of their values. Value checks throw ConfigValueError
// with the text the load puts after "Config error in line N: ".
#pragma once

#include <stdexcept>
#include <string>

struct ConfigValueError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct IniLine {
  enum Kind { kSkip, kSection, kKeyValue, kMalformed };
  Kind kind = kSkip;
  std::string section;  // kSection
  std::string key;      // kKeyValue, trimmed
  std::string value;    // kKeyValue, trimmed
};

// One line without its line feed: comments ("#", ";"), empty lines,
// "[name]" headers (a "[" without "]" is a key line) and "key=value" lines
// with "=" after the first character.
IniLine ParseIniLine(const std::string& line);

// Leading blanks, tabs, CR and LF removed (when something else remains), then
// cut at the first tab, CR or LF; trailing blanks stay.
std::string TrimIniValue(const std::string& text);

bool ParseBoolValue(const std::string& value);
int ParseIntValue(const std::string& value, int minimum, int maximum);
