/*
 * Turns whole numbers and dates into localized UTF-8 text. The overloads without a locale take it
 * from processLocale and pass it to the full ones, which build a new ICU formatter on each call
 * and so share no state between calls.
 */
#include "platform/locale_text.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>
#include <string_view>

#include "platform/process_locale.h"

namespace vantori::locale_text {
namespace {

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::string processLocale() {
  std::string id = process_locale::forCategory("LC_TIME");
  // The C locale names no language; ICU's own reading of it would drop the digit grouping.
  return id.empty() ? "en_US" : id;
}

std::string groupedNumber(std::int64_t n, const std::string& locale) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(icu::Locale(locale.c_str()), status));
  // Without a formatter the number still comes out readable, only ungrouped: 2203 gives "2203".
  if (U_FAILURE(status) || !format) return std::to_string(n);
  format->setGroupingUsed(true);
  format->setMaximumFractionDigits(0);
  icu::UnicodeString text;
  // The 64-bit overload keeps all digits; going through double would round values beyond 2^53.
  format->format(static_cast<int64_t>(n), text);
  return toUtf8(text);
}

std::string groupedNumber(std::int64_t n) { return groupedNumber(n, processLocale()); }

std::string abbreviatedDate(std::chrono::system_clock::time_point when, const std::string& locale,
                            const std::string& zone) {
  std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, icu::Locale(locale.c_str())));
  // The date has no such substitute text, so a missing formatter gives an empty string, and the
  // check must come before the zone is set through the pointer.
  if (!format) return {};
  // ICU caches its default zone on first use; the process zone is read afresh so a changed TZ counts.
  format->adoptTimeZone(zone.empty() ? icu::TimeZone::detectHostTimeZone()
                                     : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
  // The finer ticks of system_clock are cut to the milliseconds that UDate counts from the same
  // epoch.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
  icu::UnicodeString text;
  format->format(static_cast<UDate>(millis.count()), text);
  return toUtf8(text);
}

std::string abbreviatedDate(std::chrono::system_clock::time_point when) {
  return abbreviatedDate(when, processLocale());
}

}  // namespace vantori::locale_text
