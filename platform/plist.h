#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantori::plist {

// The boolean stored under `key` in the top-level dictionary of a property list (binary or XML);
// none when the bytes are no property list, the top level is no dictionary, or the value is
// missing or not a boolean. Pure; any thread.
std::optional<bool> topLevelBoolean(std::string_view bytes, const std::string& key);

}  // namespace vantori::plist
