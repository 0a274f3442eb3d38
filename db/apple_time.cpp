#include "db/apple_time.h"

#include <limits>

namespace vantori {

AbsoluteTime timeFromRaw(std::int64_t raw) {
  constexpr std::int64_t kSecondsLimit = 100'000'000'000;
  // The most negative value has no positive counterpart; it counts as above the limit.
  const bool seconds = raw != std::numeric_limits<std::int64_t>::min() && raw <= kSecondsLimit &&
                       raw >= -kSecondsLimit;
  return seconds ? static_cast<double>(raw) : static_cast<double>(raw) / 1'000'000'000.0;
}

}  // namespace vantori
