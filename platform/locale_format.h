#pragma once

#include <chrono>
#include <string>
#include <string_view>

// Locale-dependent formats through ICU.
namespace vantori::locale_format {

// The ICU locale id for time formats from the values of LC_ALL, LC_TIME and LANG (the first non-empty
// one wins), without encoding or modifier; "" (the root locale) for "C", "POSIX" or none. Pure.
std::string timeLocale(std::string_view lcAll, std::string_view lcTime, std::string_view lang);

// Time of day of `when` in the short time style of `locale` (an ICU id; "" is the root locale) and the
// time zone `zone` (an IANA id; "" is the process time zone). Any thread.
std::string shortTime(std::chrono::system_clock::time_point when, const std::string& locale,
                      const std::string& zone = {});

// Time of day of `when` in the short time style of the process locale (LC_ALL, LC_TIME, LANG) and
// the process time zone. Any thread.
std::string shortTime(std::chrono::system_clock::time_point when);

}  // namespace vantori::locale_format
