/*
 * Checks the choice of a time locale from environment values and the short time text made with it.
 * The first tests pass locale and zone as arguments; the last one sets process variables and calls
 * the shorter overloads. One fixed instant, 15:04 UTC, serves for all the times.
 */
#include "platform/locale_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace vantori::locale_format {
namespace {

// 2024-06-01 15:04:00 UTC.
constexpr std::chrono::sys_seconds kAfternoon{std::chrono::seconds(1'717'254'240)};

TEST(LocaleFormat, timeLocaleTakesFirstSetVariableWithoutEncoding) {
  struct Case {
    const char* lcAll;
    const char* lcTime;
    const char* lang;
    const char* expected;
  };
  const Case cases[] = {
      {"de_DE.UTF-8", "fr_FR.UTF-8", "en_US.UTF-8", "de_DE"},
      {"", "fr_FR.UTF-8", "en_US.UTF-8", "fr_FR"},
      {"", "", "en_GB.UTF-8", "en_GB"},
      {"", "", "sr_RS@latin", "sr_RS"},
      {"C", "fr_FR", "en_US", ""},
      {"POSIX", "", "", ""},
      {"C.UTF-8", "", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lcAll) + "|" + c.lcTime + "|" + c.lang);
    EXPECT_EQ(timeLocale(c.lcAll, c.lcTime, c.lang), c.expected);
  }
}

TEST(LocaleFormat, shortTimeFollowsLocaleAndZone) {
  EXPECT_EQ(shortTime(kAfternoon, "de_DE", "UTC"), "15:04");
  // Berlin is two hours ahead of UTC in June, so 15:04 becomes 17:04.
  EXPECT_EQ(shortTime(kAfternoon, "de_DE", "Europe/Berlin"), "17:04");
  EXPECT_EQ(shortTime(kAfternoon, "", "UTC"), "15:04");
  const std::string american = shortTime(kAfternoon, "en_US", "UTC");
  // The start and "PM" are checked apart, so the character between them is left open.
  EXPECT_EQ(american.rfind("3:04", 0), 0u) << american;
  EXPECT_NE(american.find("PM"), std::string::npos) << american;
}

TEST(LocaleFormat, shortTimeUsesProcessLocaleAndZone) {
  setenv("TZ", "UTC", 1);
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  EXPECT_EQ(shortTime(kAfternoon), "15:04");
  // LC_ALL comes before LC_TIME, so it must go before the next variable can count.
  unsetenv("LC_ALL");
  setenv("LC_TIME", "en_US.UTF-8", 1);
  const std::string american = shortTime(kAfternoon);
  EXPECT_EQ(american.rfind("3:04", 0), 0u) << american;
  setenv("TZ", "Asia/Tokyo", 1);
  // The locale is given but the zone still comes from TZ: 15:04 plus nine hours is 00:04.
  EXPECT_EQ(shortTime(kAfternoon, "de_DE"), "00:04");
}

}  // namespace
}  // namespace vantori::locale_format
