#pragma once

#include <chrono>
#include <memory>

namespace vantori {

// The wall clock, as a root chooses it: the system's, or one a test sets. Serves the controller,
// the server and the snapshot. Any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;

  // The system's wall clock.
  static std::shared_ptr<const Clock> system();
};

}  // namespace vantori
