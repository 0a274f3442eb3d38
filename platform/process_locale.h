#pragma once

#include <string>
#include <string_view>

// Which locale the process environment asks for, as an ICU locale id.
namespace vantori::process_locale {

// The first non-empty of `lcAll`, `lcCategory` and `lang` ("de_DE.UTF-8@euro"), without encoding or
// modifier ("de_DE"); "" (no language named) for "C", "POSIX" or none. Pure.
std::string fromValues(std::string_view lcAll, std::string_view lcCategory, std::string_view lang);

// fromValues of this process's LC_ALL, `categoryVariable` (such as "LC_TIME") and LANG. Any thread.
std::string forCategory(const char* categoryVariable);

}  // namespace vantori::process_locale
