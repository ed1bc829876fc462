// Which readings of a body count as made already: the same way of reading
// over the same bytes, wherever they stand in the body.
#include "gateway/analysis/repeated_readings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "common/testing/temp_folder.h"

namespace {

struct Reading {
  const char* way;
  std::streamoff start;
  std::streamoff end;
};

// Whether each reading, asked in turn, repeats one before it.
std::vector<bool> Repeated(const std::string& body_file, const std::vector<Reading>& readings) {
  RepeatedReadings made(body_file);
  std::vector<bool> repeated;
  for (const Reading& r : readings) repeated.push_back(made.Repeats(r.way, r.start, r.end));
  return repeated;
}

TEST(RepeatedReadings, TheSameWayOverTheSameBytesIsMadeOnce) {
  TempFolder folder;
  const std::string body = folder / "body";
  // "QUJD" at 0, 6 and 12, "QUJE" at 18, "QUJD" again at 24 to the end.
  std::ofstream(body, std::ios::binary) << "QUJD\r\nQUJD\r\nQUJD\r\nQUJE\r\nQUJD";
  constexpr std::streamoff kEnd = -1;
  const struct {
    const char* what;
    std::vector<Reading> readings;
    std::vector<bool> repeated;
  } cases[] = {
      {"the same bytes, read the same way", {{"b64", 0, 6}, {"b64", 6, 12}, {"b64", 12, 18}}, {false, true, true}},
      {"the same bytes, read another way", {{"b64", 0, 6}, {"qp", 6, 12}, {"b64", 12, 18}}, {false, false, true}},
      {"as many bytes, others", {{"b64", 0, 6}, {"b64", 18, 24}}, {false, false}},
      {"a prefix of bytes read before", {{"b64", 0, 6}, {"b64", 6, 10}}, {false, false}},
      {"to the body's end", {{"b64", 0, 4}, {"b64", 24, kEnd}, {"b64", 18, kEnd}}, {false, true, false}},
      {"nothing read twice in one place", {{"b64", 0, 6}, {"b64", 0, 6}}, {false, true}},
      {"a range past the body's end is new", {{"b64", 24, 30}, {"b64", 24, 30}}, {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Repeated(body, c.readings), c.repeated);
  }
  // A body that cannot be read makes each reading anew (and fails there).
  EXPECT_EQ(Repeated(folder / "gone", {{"b64", 0, 6}, {"b64", 0, 6}}), (std::vector<bool>{false, false}));
}

}  // namespace
