// UTC conversion and the date readers.
#include "updater/transfer/net_time.h"

#include <cctype>
#include <cstring>

#include "updater/model/time_parse.h"

namespace {

// The updater's own reader: it clears the record and reads no "%y", so the
// two-digit-year form of HTTP dates never matches.
const char* ReadTime(const char* text, const char* format, struct tm* out) {
  return orvalle::strptime(text, format, out);
}

}  // namespace

uint32_t MakeUtcTime(struct tm* time) {
  const time_t t = std::mktime(time);
  if (t == static_cast<time_t>(-1)) return 0xFFFFFFFFu;
  struct tm utc {};
  if (gmtime_r(&t, &utc) == nullptr) return 0xFFFFFFFFu;
  const time_t g = std::mktime(&utc);
  return static_cast<uint32_t>(t + (t - g));
}

bool IsZoneSuffix(const char* rest) {
  if (rest == nullptr) return false;
  while (*rest != '\0' && std::isspace(static_cast<unsigned char>(*rest))) ++rest;
  if (*rest == '\0' || std::strncmp(rest, "GMT", 3) == 0) return true;
  return (*rest == '+' || *rest == '-') && std::isdigit(static_cast<unsigned char>(rest[1]));
}

uint32_t ParseHttpTime(const char* text) {
  static constexpr const char* kFormats[] = {"%a, %d %b %Y %T", "%a, %d-%b-%y %T", "%a %b %d %T %Y"};
  for (const char* format : kFormats) {
    struct tm parsed {};
    if (IsZoneSuffix(ReadTime(text, format, &parsed))) return MakeUtcTime(&parsed);
  }
  return 0xFFFFFFFFu;
}

bool ParseFtpTime(const char* text, uint32_t* out) {
  struct tm parsed {};
  if (!IsZoneSuffix(ReadTime(text, "%Y%m%d%H%M%S", &parsed))) return false;
  *out = MakeUtcTime(&parsed);
  return true;
}
