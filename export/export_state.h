#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vantori {

// What the exporter remembers of one exported chat.
struct ChatState {
  std::int64_t lastRowID = 0;
  std::string fileName;
  std::optional<std::string> title;
  std::optional<std::int64_t> messages;
  std::optional<std::string> epoch;
  std::optional<std::int64_t> formatVersion;

  bool operator==(const ChatState&) const = default;
};

// The export state file: every exported chat by guid.
struct ExportState {
  std::map<std::string, ChatState> chats;

  bool operator==(const ExportState&) const = default;
};

// The record format version this exporter writes.
inline constexpr std::int64_t kFormatVersion = 4;

// The state in `json`; nothing when it is malformed, lacks a required key or holds a wrong type
// anywhere. Unknown keys are ignored. Pure.
std::optional<ExportState> decodeState(std::string_view json);

// Compact JSON of `state`, absent optionals left out; nothing when a text is not valid UTF-8. Pure.
std::optional<std::string> encodeState(const ExportState& state);

}  // namespace vantori
