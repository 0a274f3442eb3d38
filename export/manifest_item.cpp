/*
 * Converts manifest items to JSON and back, and builds the body for a list of them. Reading is
 * strict and all or nothing, so a caller never gets a half-filled item. Writing accepts any text
 * at first; bad UTF-8 shows up only when manifestBody serializes the whole list.
 */
#include "export/manifest_item.h"

#include <limits>

namespace vantori {
namespace {

using nlohmann::json;

bool readString(const json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readInteger(const json& object, const char* key, std::int64_t& out) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return false;
  // The library keeps parsed non-negative integers as unsigned, and get would wrap
  // 9223372036854775808 to a negative number.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  out = it->get<std::int64_t>();
  return true;
}

}  // namespace

json toJson(const ManifestItem& item) {
  json object = {{"id", item.id},         {"title", item.title},       {"file", item.file},
                 {"size", item.size},     {"messages", item.messages}, {"epoch", item.epoch}};
  if (item.updated) object["updated"] = *item.updated;
  return object;
}

std::optional<ManifestItem> manifestItemFromJson(const json& object) {
  if (!object.is_object()) return std::nullopt;
  ManifestItem item;
  if (!readString(object, "id", item.id) || !readString(object, "title", item.title) ||
      !readString(object, "file", item.file) || !readInteger(object, "size", item.size) ||
      !readInteger(object, "messages", item.messages) || !readString(object, "epoch", item.epoch)) {
    return std::nullopt;
  }
  // Null counts as absent here, though toJson never writes it; any other non-string rejects the
  // item.
  if (const auto it = object.find("updated"); it != object.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    item.updated = it->get<std::string>();
  }
  return item;
}

std::optional<std::string> manifestBody(const std::vector<ManifestItem>& items) {
  // An explicit array, so that no items give an empty list rather than null.
  json chats = json::array();
  for (const auto& item : items) chats.push_back(toJson(item));
  std::string compact;
  // dump throws on invalid UTF-8, so one bad title costs the whole body.
  try {
    // nlohmann's objects keep their keys sorted, which is the order the phone expects.
    compact = json{{"chats", std::move(chats)}}.dump();
  } catch (const json::exception&) {
    return std::nullopt;
  }
  // A "/" can only stand inside a string in JSON text, so every one of them is escaped here.
  std::string body;
  body.reserve(compact.size() + compact.size() / 16);
  for (const char c : compact) {
    if (c == '/') body.push_back('\\');
    body.push_back(c);
  }
  return body;
}

}  // namespace vantori
