#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

#include "db/chat_info.h"
#include "db/sqlite_statement.h"

struct sqlite3;

// The pieces of the chat list shared by the reader's queries and the chat-list follower.
namespace vantori::chatrows {

using Members = std::unordered_map<std::int64_t, std::vector<std::string>>;

// Every chat's member handles, in the order the membership query yields them; throws DBError.
Members members(sqlite3* db);

// A chat with the fields of columns 0 to 4 (row id, guid, display name, identifier, style) of `row`.
ChatInfo chatFromColumns(const sqlite::Statement& row);

// The newest date of a row's column as the list orders it: its integer value, or nothing when NULL;
// `plain` turns false when the value is neither (the follower cannot merge such values).
std::optional<std::int64_t> newestDate(const sqlite::Statement& row, int column, bool& plain);

// The chat list of the verbatim query, newest first, members taken out of `members`; with `newest`,
// each listed chat's raw newest date beside it and `plain` false when one was not an integer or NULL.
std::vector<ChatInfo> list(sqlite3* db, Members members, std::vector<std::optional<std::int64_t>>* newest = nullptr,
                           bool* plain = nullptr);

}  // namespace vantori::chatrows
