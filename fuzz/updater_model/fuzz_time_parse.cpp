// Date texts and formats into the updater's time reader: text and format are
// the two halves of the input around its first NUL.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "updater/model/time_parse.h"
#include "updater/model/xml_error.h"
#include "updater/model/xml_values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\0');
  std::string text = input.substr(0, split);
  std::string format = split == std::string::npos ? "%d%m%Y %H%M" : input.substr(split + 1);
  struct tm result;
  const char* stop = orvalle::strptime(text.c_str(), format.c_str(), &result);
  if (stop < text.c_str() || stop > text.c_str() + text.size()) __builtin_trap();
  try {
    UpdateDateSeconds(ParseUpdateDate(text.c_str()));
  } catch (const _err&) {
  }
  return 0;
}
