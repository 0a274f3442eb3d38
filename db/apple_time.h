#pragma once

#include <cstdint>

namespace vantori {

// An instant in seconds since 2001-01-01 00:00:00 UTC, the Messages database's reference instant.
using AbsoluteTime = double;

// Seconds from 1970-01-01 to 2001-01-01.
inline constexpr double kReferenceToUnixSeconds = 978307200.0;

// A raw database time: seconds when |raw| <= 100,000,000,000, else nanoseconds.
AbsoluteTime timeFromRaw(std::int64_t raw);

}  // namespace vantori
