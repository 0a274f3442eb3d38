/*
 * Turns SQLite rows into chat list entries. A full listing first gathers every chat's handles,
 * then steps the aggregate query and moves each chat's handles into its entry. The row helpers
 * read a row the caller has already stepped, so other queries can share them if their columns keep
 * the same positions.
 */
#include "db/chat_rows.h"

#include <sqlite3.h>

#include <utility>

#include "db/message_query.h"

namespace vantori::chatrows {

Members members(sqlite3* db) {
  Members members;
  sqlite::Statement rows(db, sql::kMembers);
  while (rows.step()) {
    auto handle = rows.text(1);
    // A membership whose handle id is NULL is dropped, so the chat simply lists one member fewer.
    if (!handle) continue;
    members[rows.int64(0)].push_back(std::move(*handle));
  }
  return members;
}

ChatInfo chatFromColumns(const sqlite::Statement& row) {
  ChatInfo chat;
  chat.id = row.int64(0);
  // A NULL guid is replaced by one made from the row id: row 7 becomes "chat7".
  chat.guid = row.text(1).value_or("chat" + std::to_string(chat.id));
  chat.displayName = row.text(2).value_or("");
  chat.identifier = row.text(3).value_or("");
  chat.isGroup = row.int32(4) == 43;
  return chat;
}

std::optional<std::int64_t> newestDate(const sqlite::Statement& row, int column, bool& plain) {
  switch (row.type(column)) {
    case SQLITE_NULL: return std::nullopt;
    case SQLITE_INTEGER: return row.int64(column);
    default: plain = false; return row.int64(column);
  }
}

std::vector<ChatInfo> list(sqlite3* db, Members members, std::vector<std::optional<std::int64_t>>* newest,
                           bool* plain) {
  std::vector<ChatInfo> chats;
  sqlite::Statement rows(db, sql::kChats);
  // Only ever cleared, so one odd date marks the whole list; without `newest` no date is checked
  // and it stays true.
  bool allPlain = true;
  while (rows.step()) {
    ChatInfo chat = chatFromColumns(rows);
    chat.lastDate = timeFromRaw(rows.int64(5));
    chat.messageCount = rows.int64(6);
    // Pushed once per chat, so index i here matches index i of the result.
    if (newest) newest->push_back(newestDate(rows, 5, allPlain));
    // Each chat id comes once from GROUP BY, so its member list can be moved out.
    if (auto found = members.find(chat.id); found != members.end()) chat.members = std::move(found->second);
    chats.push_back(std::move(chat));
  }
  if (plain) *plain = allPlain;
  return chats;
}

}  // namespace vantori::chatrows
