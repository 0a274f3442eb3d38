#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantori {

// One exported chat file as the phone sees it.
struct ManifestItem {
  std::string id;
  std::string title;
  std::string file;
  std::int64_t size = 0;
  std::int64_t messages = 0;
  std::string epoch;
  std::optional<std::string> updated;

  bool operator==(const ManifestItem&) const = default;
};

// The item as a JSON object with its field names as keys; an absent `updated` is left out. Pure.
nlohmann::json toJson(const ManifestItem& item);

// The item in `json`: six keys required, "updated" optional; nothing on a missing key or wrong type. Pure.
std::optional<ManifestItem> manifestItemFromJson(const nlohmann::json& json);

// The manifest body the phone receives: {"chats":[...]} compact, every object's keys sorted,
// non-ASCII as UTF-8 and "/" written as "\/"; nothing when a text is not valid UTF-8. Pure.
std::optional<std::string> manifestBody(const std::vector<ManifestItem>& items);

}  // namespace vantori
