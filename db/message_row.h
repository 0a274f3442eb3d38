/*
 * Plain value for one message, filled from its query row; the two row id links are set afterwards,
 * once the chat's guids are looked up.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/apple_time.h"

namespace vantori {

// One message row prepared for export.
struct MessageRow {
  std::int64_t rowID = 0;
  AbsoluteTime date = 0;
  bool fromMe = false;
  std::optional<std::string> handle = {};
  std::string text = {};
  // Holds 1 or 0 from the attachment flag, not a real count.
  int attachmentCount = 0;
  std::optional<std::string> senderID = {};
  std::optional<int> photoCount = {};
  std::optional<std::string> recordKind = {};
  std::optional<std::string> reactionKind = {};
  std::optional<std::int64_t> reactionTargetRowID = {};
  std::optional<std::int64_t> replyToRowID = {};

  bool operator==(const MessageRow&) const = default;
};

}  // namespace vantori
