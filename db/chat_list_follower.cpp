#include "db/chat_list_follower.h"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

#include "db/chat_rows.h"
#include "db/db_error.h"
#include "db/message_query.h"
#include "db/sqlite_statement.h"

namespace vantori {
namespace {

// The largest message row id ever given out. The Messages tables use AUTOINCREMENT, so row ids are
// never given twice; without that table a row id could come back and nothing is kept.
constexpr const char* kHighWater = "SELECT seq FROM sqlite_sequence WHERE name = 'message'";
constexpr const char* kMessageCount = "SELECT COUNT(*) FROM message";
constexpr const char* kMessagesAfter = "SELECT COUNT(*) FROM message WHERE ROWID > ?";
constexpr const char* kJoinCount = "SELECT COUNT(*) FROM chat_message_join";
constexpr const char* kJoinsAfter = "SELECT COUNT(*) FROM chat_message_join WHERE ROWID > ?";
constexpr const char* kLastJoinRowID = "SELECT MAX(ROWID) FROM chat_message_join";
// The rows at the top of the join table: a row id given again after a deletion shows there.
constexpr int kTopJoins = 16;
constexpr const char* kTopJoinRows =
    "SELECT ROWID, chat_id, message_id FROM chat_message_join WHERE ROWID > ? AND ROWID <= ? ORDER BY ROWID";
// What the list gains: join rows added since (to any message), and older join rows whose message
// is new (a join row may come before its message). "+" keeps the second part on the new messages
// instead of a walk over every older join row.
constexpr const char* kNewJoins =
    "SELECT j.chat_id, m.ROWID IS NOT NULL, m.date FROM chat_message_join j "
    "LEFT JOIN message m ON m.ROWID = j.message_id WHERE j.ROWID > ?1 "
    "UNION ALL "
    "SELECT j.chat_id, 1, m.date FROM message m JOIN chat_message_join j ON j.message_id = m.ROWID "
    "WHERE m.ROWID > ?2 AND +j.ROWID <= ?1";

// One read transaction: every query of a reload sees the same snapshot of the database.
class ReadTransaction {
 public:
  explicit ReadTransaction(sqlite3* db) : db_(db) {
    if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) throw DBError(sqlite3_errmsg(db_));
  }
  ~ReadTransaction() { sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr); }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  sqlite3* db_;
};

std::optional<std::int64_t> highWater(sqlite3* db) {
  sqlite3_stmt* probe = nullptr;
  // A database without AUTOINCREMENT tables has no sqlite_sequence: nothing to follow with.
  const bool exists = sqlite3_prepare_v2(db, kHighWater, -1, &probe, nullptr) == SQLITE_OK;
  sqlite3_finalize(probe);
  if (!exists) return std::nullopt;
  sqlite::Statement row(db, kHighWater);
  if (!row.step() || row.type(0) != SQLITE_INTEGER) return std::nullopt;
  return row.int64(0);
}

std::int64_t count(sqlite3* db, const char* sql, std::optional<std::int64_t> parameter = std::nullopt) {
  sqlite::Statement row(db, sql);
  if (parameter) row.bind(1, *parameter);
  return row.step() ? row.int64(0) : 0;
}

template <typename JoinRow>
std::vector<JoinRow> topJoinRows(sqlite3* db, std::int64_t last) {
  std::vector<JoinRow> rows;
  sqlite::Statement top(db, kTopJoinRows);
  top.bind(1, last - kTopJoins);
  top.bind(2, last);
  while (top.step()) rows.push_back({top.int64(0), top.int64(1), top.int64(2)});
  return rows;
}

}  // namespace

bool ChatListFollower::lastWasFull() const {
  const std::lock_guard lock(mutex_);
  return lastWasFull_;
}

void ChatListFollower::clear() {
  const std::lock_guard lock(mutex_);
  cache_.reset();
}

std::vector<ChatInfo> ChatListFollower::chats(const MessagesDB& reader) {
  const std::lock_guard lock(mutex_);
  sqlite3* db = reader.db_.get();
  const char* file = sqlite3_db_filename(db, "main");
  if (file == nullptr || file_ != file) {
    cache_.reset();
    file_ = file == nullptr ? "" : file;
  }
  try {
    if (cache_) {
      std::optional<std::vector<ChatInfo>> followed;
      {
        const ReadTransaction snapshot(db);
        followed = follow(db);
      }
      if (followed) {
        lastWasFull_ = false;
        return std::move(*followed);
      }
    }
    lastWasFull_ = true;
    return full(db);
  } catch (...) {
    cache_.reset();
    throw;
  }
}

std::vector<ChatInfo> ChatListFollower::full(sqlite3* db) {
  cache_.reset();
  const ReadTransaction snapshot(db);
  std::vector<std::optional<std::int64_t>> newest;
  bool plain = true;
  std::vector<ChatInfo> chats = chatrows::list(db, chatrows::members(db), &newest, &plain);

  const std::optional<std::int64_t> mark = highWater(db);
  // Dates of another type sort by rules of their own; only the full query handles them.
  if (!mark || !plain) return chats;
  Cache cache;
  cache.highWater = *mark;
  cache.messages = count(db, kMessageCount);
  cache.joinRowID = count(db, kLastJoinRowID);
  cache.joins = count(db, kJoinCount);
  cache.topJoins = topJoinRows<JoinRow>(db, cache.joinRowID);
  for (std::size_t i = 0; i < chats.size(); ++i) cache.totals[chats[i].id] = {chats[i].messageCount, newest[i]};
  {
    sqlite::Statement rows(db, sql::kChatTable);
    while (rows.step()) cache.chatIDs.insert(rows.int64(0));
  }
  cache_ = std::move(cache);
  return chats;
}

std::optional<std::vector<ChatInfo>> ChatListFollower::follow(sqlite3* db) {
  const Cache& cache = *cache_;
  const std::optional<std::int64_t> mark = highWater(db);
  if (!mark || *mark < cache.highWater) return std::nullopt;

  // No message at or below the old mark went away (none can come back there).
  const std::int64_t total = count(db, kMessageCount);
  if (total - count(db, kMessagesAfter, cache.highWater) != cache.messages) return std::nullopt;

  // No join row at or below the old last join row went away, and none was given its row id again.
  const std::int64_t joinRowID = count(db, kLastJoinRowID);
  if (joinRowID < cache.joinRowID) return std::nullopt;
  const std::int64_t joins = count(db, kJoinCount);
  if (joins - count(db, kJoinsAfter, cache.joinRowID) != cache.joins) return std::nullopt;
  if (topJoinRows<JoinRow>(db, cache.joinRowID) != cache.topJoins) return std::nullopt;

  std::vector<ChatInfo> table;
  std::unordered_set<std::int64_t> chatIDs;
  {
    sqlite::Statement rows(db, sql::kChatTable);
    while (rows.step()) {
      table.push_back(chatrows::chatFromColumns(rows));
      chatIDs.insert(table.back().id);
    }
  }
  // A new chat may come with join rows written before it: what they count was never read.
  for (const std::int64_t id : chatIDs) {
    if (!cache.chatIDs.contains(id)) return std::nullopt;
  }

  Cache next = cache;
  {
    sqlite::Statement rows(db, kNewJoins);
    rows.bind(1, cache.joinRowID);
    rows.bind(2, cache.highWater);
    while (rows.step()) {
      if (rows.int32(1) == 0) continue;
      Totals& totals = next.totals[rows.int64(0)];
      ++totals.count;
      bool plain = true;
      const std::optional<std::int64_t> date = chatrows::newestDate(rows, 2, plain);
      if (!plain) return std::nullopt;
      if (date && (!totals.newest || *date > *totals.newest)) totals.newest = date;
    }
  }
  next.highWater = *mark;
  next.messages = total;
  next.joinRowID = joinRowID;
  next.joins = joins;
  next.topJoins = topJoinRows<JoinRow>(db, joinRowID);
  next.chatIDs = std::move(chatIDs);

  chatrows::Members members = chatrows::members(db);
  struct Listed {
    ChatInfo chat;
    std::optional<std::int64_t> newest;
  };
  std::vector<Listed> listed;
  for (ChatInfo& chat : table) {
    const auto found = next.totals.find(chat.id);
    if (found == next.totals.end() || found->second.count == 0) continue;
    chat.messageCount = found->second.count;
    chat.lastDate = timeFromRaw(found->second.newest.value_or(0));
    if (auto handles = members.find(chat.id); handles != members.end()) chat.members = std::move(handles->second);
    listed.push_back({std::move(chat), found->second.newest});
  }
  // Newest first, as the query orders them; a NULL newest date sorts below every other.
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.newest > b.newest; });

  cache_ = std::move(next);
  std::vector<ChatInfo> chats;
  chats.reserve(listed.size());
  for (auto& entry : listed) chats.push_back(std::move(entry.chat));
  return chats;
}

}  // namespace vantori
