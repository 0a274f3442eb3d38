/*
 * Checks the text that locale_text produces for numbers, dates and the process locale. The number
 * and date tests first pass the locale, and for dates the zone, as arguments, so their results are
 * independent of the machine's settings. The last two tests drive the environment variables
 * instead and leave their changes in place, so a test added after them starts with whatever they
 * set.
 */
#include "platform/locale_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

namespace vantori {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// 2025-01-05 12:00:00 UTC.
const system_clock::time_point kJan5 = system_clock::time_point(seconds(1736078400));

TEST(LocaleText, groupedNumberUsesTheLocalesSeparators) {
  struct Case {
    std::int64_t n;
    std::string locale;
    std::string expected;
  };
  const Case cases[] = {
      {2203, "en_US", "2,203"}, {1234567, "en_US", "1,234,567"}, {0, "en_US", "0"},
      {1, "en_US", "1"},        {2203, "de_DE", "2.203"},        {999, "en_US", "999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale + " " + std::to_string(c.n));
    EXPECT_EQ(locale_text::groupedNumber(c.n, c.locale), c.expected);
  }
}

TEST(LocaleText, abbreviatedDateHasMonthDayAndYearWithoutTime) {
  EXPECT_EQ(locale_text::abbreviatedDate(kJan5, "en_US", "UTC"), "Jan 5, 2025");
  EXPECT_EQ(locale_text::abbreviatedDate(kJan5, "de_DE", "UTC"), "05.01.2025");
}

TEST(LocaleText, abbreviatedDateFollowsTheTimeZone) {
  // 23:30 UTC on Jan 5 is already Jan 6 in Tokyo.
  const auto lateEvening = kJan5 + std::chrono::hours(11) + std::chrono::minutes(30);
  EXPECT_EQ(locale_text::abbreviatedDate(lateEvening, "en_US", "UTC"), "Jan 5, 2025");
  EXPECT_EQ(locale_text::abbreviatedDate(lateEvening, "en_US", "Asia/Tokyo"), "Jan 6, 2025");
}

TEST(LocaleText, processLocaleComesFromLcAllThenLcTimeThenLang) {
  struct Case {
    const char* lcAll;
    const char* lcTime;
    const char* lang;
    std::string expected;
  };
  // An empty string counts as unset, so the third row falls through to LANG. "POSIX" in LC_ALL
  // still ends the search: that row gives en_US, not the de_DE of LANG.
  const Case cases[] = {
      {"de_DE.UTF-8", "fr_FR.UTF-8", "en_GB.UTF-8", "de_DE"},
      {nullptr, "fr_FR.UTF-8", "en_GB.UTF-8", "fr_FR"},
      {"", "", "en_GB.UTF-8", "en_GB"},
      {nullptr, nullptr, "de_AT.UTF-8@euro", "de_AT"},
      {nullptr, nullptr, "C", "en_US"},
      {"POSIX", nullptr, "de_DE", "en_US"},
      {nullptr, nullptr, nullptr, "en_US"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Null removes the variable, so no row inherits a value from the row before it.
    const auto set = [](const char* name, const char* value) {
      if (value != nullptr) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    };
    set("LC_ALL", c.lcAll);
    set("LC_TIME", c.lcTime);
    set("LANG", c.lang);
    EXPECT_EQ(locale_text::processLocale(), c.expected);
  }
}

TEST(LocaleText, processLocaleFormatsFollowTheEnvironment) {
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  EXPECT_EQ(locale_text::groupedNumber(2203), "2.203");
  setenv("LC_ALL", "en_US.UTF-8", 1);
  EXPECT_EQ(locale_text::groupedNumber(2203), "2,203");
  // With neither locale nor zone given, the exact text is left open and just its presence is
  // checked.
  EXPECT_FALSE(locale_text::abbreviatedDate(kJan5).empty());
}

}  // namespace
}  // namespace vantori
