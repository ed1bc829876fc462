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
constexpr int kLastSecond = 59;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// kDateFormat, optionally followed by two digits of seconds: sites built
// within one minute still have an order. Returns where reading stopped.
const char* ReadDate(const char* text, struct tm* parsed) {
  const char* end = orvalle::strptime(text, kDateFormat, parsed);
  if (end == nullptr || *end == '\0' || !IsDigit(end[0]) || !IsDigit(end[1]) || end[2] != '\0') return end;
  const int seconds = (end[0] - '0') * 10 + (end[1] - '0');
  if (seconds > kLastSecond) return end;
  parsed->tm_sec = seconds;
  return end + 2;
}

}  // namespace

STRING ParseUpdateDate(const char* text) {
  if (text == nullptr || *text == '\0') throw _err("No obligatory date value specified");
  std::string copy(text);
  struct tm parsed {};
  const char* end = ReadDate(copy.c_str(), &parsed);
  if (end == nullptr) throw _err(STRING("Invalid date format (") + text + ")");
  if (*end != '\0') throw _err(STRING("Invalid date format not all data could be interpreted(") + text + ")");
  return STRING(text);
}

uint32_t UpdateDateSeconds(const STRING& text) {
  struct tm parsed {};
  ReadDate(text.c_str(), &parsed);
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
