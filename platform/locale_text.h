#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Numbers and dates as the panel shows them, in a locale's conventions, through ICU.
namespace vantori::locale_text {

// The ICU locale id of the process: LC_ALL, LC_TIME or LANG (the first non-empty one), without
// encoding or modifier; "en_US" for "C", "POSIX" or none. Any thread.
std::string processLocale();

// `n` as a whole number with the digit grouping of `locale` (an ICU id: "2,203" in "en_US");
// plain decimal digits if ICU cannot format. Any thread.
std::string groupedNumber(std::int64_t n, const std::string& locale);

// `n` grouped in the process locale. Any thread.
std::string groupedNumber(std::int64_t n);

// The day of `when` as an abbreviated date without time of day in `locale` ("Jan 5, 2025" in
// "en_US") in the time zone `zone` (an IANA id; "" is the process time zone); "" if ICU cannot
// format. Any thread.
std::string abbreviatedDate(std::chrono::system_clock::time_point when, const std::string& locale,
                            const std::string& zone = {});

// The abbreviated date of `when` in the process locale and time zone. Any thread.
std::string abbreviatedDate(std::chrono::system_clock::time_point when);

}  // namespace vantori::locale_text
