/*
 * Splits a time into whole Unix seconds and, where asked, milliseconds, then works out the
 * calendar date by integer arithmetic, so neither time zone nor locale plays a part. Both public
 * forms go through civilFromUnix and appendCivil, which stops after the seconds; the callers add
 * the fraction and the closing Z.
 */
#include "export/iso_date.h"

#include <cmath>
#include <cstdio>

namespace vantori::isodate {
namespace {

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

// Days since 1970-01-01 to the proleptic Gregorian calendar date (H. Hinnant's algorithm).
Civil civilFromUnix(std::int64_t unixSeconds) {
  std::int64_t days = unixSeconds / 86400;
  std::int64_t rest = unixSeconds % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 gives day 0 and rest
  // -1, which become day -1 and 86399, that is 1969-12-31T23:59:59.
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so it shifts
  // no month.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days before dividing; without the last term, day 146096 of an era would
  // give year 400 instead of 399.
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned mp = (5 * dayOfYear + 2) / 153;
  const unsigned day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
  const auto seconds = static_cast<unsigned>(rest);
  return {year, month, day, seconds / 3600, seconds / 60 % 60, seconds % 60};
}

void appendTwo(std::string& out, unsigned value) {
  out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

void appendCivil(std::string& out, const Civil& c) {
  if (c.year >= 0 && c.year <= 9999) {
    const auto y = static_cast<unsigned>(c.year);
    appendTwo(out, y / 100);
    appendTwo(out, y % 100);
  } else {
    // Holds any 64-bit year. The width counts the sign, so -1 is written -0001.
    char buffer[32];
    const int n = std::snprintf(buffer, sizeof buffer, "%05lld", static_cast<long long>(c.year));
    out.append(buffer, static_cast<std::size_t>(n));
  }
  out.push_back('-');
  appendTwo(out, c.month);
  out.push_back('-');
  appendTwo(out, c.day);
  out.push_back('T');
  appendTwo(out, c.hour);
  out.push_back(':');
  appendTwo(out, c.minute);
  out.push_back(':');
  appendTwo(out, c.second);
}

}  // namespace

void appendWithMilliseconds(std::string& out, AbsoluteTime time) {
  // NaN would pass both comparisons below unchanged, and converting it to an integer is undefined.
  if (!std::isfinite(time)) time = 0;
  constexpr double kLimit = 9.0e15;  // far beyond any date; keeps the conversions defined
  time = time < -kLimit ? -kLimit : time > kLimit ? kLimit : time;
  // Whole seconds and fraction apart. The fraction is first taken to whole microseconds, which
  // absorbs the double's representation error (a stored .123 may read .12299999), and only then
  // cut (not rounded) to milliseconds, so that .9999 gives .999.
  auto whole = static_cast<std::int64_t>(std::floor(time));
  auto micros = std::llround((time - std::floor(time)) * 1'000'000.0);
  // Rounding can reach a full second: .9999996 gives 1000000, which must carry, or the first digit
  // would come out as a colon.
  if (micros >= 1'000'000) {
    whole += 1;
    micros -= 1'000'000;
  }
  const auto millis = static_cast<unsigned>(micros / 1000);
  const std::int64_t unixSeconds = whole + static_cast<std::int64_t>(kReferenceToUnixSeconds);
  appendCivil(out, civilFromUnix(unixSeconds));
  out.push_back('.');
  out.push_back(static_cast<char>('0' + millis / 100));
  out.push_back(static_cast<char>('0' + millis / 10 % 10));
  out.push_back(static_cast<char>('0' + millis % 10));
  out.push_back('Z');
}

std::string withMilliseconds(AbsoluteTime time) {
  std::string out;
  out.reserve(24);
  appendWithMilliseconds(out, time);
  return out;
}

std::string wholeSeconds(std::int64_t unixSeconds) {
  std::string out;
  out.reserve(20);
  appendCivil(out, civilFromUnix(unixSeconds));
  out.push_back('Z');
  return out;
}

}  // namespace vantori::isodate
