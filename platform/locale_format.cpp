/*
 * Formats a time of day through ICU. The one-argument shortTime takes its locale from the
 * environment and leaves the zone empty; the other form builds a formatter, sets its zone, then
 * formats the time point as ICU's milliseconds.
 */
#include "platform/locale_format.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

#include "platform/process_locale.h"

namespace vantori::locale_format {

std::string timeLocale(std::string_view lcAll, std::string_view lcTime, std::string_view lang) {
  return process_locale::fromValues(lcAll, lcTime, lang);
}

std::string shortTime(std::chrono::system_clock::time_point when, const std::string& locale,
                      const std::string& zone) {
  const icu::Locale icuLocale = locale.empty() ? icu::Locale::getRoot() : icu::Locale(locale.c_str());
  std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, icuLocale));
  if (!format) return {};
  if (!zone.empty()) {
    // The formatter takes ownership of the zone, so nothing is freed here. For an id ICU does not
    // know, createTimeZone gives a zone that behaves as GMT, not null.
    format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
  } else {
    // ICU caches its default zone on first use; read TZ afresh so a changed environment counts.
    format->adoptTimeZone(icu::TimeZone::detectHostTimeZone());
  }
  // UDate counts milliseconds from the Unix epoch, as system_clock does: 1.5 s after it becomes
  // 1500.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
  icu::UnicodeString text;
  format->format(static_cast<UDate>(millis.count()), text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string shortTime(std::chrono::system_clock::time_point when) {
  return shortTime(when, process_locale::forCategory("LC_TIME"));
}

}  // namespace vantori::locale_format
