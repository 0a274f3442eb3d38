#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/chat_info.h"
#include "db/db_error.h"
#include "db/message_row.h"

struct sqlite3;

namespace vantori {

// Read-only reader of the Messages database; one connection per instance, one thread at a time.
class MessagesDB {
 public:
  // Home folder + "/Library/Messages/chat.db", computed once on first use.
  static const std::string& path();

  // Opens read-only and probes; throws DBError "Can't open the Messages database." or
  // "Messages database is locked by macOS privacy settings.".
  explicit MessagesDB(const std::string& path);
  ~MessagesDB();
  MessagesDB(const MessagesDB&) = delete;
  MessagesDB& operator=(const MessagesDB&) = delete;

  // Every chat that has messages, newest last message first; throws DBError with SQLite's message.
  std::vector<ChatInfo> chats() const;

  // Rows of one chat after `afterRowID`, oldest first; throws DBError with SQLite's message.
  std::vector<MessageRow> messages(std::int64_t chatID, std::int64_t afterRowID) const;

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace vantori
