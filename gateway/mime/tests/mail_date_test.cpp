// The date text of mail headers: zone offsets, day wraps, and the clock it
// reads.
#include "gateway/mime/mail_date.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "gateway/core/tests/support/fake_clock.h"

namespace {
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(MailDate, ZonesAndDayWraps) {
  struct Case {
    const char* zone;
    time_t when;
    int offset;
    const char* text;
  } cases[] = {
      {"UTC0", 1046765107, 0, "Tue, 4 Mar 2003 08:05:07 +0000"},
      {"CET-1", 1046765107, 60, "Tue, 4 Mar 2003 09:05:07 +0100"},
      {"IST-5:30", 1046765107, 330, "Tue, 4 Mar 2003 13:35:07 +0530"},
      {"NST3:30", 1046765107, -210, "Tue, 4 Mar 2003 04:35:07 -0330"},
      // Half an hour west, local time still on the previous day.
      {"XYZ0:30", 1046736600, -30, "Mon, 3 Mar 2003 23:40:00 -0030"},
      // Local New Year while UTC is still in the old year, and the reverse.
      {"ABC-14", 1041377400, 840, "Wed, 1 Jan 2003 13:30:00 +1400"},
      {"XYZ10", 1041397200, -600, "Tue, 31 Dec 2002 19:00:00 -1000"},
      {"PST8", 1046833200, -480, "Tue, 4 Mar 2003 19:00:00 -0800"},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.zone);
    CLocalTime local;
    EXPECT_EQ(local.GetZoneOffset(c.when), c.offset) << c.zone;
    EXPECT_EQ(local.FormatMailDate(c.when), c.text) << c.zone;
  }
}

TEST(MailDate, UsesTheCurrentClock) {
  ZoneGuard zone("CET-1");
  FakeClock clock(1046765107);
  SetCurrentClock(&clock);
  CLocalTime local;
  EXPECT_EQ(local.FormatMailDate(), "Tue, 4 Mar 2003 09:05:07 +0100");
  EXPECT_EQ(local.GetZoneOffset(), 60);
  SetCurrentClock(nullptr);
}
}  // namespace
