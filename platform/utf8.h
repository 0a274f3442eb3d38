#pragma once

#include <string>
#include <string_view>

namespace vantori::utf8 {

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool isValid(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD (one per maximal ill-formed subpart,
// as the Unicode standard recommends); valid input comes back unchanged.
std::string repair(std::string_view bytes);

}  // namespace vantori::utf8
