#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/apple_time.h"

namespace vantori {

// One chat of the Messages database; identified by `id`.
struct ChatInfo {
  std::int64_t id = 0;
  std::string guid = {};
  std::string displayName = {};
  std::string identifier = {};
  bool isGroup = false;
  std::optional<AbsoluteTime> lastDate = {};
  std::int64_t messageCount = 0;
  std::vector<std::string> members = {};

  bool operator==(const ChatInfo&) const = default;
};

}  // namespace vantori
