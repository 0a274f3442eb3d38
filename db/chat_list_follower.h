#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/chat_info.h"
#include "db/messages_db.h"

namespace vantori {

// Keeps the chat list of one Messages history between reloads and brings it up to date by reading
// the chat and membership tables and only the message rows added since, falling back to the full
// chat-list query whenever cheap checks cannot prove the result the same. Thread-safe.
class ChatListFollower {
 public:
  // The list MessagesDB::chats() gives on `db` (chats with equal newest dates may come in another
  // order); throws DBError with SQLite's message, and the next call then runs the full query. A
  // reader of another database file starts afresh.
  std::vector<ChatInfo> chats(const MessagesDB& db);

  // True when the last chats() call ran the full query.
  bool lastWasFull() const;

  // Forgets what it keeps: the next call runs the full query.
  void clear();

 private:
  struct Totals {
    std::int64_t count = 0;
    std::optional<std::int64_t> newest;  // raw date; nothing when every date was NULL
  };
  // A join row as the cache last saw it, to tell a row id given twice.
  struct JoinRow {
    std::int64_t rowID = 0, chatID = 0, messageID = 0;
    bool operator==(const JoinRow&) const = default;
  };
  struct Cache {
    std::int64_t highWater = 0;     // every message row id ever given is at most this
    std::int64_t messages = 0;      // message rows then, all at or below highWater
    std::int64_t joinRowID = 0;     // the largest join row id then
    std::int64_t joins = 0;         // join rows then, all at or below joinRowID
    std::vector<JoinRow> topJoins;  // the join rows just below and at joinRowID
    std::unordered_map<std::int64_t, Totals> totals;  // what the list counts, by chat
    std::unordered_set<std::int64_t> chatIDs;         // the chat table's row ids
  };

  std::vector<ChatInfo> full(sqlite3* db);
  std::optional<std::vector<ChatInfo>> follow(sqlite3* db);

  mutable std::mutex mutex_;
  std::optional<Cache> cache_;
  std::string file_;  // the database the cache describes
  bool lastWasFull_ = false;
};

}  // namespace vantori
