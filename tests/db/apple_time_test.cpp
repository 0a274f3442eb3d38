/*
 * Checks how a raw time value becomes seconds: up to a magnitude of 100'000'000'000 it is taken as
 * seconds, beyond that as nanoseconds. The sign plays no part in the choice.
 */
#include "db/apple_time.h"

#include <gtest/gtest.h>

#include <limits>

namespace vantori {
namespace {

struct Case {
  std::int64_t raw;
  double seconds;
};

TEST(AppleTime, rawValuesUpToTheLimitAreSeconds) {
  const Case cases[] = {
      {0, 0.0},
      {1, 1.0},
      {-5, -5.0},
      {738'936'000, 738'936'000.0},
      {100'000'000'000, 100'000'000'000.0},
      {-100'000'000'000, -100'000'000'000.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_DOUBLE_EQ(timeFromRaw(c.raw), c.seconds);
  }
}

// One step past the limit changes the unit, so 100'000'000'001 gives 100.000000001. The minimum is
// included because its magnitude does not fit in a signed 64-bit integer, so negating it would
// overflow.
TEST(AppleTime, rawValuesAboveTheLimitAreNanoseconds) {
  const Case cases[] = {
      {100'000'000'001, 100.000000001},
      {-100'000'000'001, -100.000000001},
      {700'000'000'000'000'000, 700'000'000.0},
      {-700'000'000'000'000'000, -700'000'000.0},
      {738'936'000'123'456'789, 738'936'000.123456789},
      {std::numeric_limits<std::int64_t>::max(), 9'223'372'036.854775807},
      {std::numeric_limits<std::int64_t>::min(), -9'223'372'036.854775808},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_DOUBLE_EQ(timeFromRaw(c.raw), c.seconds);
  }
}

TEST(AppleTime, referenceInstantIsTheStartOf2001) { EXPECT_EQ(kReferenceToUnixSeconds, 978'307'200.0); }

}  // namespace
}  // namespace vantori
