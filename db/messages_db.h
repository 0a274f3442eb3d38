#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/chat_info.h"
#include "db/db_error.h"
#include "db/message_row.h"

struct sqlite3;

namespace vantori {
namespace sqlite {
class Statement;
}

// Read-only reader of the Messages database; one connection per instance, one thread at a time.
class MessagesDB {
 public:
  // How long a reader waits for another program's lock before it gives up.
  static constexpr std::chrono::milliseconds kBusyTimeout{5000};

  // Opens read-only without creating or changing anything beside the file (a WAL database's -wal is
  // read, no -shm is made) and probes, waiting up to `busyTimeout` for every lock, here and in
  // every later read; throws DBError "Can't open the Messages database." or "Messages database is
  // locked by macOS privacy settings.", or DBBusyError when the database stayed locked.
  explicit MessagesDB(const std::string& path, std::chrono::milliseconds busyTimeout = kBusyTimeout);
  ~MessagesDB();
  MessagesDB(const MessagesDB&) = delete;
  MessagesDB& operator=(const MessagesDB&) = delete;

  // Every chat that has messages, newest last message first; throws DBError with SQLite's message.
  std::vector<ChatInfo> chats() const;

  // The tables that chats() and messages() read and this database lacks ("chat",
  // "chat_handle_join", "chat_message_join", "handle", "message"), in that order; throws DBError.
  std::vector<std::string> missingTables() const;

  // The chat each word names, as chats() lists it: the newest listed chat whose guid is the word,
  // else the listed chat whose row id the word spells in decimal; nothing where no listed chat
  // matches. Reads the chat and membership tables and only the named chats' messages; throws DBError.
  std::vector<std::optional<ChatInfo>> chatsNamed(const std::vector<std::string>& words) const;

  // Rows of one chat after `afterRowID`, oldest first; throws DBError with SQLite's message. The
  // columns are discovered and the statements prepared on the first call, then reused.
  std::vector<MessageRow> messages(std::int64_t chatID, std::int64_t afterRowID) const;

  // The guid of the message at row id `rowID`; nothing when there is no such row, it has no guid
  // or the schema has no guid column. One lookup by row id; throws DBError with SQLite's message.
  std::optional<std::string> messageGuid(std::int64_t rowID) const;

  // Benchmarks only: drops the connection's tuning and makes every messages() call discover the
  // columns and prepare its statements afresh, so that one run can measure the reader both ways.
  // Results are the same.
  void usePlainPathForBenchmark();

 private:
  friend class ChatListFollower;

  // What messages() keeps between calls on one connection.
  struct Prepared;
  Prepared& prepared() const;

  struct GuidHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };
  using GuidMap = std::unordered_map<std::string, std::int64_t, GuidHash, std::equal_to<>>;

  // A reply or reaction of row `row` of a messages() result, naming its message by `text`.
  struct Reference {
    std::size_t row;
    std::string text;
    bool reaction;
  };

  // Sets each reference's target row id (reactionTargetRowID or replyToRowID) in `rows`, looking
  // the named guids up among the messages of `chatID`; throws DBError.
  void resolve(Prepared& prepared, std::int64_t chatID, const std::vector<Reference>& references,
               std::vector<MessageRow>& rows) const;

  // Column names of `table`; empty when the table does not exist; throws DBError.
  std::set<std::string> columns(const std::string& table) const;

  // Guid to row id of the messages of `chatID`, holding only the guids in `wanted` (the only keys
  // that lookups will ask for, so the result is the same for them); throws DBError.
  GuidMap guidMap(sqlite::Statement& guids, std::int64_t chatID,
                  const std::unordered_set<std::string_view>& wanted) const;

  // The keys `target` looks up for `reference`, in order: the whole reference, then the guid part of
  // a "p:" reference (after its first "/") or of a "bp:" reference; none for an empty reference.
  static std::vector<std::string_view> lookupKeys(std::string_view reference);

  // The row id a message reference names: the whole reference, a "p:" part reference or a
  // "bp:" reference looked up in `map`; nothing when empty or not found.
  static std::optional<std::int64_t> target(std::string_view reference, const GuidMap& map);

  struct CloseDeleter {
    void operator()(sqlite3* db) const noexcept;
  };
  std::unique_ptr<sqlite3, CloseDeleter> db_;
  // Declared after db_: its statements are finalized before the connection closes.
  mutable std::unique_ptr<Prepared> prepared_;
  bool plain_ = false;
};

}  // namespace vantori
