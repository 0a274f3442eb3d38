#pragma once

#include <cstdint>
#include <string>

#include "db/apple_time.h"

namespace vantori::isodate {

// `time` in UTC as "YYYY-MM-DDTHH:MM:SS.mmmZ", milliseconds cut, not rounded (.9999 gives .999); a
// non-finite time reads as the reference instant. Pure.
std::string withMilliseconds(AbsoluteTime time);

// Appends the same text as withMilliseconds to `out`.
void appendWithMilliseconds(std::string& out, AbsoluteTime time);

// Unix seconds in UTC as "YYYY-MM-DDTHH:MM:SSZ". Pure.
std::string wholeSeconds(std::int64_t unixSeconds);

}  // namespace vantori::isodate
