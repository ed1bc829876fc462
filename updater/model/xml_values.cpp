// Date and integer values of the updater's XML files.
#include "updater/model/xml_values.h"

#include <sys/time.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "updater/model/time_parse.h"
#include "updater/model/xml_error.h"

namespace {

constexpr const char* kDateFormat = "%d%m%Y %H%M";

}  // namespace

STRING ParseUpdateDate(const char* text) {
  if (text == nullptr || *text == '\0') throw _err("No obligatory date value specified");
  std::string copy(text);
  struct tm parsed {};
  const char* end = orvalle::strptime(copy.c_str(), kDateFormat, &parsed);
  if (end == nullptr) throw _err(STRING("Invalid date format (") + text + ")");
  if (*end != '\0') throw _err(STRING("Invalid date format not all data could be interpreted(") + text + ")");
  return STRING(text);
}

uint32_t UpdateDateSeconds(const STRING& text) {
  struct tm parsed {};
  orvalle::strptime(text.c_str(), kDateFormat, &parsed);
  parsed.tm_isdst = 0;
  time_t t = std::mktime(&parsed);
  struct timeval now {};
  struct timezone zone {};
  if (::gettimeofday(&now, &zone) == 0) t -= static_cast<time_t>(60) * zone.tz_minuteswest;
  // The time is kept in 32 bits and compared unsigned: a date before 1970
  // (or past 2106) would wrap and pass for a newer description.
  if (t < 0 || t > static_cast<time_t>(UINT32_MAX)) throw _err("Invalid date format (" + text + ")");
  return static_cast<uint32_t>(t);
}

int32_t ParseXmlInteger(const char* text) {
  if (text == nullptr || *text == '\0') throw _err("No obligatory integer value specified");
  errno = 0;
  long value = std::strtol(text, nullptr, 10);
  if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) throw _err("Invalid integer value specified");
  return static_cast<int32_t>(value);
}
