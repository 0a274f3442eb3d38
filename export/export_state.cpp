/*
 * Converts the export state between its JSON text and ExportState. Reading is all or nothing:
 * decodeState hands each chat to decodeChat, and one bad entry refuses the whole document, so a
 * caller never gets part of a state. Writing refuses text that is not valid UTF-8, where replacing
 * it would change the guids and file names read back later. A field added to ChatState needs a
 * line in both decodeChat and encodeState, or it is lost on the next save.
 */
#include "export/export_state.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>


namespace vantori {
namespace {

using nlohmann::json;

// A JSON number that is a whole value within 64-bit signed range, as the standard decoders take it.
std::optional<std::int64_t> integer(const json& value) {
  // is_number_integer is also true for unsigned values, which need the range test below, so they
  // are kept out here.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  // A whole number written as a float counts too: 5.0 is read as 5, while 5.5 is refused.
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 2^63 itself is out of range; every double below it converts exactly.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<std::int64_t>(d);
    }
  }
  return std::nullopt;
}

// Reads optional key `key` of `object` into `out`: absent or null leaves it empty; false on a wrong type.
bool optionalInteger(const json& object, const char* key, std::optional<std::int64_t>& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  // A value that integer() refuses leaves `out` empty, the same as an absent key; only the
  // returned false tells them apart.
  out = integer(*it);
  return out.has_value();
}

bool optionalString(const json& object, const char* key, std::optional<std::string>& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<ChatState> decodeChat(const json& object) {
  if (!object.is_object()) return std::nullopt;
  ChatState chat;
  const auto lastRowID = object.find("lastRowID");
  if (lastRowID == object.end()) return std::nullopt;
  // Null is no integer, so unlike the optional keys this required one may not be null.
  const auto row = integer(*lastRowID);
  if (!row) return std::nullopt;
  chat.lastRowID = *row;
  const auto fileName = object.find("fileName");
  if (fileName == object.end() || !fileName->is_string()) return std::nullopt;
  chat.fileName = fileName->get<std::string>();
  if (!optionalString(object, "title", chat.title) || !optionalInteger(object, "messages", chat.messages) ||
      !optionalString(object, "epoch", chat.epoch) ||
      !optionalInteger(object, "formatVersion", chat.formatVersion) ||
      !optionalString(object, "folder", chat.folder) || !optionalString(object, "lastRowGuid", chat.lastRowGuid) ||
      !optionalInteger(object, "size", chat.size)) {
    return std::nullopt;
  }
  return chat;
}

}  // namespace

std::optional<ExportState> decodeState(std::string_view text) {
  // Bad JSON gives a discarded value instead of an exception; it is not an object, so the next
  // test refuses it too.
  const json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return std::nullopt;
  const auto chats = document.find("chats");
  if (chats == document.end() || !chats->is_object()) return std::nullopt;
  ExportState state;
  for (const auto& [guid, value] : chats->items()) {
    auto chat = decodeChat(value);
    if (!chat) return std::nullopt;
    state.chats.insert_or_assign(guid, std::move(*chat));
  }
  return state;
}

std::optional<std::string> encodeState(const ExportState& state) {
  // Starting from an object makes an empty state write {"chats":{}}; a default json value would
  // write null, which decodeState refuses.
  json chats = json::object();
  for (const auto& [guid, chat] : state.chats) {
    json entry = {{"lastRowID", chat.lastRowID}, {"fileName", chat.fileName}};
    if (chat.title) entry["title"] = *chat.title;
    if (chat.messages) entry["messages"] = *chat.messages;
    if (chat.epoch) entry["epoch"] = *chat.epoch;
    if (chat.formatVersion) entry["formatVersion"] = *chat.formatVersion;
    if (chat.folder) entry["folder"] = *chat.folder;
    if (chat.lastRowGuid) entry["lastRowGuid"] = *chat.lastRowGuid;
    if (chat.size) entry["size"] = *chat.size;
    chats[guid] = std::move(entry);
  }
  try {
    // With its default handler dump throws on invalid UTF-8, in a guid as well as in a field.
    return json{{"chats", std::move(chats)}}.dump();
  } catch (const json::exception&) {
    return std::nullopt;  // a text that is not valid UTF-8
  }
}

}  // namespace vantori
