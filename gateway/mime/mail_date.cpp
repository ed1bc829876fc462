// CLocalTime: the local time and its offset from UTC in a mail date.
#include "gateway/mime/mail_date.h"

#include <cstdio>
#include <cstdlib>

#include "gateway/core/clock.h"

namespace {
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int Compare(int a, int b) { return (a > b) - (a < b); }
}  // namespace

int CLocalTime::GetZoneOffset(time_t when) const {
  tm local{}, utc{};
  if (!localtime_r(&when, &local) || !gmtime_r(&when, &utc)) return 0;
  int offset = (local.tm_hour - utc.tm_hour) * 60 + (local.tm_min - utc.tm_min);
  int day = Compare(local.tm_year, utc.tm_year);
  if (day == 0) day = Compare(local.tm_yday, utc.tm_yday);
  offset += day * 1440;
  // Only across a leap second do the seconds differ by a whole minute.
  if (local.tm_sec - utc.tm_sec <= -60) offset -= 1;
  if (local.tm_sec - utc.tm_sec >= 60) offset += 1;
  return offset;
}

int CLocalTime::GetZoneOffset() const { return GetZoneOffset(NowTime()); }

std::string CLocalTime::FormatMailDate() const { return FormatMailDate(NowTime()); }

std::string CLocalTime::FormatMailDate(time_t when) const {
  const int offset = GetZoneOffset(when);
  tm local{};
  if (!localtime_r(&when, &local)) return {};
  char date[50];
  snprintf(date, sizeof date, "%s, %d %s %d %02d:%02d:%02d ", kDays[local.tm_wday % 7], local.tm_mday,
           kMonths[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  // The sign is written apart from the hours so that offsets between -59 and
  // -1 minutes keep their minus sign.
  char zone[50];
  snprintf(zone, sizeof zone, "%c%02d%02d", offset < 0 ? '-' : '+', std::abs(offset) / 60, std::abs(offset) % 60);
  return std::string(date) + zone;
}
