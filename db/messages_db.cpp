#include "db/messages_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "db/attributed_body.h"
#include "db/chat_rows.h"
#include "db/message_query.h"
#include "db/read_only_vfs.h"
#include "db/sqlite_statement.h"
#include "platform/utf8.h"

namespace vantori {
namespace {

static_assert(SQLITE_OPEN_READONLY == 1, "the reader opens with flags value 1 only");

constexpr const char* kTuning =
    "PRAGMA mmap_size = 1073741824; PRAGMA cache_size = -65536; PRAGMA temp_store = MEMORY";
// SQLite's own defaults for the three, as this build of it was compiled.
constexpr const char* kPlain = "PRAGMA mmap_size = 0; PRAGMA cache_size = -2000; PRAGMA temp_store = DEFAULT";

namespace col = sql::column;

constexpr const char* kReactionKinds[] = {"love", "like", "dislike", "laugh", "emphasize", "question"};

// Removes every U+FFFC, the placeholder for an inline attachment; `text` is valid UTF-8, so the
// three-byte sequence cannot straddle characters.
void removeObjectReplacement(std::string& text) {
  static constexpr std::string_view kObject = "\xEF\xBF\xBC";
  std::size_t at = text.find(kObject);
  if (at == std::string::npos) return;
  std::size_t out = at;
  for (std::size_t in = at; in < text.size();) {
    if (text.compare(in, kObject.size(), kObject) == 0) {
      in += kObject.size();
    } else {
      text[out++] = text[in++];
    }
  }
  text.resize(out);
}

// The message text: the text column when it holds something, else the archived body's text.
std::string messageText(const sqlite::Statement& row) {
  std::string text;
  const std::string_view plain = row.isNull(col::kText) ? std::string_view() : row.rawText(col::kText);
  if (!plain.empty()) {
    text = sqlite::repaired(plain);
  } else if (!row.isNull(col::kAttributedBody)) {
    if (auto decoded = decodeAttributedBody(row.blob(col::kAttributedBody))) text = std::move(*decoded);
  }
  removeObjectReplacement(text);
  return text;
}

// The columns every message has, read into `row`: ids, date, sender, text, attachments.
void readRow(const sqlite::Statement& rows, MessageRow& row) {
  row.rowID = rows.int64(col::kRowID);
  row.date = timeFromRaw(rows.int64(col::kDate));
  row.fromMe = rows.int32(col::kIsFromMe) != 0;
  row.handle = rows.text(col::kHandle);
  row.text = messageText(rows);
  row.attachmentCount = rows.int32(col::kHasAttachments) != 0 ? 1 : 0;
  if (row.fromMe) {
    row.senderID = "messages:self";
  } else if (row.handle) {
    static constexpr std::string_view kPrefix = "messages:handle:";
    std::string& sender = row.senderID.emplace();
    sender.reserve(kPrefix.size() + row.handle->size());
    sender.append(kPrefix).append(*row.handle);
  }
  if (!rows.isNull(col::kPhotoCount)) row.photoCount = rows.int32(col::kPhotoCount);
}

// What kind of record `row` is: a reaction or its removal (with the reaction's kind), else a system
// row or a message (nothing on a database without kinds). True for a reaction and its removal.
bool classify(const sqlite::Statement& rows, bool hasKinds, MessageRow& row) {
  const std::optional<int> type =
      rows.isNull(col::kAssociatedType) ? std::nullopt : std::optional<int>(rows.int32(col::kAssociatedType));
  const bool reaction = type && *type >= 2000 && *type <= 3999;
  if (reaction) {
    row.recordKind = *type < 3000 ? "reaction" : "reaction-removal";
    if (const int index = *type % 1000; index <= 5) row.reactionKind = kReactionKinds[index];
  } else if (hasKinds) {
    row.recordKind = rows.int32(col::kItemType) != 0 ? "system" : "message";
  }
  return reaction;
}

// Resets a reused statement when the scope ends, also by an exception, so that it never holds a
// read open between calls.
struct ResetOnExit {
  sqlite::Statement& statement;
  ~ResetOnExit() { statement.reset(); }
};

}  // namespace

void MessagesDB::CloseDeleter::operator()(sqlite3* db) const noexcept { sqlite3_close(db); }


MessagesDB::MessagesDB(const std::string& path, std::chrono::milliseconds busyTimeout) {
  sqlite3* handle = nullptr;
  // The history belongs to another program and may lie on read-only media: the file system opens
  // nothing for writing and keeps a WAL database's index in memory.
  const int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY, sqlite::readOnlyVfs());
  // Owns whatever handle the open call returned, also on failure.
  std::unique_ptr<sqlite3, CloseDeleter> connection(handle);
  if (rc != SQLITE_OK) throw DBError("Can't open the Messages database.");
  // Closing never checkpoints: that would write the database.
  sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  const auto waitMs = std::clamp<std::chrono::milliseconds::rep>(busyTimeout.count(), 0, 3'600'000);
  sqlite3_busy_timeout(handle, static_cast<int>(waitMs));
  if (const int probe = sqlite3_exec(handle, sql::kProbe, nullptr, nullptr, nullptr); probe != SQLITE_OK) {
    if ((probe & 0xFF) == SQLITE_BUSY) throw DBBusyError(path);
    throw DBError("Messages database is locked by macOS privacy settings.");
  }
  // A read-only job: pages mapped instead of copied, a page cache that holds a run over many
  // chats, and sorting kept in memory so that no run writes a temporary file. These change speed
  // only, so a refusal leaves the connection as it was.
  sqlite3_exec(handle, kTuning, nullptr, nullptr, nullptr);
  db_ = std::move(connection);
}

MessagesDB::~MessagesDB() = default;

void MessagesDB::usePlainPathForBenchmark() {
  sqlite3_exec(db_.get(), kPlain, nullptr, nullptr, nullptr);
  prepared_.reset();
  plain_ = true;
}

std::vector<ChatInfo> MessagesDB::chats() const { return chatrows::list(db_.get(), chatrows::members(db_.get())); }

std::vector<std::string> MessagesDB::missingTables() const {
  static constexpr const char* kNeeded[] = {"chat", "chat_handle_join", "chat_message_join", "handle", "message"};
  std::set<std::string> present;
  // Table names compare without case in SQL.
  sqlite::Statement rows(db_.get(), "SELECT lower(name) FROM sqlite_master WHERE type IN ('table', 'view')");
  while (rows.step()) {
    if (auto name = rows.text(0)) present.insert(std::move(*name));
  }
  std::vector<std::string> missing;
  for (const char* table : kNeeded) {
    if (!present.contains(table)) missing.emplace_back(table);
  }
  return missing;
}

std::vector<std::optional<ChatInfo>> MessagesDB::chatsNamed(const std::vector<std::string>& words) const {
  std::vector<std::optional<ChatInfo>> named(words.size());
  if (words.empty()) return named;

  // The chat table is small; the messages are read only for the chats a word can name.
  const std::unordered_set<std::string_view> wanted(words.begin(), words.end());
  struct Candidate {
    ChatInfo chat;
    std::optional<std::int64_t> newest;
    bool listed = false;
  };
  std::unordered_map<std::int64_t, Candidate> candidates;
  {
    sqlite::Statement rows(db_.get(), sql::kChatTable);
    while (rows.step()) {
      ChatInfo chat = chatrows::chatFromColumns(rows);
      const bool byGuid = wanted.contains(chat.guid);
      const bool byID = wanted.contains(std::to_string(chat.id));
      if (byGuid || byID) candidates.try_emplace(chat.id, Candidate{std::move(chat), std::nullopt, false});
    }
  }
  if (candidates.empty()) return named;
  {
    sqlite::Statement totals(db_.get(), sql::kChatTotals);
    for (auto& [id, candidate] : candidates) {
      totals.reset();
      totals.bind(1, id);
      if (!totals.step()) continue;
      candidate.chat.messageCount = totals.int64(1);
      // The list's inner joins leave out a chat without messages.
      candidate.listed = candidate.chat.messageCount > 0;
      bool plain = true;
      candidate.newest = chatrows::newestDate(totals, 0, plain);
      candidate.chat.lastDate = timeFromRaw(totals.int64(0));
    }
  }
  chatrows::Members members = chatrows::members(db_.get());
  for (auto& [id, candidate] : candidates) {
    if (auto found = members.find(id); found != members.end()) candidate.chat.members = std::move(found->second);
  }

  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    const Candidate* best = nullptr;
    // Among listed chats sharing a guid the list shows the newest first.
    for (const auto& [id, candidate] : candidates) {
      if (!candidate.listed || candidate.chat.guid != word) continue;
      if (best == nullptr || candidate.newest > best->newest) best = &candidate;
    }
    if (best == nullptr && !word.empty() && word.find_first_not_of("0123456789") == std::string::npos) {
      for (const auto& [id, candidate] : candidates) {
        if (candidate.listed && std::to_string(id) == word) best = &candidate;
      }
    }
    if (best != nullptr) named[i] = best->chat;
  }
  return named;
}

struct MessagesDB::Prepared {
  bool hasKinds;
  bool hasGuid;
  sqlite::Statement messages;
  std::optional<sqlite::Statement> guids;
  std::optional<sqlite::Statement> guidAt;
};

MessagesDB::Prepared& MessagesDB::prepared() const {
  if (plain_ || !prepared_) {
    const std::set<std::string> messageColumns = columns("message");
    const std::set<std::string> attachmentColumns = columns("attachment");
    const std::set<std::string> joinColumns = columns("message_attachment_join");
    prepared_.reset(new Prepared{messageColumns.contains("associated_message_type"), messageColumns.contains("guid"),
                                 sqlite::Statement(db_.get(), sql::messageQuery(messageColumns, attachmentColumns,
                                                                                 joinColumns)),
                                 std::nullopt, std::nullopt});
  }
  return *prepared_;
}

std::set<std::string> MessagesDB::columns(const std::string& table) const {
  std::set<std::string> names;
  sqlite::Statement rows(db_.get(), "PRAGMA table_info(" + table + ")");
  while (rows.step()) {
    if (auto name = rows.text(1)) names.insert(std::move(*name));
  }
  return names;
}

MessagesDB::GuidMap MessagesDB::guidMap(sqlite::Statement& rows, std::int64_t chatID,
                                        const std::unordered_set<std::string_view>& wanted) const {
  // Most guids of a chat are not wanted: a bit filter on their hash rejects them without walking
  // the set's buckets.
  constexpr std::size_t kFilterBits = std::size_t{1} << 20;
  const std::hash<std::string_view> hash;
  std::vector<std::uint64_t> filter(kFilterBits / 64);
  const auto slot = [&](std::size_t h) -> std::uint64_t& { return filter[(h / 64) % filter.size()]; };
  for (std::string_view key : wanted) {
    const std::size_t h = hash(key);
    slot(h) |= std::uint64_t{1} << (h % 64);
  }

  GuidMap map;
  rows.reset();
  rows.bind(1, chatID);
  std::string repaired;
  while (rows.step()) {
    if (rows.isNull(0)) continue;
    std::string_view guid = rows.rawText(0);
    // Keys are compared as repaired text, like every other text the reader returns.
    if (!sqlite::isAscii(guid) && !utf8::isValid(guid)) guid = repaired = utf8::repair(guid);
    const std::size_t h = hash(guid);
    if ((slot(h) & (std::uint64_t{1} << (h % 64))) == 0) continue;
    if (wanted.contains(guid)) map.insert_or_assign(std::string(guid), rows.int64(1));
  }
  return map;
}

std::vector<std::string_view> MessagesDB::lookupKeys(std::string_view reference) {
  if (reference.empty()) return {};
  std::vector<std::string_view> keys = {reference};
  if (reference.starts_with("p:")) {
    // At most two pieces, empty ones dropped; the first piece always holds "p:".
    const std::size_t slash = reference.find('/');
    if (slash != std::string_view::npos) {
      const std::string_view rest = reference.substr(slash + 1);
      keys.push_back(rest.empty() ? reference.substr(0, slash) : rest);
    }
  } else if (reference.starts_with("bp:")) {
    keys.push_back(reference.substr(3));
  }
  return keys;
}

std::optional<std::int64_t> MessagesDB::target(std::string_view reference, const GuidMap& map) {
  // The whole reference first, then the guid inside a "p:" or "bp:" reference.
  for (std::string_view key : lookupKeys(reference)) {
    if (auto found = map.find(key); found != map.end()) return found->second;
  }
  return std::nullopt;
}

std::vector<MessageRow> MessagesDB::messages(std::int64_t chatID, std::int64_t afterRowID) const {
  Prepared& prepared = this->prepared();
  const bool hasKinds = prepared.hasKinds;

  // References are resolved after the rows are read, against a guid map built only when some
  // row carries one: an incremental call that finds nothing new never reads the whole chat.
  std::vector<Reference> references;
  // Rows are gathered in fixed-size chunks and moved once into the result: growing one vector for a
  // chat of 200,000 rows would move every row many times over.
  constexpr std::size_t kChunk = 4096;
  std::vector<std::vector<MessageRow>> chunks;
  std::size_t count = 0;

  {
    sqlite::Statement& rows = prepared.messages;
    const ResetOnExit resetOnExit{rows};
    rows.reset();
    rows.bind(1, chatID);
    rows.bind(2, afterRowID);
    while (rows.step()) {
      if (chunks.empty() || chunks.back().size() == chunks.back().capacity()) {
        // Small at first, so that a short incremental read stays small.
        chunks.emplace_back().reserve(std::clamp<std::size_t>(count, 16, kChunk));
      }
      MessageRow& row = chunks.back().emplace_back();
      ++count;
      readRow(rows, row);
      const bool reaction = classify(rows, hasKinds, row);
      // A reaction names its target, any other row the message it replies to.
      if (auto reference = rows.text(reaction ? col::kAssociatedGuid : col::kThreadOriginatorGuid);
          reference && !reference->empty()) {
        references.push_back({count - 1, std::move(*reference), reaction});
      }
    }
  }

  std::vector<MessageRow> result;
  result.reserve(count);
  for (auto& chunk : chunks) {
    std::move(chunk.begin(), chunk.end(), std::back_inserter(result));
    chunk = {};
  }

  if (!references.empty()) resolve(prepared, chatID, references, result);
  return result;
}

std::optional<std::string> MessagesDB::messageGuid(std::int64_t rowID) const {
  Prepared& prepared = this->prepared();
  if (!prepared.hasGuid) return std::nullopt;
  if (!prepared.guidAt) prepared.guidAt.emplace(db_.get(), "SELECT guid FROM message WHERE ROWID = ?");
  sqlite::Statement& row = *prepared.guidAt;
  const ResetOnExit resetOnExit{row};
  row.reset();
  row.bind(1, rowID);
  if (!row.step()) return std::nullopt;
  return row.text(0);
}

void MessagesDB::resolve(Prepared& prepared, std::int64_t chatID, const std::vector<Reference>& references,
                         std::vector<MessageRow>& rows) const {
  // Without a guid column the map stays empty and no reference resolves.
  GuidMap map;
  if (prepared.hasGuid) {
    std::unordered_set<std::string_view> wanted;
    for (const auto& reference : references) {
      for (std::string_view key : lookupKeys(reference.text)) wanted.insert(key);
    }
    if (!prepared.guids) prepared.guids.emplace(db_.get(), sql::kGuids);
    sqlite::Statement& guids = *prepared.guids;
    const ResetOnExit resetOnExit{guids};
    map = guidMap(guids, chatID, wanted);
  }
  for (const auto& reference : references) {
    auto& row = rows[reference.row];
    (reference.reaction ? row.reactionTargetRowID : row.replyToRowID) = target(reference.text, map);
  }
}

}  // namespace vantori
