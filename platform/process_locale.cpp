/*
 * Picks the locale value that applies and strips it to an ICU id; forCategory only supplies the
 * environment's values to fromValues, with an unset variable counting as empty.
 */
#include "platform/process_locale.h"

#include <cstdlib>

namespace vantori::process_locale {
namespace {

std::string_view environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

std::string fromValues(std::string_view lcAll, std::string_view lcCategory, std::string_view lang) {
  std::string_view value = !lcAll.empty() ? lcAll : !lcCategory.empty() ? lcCategory : lang;
  // ICU ids carry neither the encoding nor a POSIX modifier.
  value = value.substr(0, value.find_first_of(".@"));
  // Compared after the cut, so "C.UTF-8" counts as "C" too.
  if (value == "C" || value == "POSIX") return {};
  return std::string(value);
}

std::string forCategory(const char* categoryVariable) {
  return fromValues(environment("LC_ALL"), environment(categoryVariable), environment("LANG"));
}

}  // namespace vantori::process_locale
