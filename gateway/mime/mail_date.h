#pragma once
// The current local time as the date text of mail headers, with the zone as a
// signed offset from UTC ("Tue, 4 Mar 2003 09:05:07 +0100").
#include <ctime>
#include <string>

class CLocalTime {
 public:
  virtual ~CLocalTime() = default;
  // Minutes east of Greenwich at `when`.
  int GetZoneOffset(time_t when) const;
  int GetZoneOffset() const;
  std::string FormatMailDate() const;
  // The same for a given time (FormatMailDate uses the current one).
  std::string FormatMailDate(time_t when) const;
};
