// The updater's time reading of description and HTTP dates.
#include "updater/model/time_parse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct TimeCase {
  const char* text;
  const char* format;
  size_t stop;  // where reading stops
  int mday, mon, year, hour, min, sec, wday;
};

TEST(UpdaterTime, ReadsTheFormatsTheUpdaterUses) {
  const TimeCase cases[] = {
      // Description dates: day, month, year, blank, hour, minute.
      {"13052004 1530", "%d%m%Y %H%M", 13, 13, 4, 104, 15, 30, 0, 0},
      // HTTP dates stop before the zone, which the caller looks at.
      {"Sun, 06 Nov 1994 08:49:37 GMT", "%a, %d %b %Y %T", 25, 6, 10, 94, 8, 49, 37, 0},
      // The format's blank takes one blank; %d takes the second with the 6.
      {"Sun Nov  6 08:49:37 1994", "%a %b %d %T %Y", 24, 6, 10, 94, 8, 49, 37, 0},
      // "%a" matches the first three letters; the "," then fails on "d".
      {"Sunday, 06-Nov-94 08:49:37 GMT", "%a, %d-%b-%y %T", 3, 0, 0, 0, 0, 0, 0, 0},
      // Width 2: the third digit stays.
      {"123", "%d", 2, 12, 0, 0, 0, 0, 0, 0},
      // A failed conversion still moves past the character it took.
      {"1x", "%H%M", 2, 0, 0, 0, 1, 0, 0, 0},
      // Leading blanks of text and format are skipped.
      {" \t 20041231235959", "  %Y%m%d%H%M%S", 17, 31, 11, 104, 23, 59, 59, 0},
      // No range checks.
      {"13", "%m", 2, 0, 12, 0, 0, 0, 0, 0},
      {"Sat", "%a", 3, 0, 0, 0, 0, 0, 0, 6},
      // "%T" with a wrong separator stops at it, keeping the hour.
      {"08-49", "%T", 2, 0, 0, 0, 8, 0, 0, 0},
      // Unknown conversions and "%%" stop at once.
      {"%5", "%%%d", 0, 0, 0, 0, 0, 0, 0, 0},
      // An unknown name fails.
      {"Xyz", "%b", 0, 0, 0, 0, 0, 0, 0, 0},
      // Text too short: the conversion finds the end.
      {"0105200", "%d%m%Y %H%M", 7, 1, 4, -1700, 0, 0, 0, 0},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.format);
    struct tm result;
    std::memset(&result, 0x5a, sizeof result);
    const char* stop = orvalle::strptime(c.text, c.format, &result);
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(static_cast<size_t>(stop - c.text), c.stop);
    EXPECT_EQ(result.tm_mday, c.mday);
    EXPECT_EQ(result.tm_mon, c.mon);
    EXPECT_EQ(result.tm_year, c.year);
    EXPECT_EQ(result.tm_hour, c.hour);
    EXPECT_EQ(result.tm_min, c.min);
    EXPECT_EQ(result.tm_sec, c.sec);
    EXPECT_EQ(result.tm_wday, c.wday);
    // Every other member is cleared.
    EXPECT_EQ(result.tm_yday, 0);
    EXPECT_EQ(result.tm_isdst, 0);
    EXPECT_EQ(result.tm_gmtoff, 0);
    EXPECT_EQ(result.tm_zone, nullptr);
  }
}

TEST(UpdaterTime, LeavesTheLibraryFunctionAlone) {
  // The C library's strptime still answers with its own rules (null on a
  // mismatch), so nothing else in the program is affected.
  struct tm result {};
  EXPECT_EQ(::strptime("xyz", "%d", &result), nullptr);
  EXPECT_NE(orvalle::strptime("xyz", "%d", &result), nullptr);
}

}  // namespace
