#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantori {

// The outcome of one export run.
struct SyncResult {
  std::int64_t added = 0;
  std::int64_t chatsTouched = 0;
  std::vector<std::string> errors;
  // True when the run did not start because another run held the export lock (only when asked
  // to skip rather than wait).
  bool skipped = false;

  bool operator==(const SyncResult&) const = default;
};

}  // namespace vantori
