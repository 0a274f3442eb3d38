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
  // The output folder the file lies in (absolute, UTF-8); the counts above describe that file only.
  std::optional<std::string> folder;
  // The guid of the message at `lastRowID` when it was written: tells a database whose row ids
  // mean other messages (another source, a restored copy) from this one.
  std::optional<std::string> lastRowGuid;
  // The file's size in bytes when the state last counted it: a file changed since shows.
  std::optional<std::int64_t> size;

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
