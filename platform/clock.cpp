/*
 * Puts the system's wall clock behind the Clock interface; each call to system makes a new,
 * stateless object.
 */
#include "platform/clock.h"

namespace vantori {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

std::shared_ptr<const Clock> Clock::system() {
  return std::make_shared<SystemClock>();
}

}  // namespace vantori
