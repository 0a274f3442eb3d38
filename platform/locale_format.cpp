#include "platform/locale_format.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <memory>

namespace vantori::locale_format {
namespace {

// "de_DE.UTF-8@euro" -> "de_DE": ICU ids carry neither the encoding nor a POSIX modifier.
std::string_view withoutEncodingAndModifier(std::string_view value) {
  const auto end = value.find_first_of(".@");
  return end == std::string_view::npos ? value : value.substr(0, end);
}

std::string_view environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

std::string timeLocale(std::string_view lcAll, std::string_view lcTime, std::string_view lang) {
  std::string_view value = !lcAll.empty() ? lcAll : !lcTime.empty() ? lcTime : lang;
  value = withoutEncodingAndModifier(value);
  if (value == "C" || value == "POSIX") return {};
  return std::string(value);
}

std::string shortTime(std::chrono::system_clock::time_point when, const std::string& locale,
                      const std::string& zone) {
  const icu::Locale icuLocale = locale.empty() ? icu::Locale::getRoot() : icu::Locale(locale.c_str());
  std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, icuLocale));
  if (!format) return {};
  if (!zone.empty()) {
    format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
  } else {
    // ICU caches its default zone on first use; read TZ afresh so a changed environment counts.
    format->adoptTimeZone(icu::TimeZone::detectHostTimeZone());
  }
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
  icu::UnicodeString text;
  format->format(static_cast<UDate>(millis.count()), text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string shortTime(std::chrono::system_clock::time_point when) {
  return shortTime(when, timeLocale(environment("LC_ALL"), environment("LC_TIME"), environment("LANG")));
}

}  // namespace vantori::locale_format
