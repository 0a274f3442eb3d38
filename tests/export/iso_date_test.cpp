/*
 * Checks the two UTC formatters, which count from different starts: withMilliseconds takes
 * fractional seconds since 2001-01-01, wholeSeconds takes integer seconds since 1970-01-01. The
 * starts are 978307200 seconds apart, so 731340429 in the first is 1709647629 in the second.
 */
#include "export/iso_date.h"

#include <gtest/gtest.h>

#include <limits>

namespace vantori {
namespace {

// Rounding .9999 to three digits would carry into the next second and give 14:07:10.000.
TEST(IsoDate, millisecondsAreCutNotRounded) {
  // 2024-03-05T14:07:09 plus a fraction of .9999 seconds.
  EXPECT_EQ(isodate::withMilliseconds(731340429.9999), "2024-03-05T14:07:09.999Z");
  // The same instant as a nanosecond database value would give it.
  EXPECT_EQ(isodate::withMilliseconds(731340429999900000.0 / 1e9), "2024-03-05T14:07:09.999Z");
}

TEST(IsoDate, formatsInstantsInUtcWithMilliseconds) {
  struct Case {
    double time;
    const char* expected;
  };
  // Fractions are cut towards the past, also before the start: -978307200.5 is half a second
  // before 1970 and gives 23:59:59.500. Years beyond 9999 take a fifth digit, and NaN formats like
  // time 0.
  const Case cases[] = {
      {0, "2001-01-01T00:00:00.000Z"},
      {731340429.123, "2024-03-05T14:07:09.123Z"},
      {731340429123000000.0 / 1e9, "2024-03-05T14:07:09.123Z"},
      {-978307200.0, "1970-01-01T00:00:00.000Z"},
      {-978307200.5, "1969-12-31T23:59:59.500Z"},
      {-992490140.25, "1969-07-20T20:17:39.750Z"},
      {-3182198401.0, "1900-02-28T23:59:59.000Z"},
      {-12649262400.0, "1600-02-29T12:00:00.000Z"},
      {-26524800.0, "2000-02-29T00:00:00.000Z"},
      {252423993599.0, "9999-12-31T23:59:59.000Z"},
      {252423993600.0, "10000-01-01T00:00:00.000Z"},
      {std::numeric_limits<double>::quiet_NaN(), "2001-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(isodate::withMilliseconds(c.time), c.expected);
  }
}

TEST(IsoDate, wholeSecondsFormLeavesOutTheFraction) {
  struct Case {
    std::int64_t unixSeconds;
    const char* expected;
  };
  const Case cases[] = {
      {1709647629, "2024-03-05T14:07:09Z"},
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-14182940, "1969-07-20T20:17:40Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(isodate::wholeSeconds(c.unixSeconds), c.expected);
  }
}

}  // namespace
}  // namespace vantori
