/*
 * Builds an SQLite database in the shape of the Messages app's own, for tests and sample data. The
 * constructor creates a new file, runs the SQL that schemaSQL assembles for the chosen Schema,
 * then prepares the INSERT statements. The add methods bind values to those statements, run them
 * and return the new ROWID, which callers pass to later calls as a chat, handle or message id.
 * Generated guids of chats, messages and attachments draw on one shared counter. Bulk groups calls
 * in a transaction, and attributedBodyBlob makes bytes that can serve as a message's
 * attributedBody.
 */
#include "sample/messages_db_builder.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace vantori::testing {
namespace {

// The join table refers to message, which schemaSQL creates later; SQLite accepts a REFERENCES to
// a table that does not exist yet.
constexpr const char* kChatTable = R"(
CREATE TABLE chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE, style INTEGER,
  state INTEGER, account_id TEXT, properties BLOB, chat_identifier TEXT, service_name TEXT,
  room_name TEXT, account_login TEXT, is_archived INTEGER DEFAULT 0, last_addressed_handle TEXT,
  display_name TEXT, group_id TEXT, is_filtered INTEGER DEFAULT 0, successful_query INTEGER,
  engram_id TEXT, server_change_token TEXT, ck_sync_state INTEGER DEFAULT 0,
  last_read_message_timestamp INTEGER DEFAULT 0);
CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, id TEXT, country TEXT,
  service TEXT NOT NULL DEFAULT 'iMessage', uncanonicalized_id TEXT, person_centric_id TEXT);
CREATE TABLE chat_handle_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE,
  handle_id INTEGER REFERENCES handle (ROWID) ON DELETE CASCADE, UNIQUE(chat_id, handle_id));
CREATE TABLE chat_message_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE,
  message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE, message_date INTEGER DEFAULT 0,
  PRIMARY KEY (chat_id, message_id));
CREATE INDEX chat_message_join_idx_message_id_only ON chat_message_join(message_id);
CREATE INDEX chat_message_join_idx_message_date_id_chat_id ON chat_message_join(chat_id, message_date, message_id);
CREATE INDEX chat_handle_join_idx_handle_id ON chat_handle_join(handle_id);
)";

// Left open on purpose: there is no comma or closing parenthesis after the last column, so that
// schemaSQL can either continue the list with kNewerMessageColumns, which starts with a comma, or
// close it at once.
constexpr const char* kMessageColumns = R"(
CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, text TEXT,
  replace INTEGER DEFAULT 0, service_center TEXT, handle_id INTEGER DEFAULT 0, subject TEXT,
  country TEXT, attributedBody BLOB, version INTEGER DEFAULT 0, type INTEGER DEFAULT 0, service TEXT,
  account TEXT, account_guid TEXT, error INTEGER DEFAULT 0, date INTEGER, date_read INTEGER,
  date_delivered INTEGER, is_delivered INTEGER DEFAULT 0, is_finished INTEGER DEFAULT 0,
  is_emote INTEGER DEFAULT 0, is_from_me INTEGER DEFAULT 0, is_empty INTEGER DEFAULT 0,
  is_delayed INTEGER DEFAULT 0, is_auto_reply INTEGER DEFAULT 0, is_prepared INTEGER DEFAULT 0,
  is_read INTEGER DEFAULT 0, is_system_message INTEGER DEFAULT 0, is_sent INTEGER DEFAULT 0,
  has_dd_results INTEGER DEFAULT 0, is_service_message INTEGER DEFAULT 0,
  is_forward INTEGER DEFAULT 0, was_downgraded INTEGER DEFAULT 0, is_archive INTEGER DEFAULT 0,
  cache_has_attachments INTEGER DEFAULT 0, cache_roomnames TEXT, was_data_detected INTEGER DEFAULT 0,
  was_deduplicated INTEGER DEFAULT 0, is_audio_message INTEGER DEFAULT 0, is_played INTEGER DEFAULT 0,
  date_played INTEGER, other_handle INTEGER DEFAULT 0, group_title TEXT,
  group_action_type INTEGER DEFAULT 0, share_status INTEGER DEFAULT 0,
  share_direction INTEGER DEFAULT 0, is_expirable INTEGER DEFAULT 0, expire_state INTEGER DEFAULT 0,
  message_action_type INTEGER DEFAULT 0, message_source INTEGER DEFAULT 0,
  balloon_bundle_id TEXT DEFAULT NULL, payload_data BLOB, expressive_send_style_id TEXT DEFAULT NULL,
  time_expressive_send_played INTEGER DEFAULT 0, message_summary_info BLOB DEFAULT NULL,
  reply_to_guid TEXT DEFAULT NULL)";

// Columns that newer releases added; absent from Schema::Old.
constexpr const char* kNewerMessageColumns = R"(,
  item_type INTEGER DEFAULT 0, associated_message_guid TEXT DEFAULT NULL,
  associated_message_type INTEGER DEFAULT 0, associated_message_range_location INTEGER DEFAULT 0,
  associated_message_range_length INTEGER DEFAULT 0, thread_originator_guid TEXT DEFAULT NULL,
  thread_originator_part TEXT DEFAULT NULL, date_retracted INTEGER DEFAULT 0,
  date_edited INTEGER DEFAULT 0)";

// The leading semicolon ends the CREATE TABLE statement whose parenthesis schemaSQL has just
// closed.
constexpr const char* kMessageIndexes = R"(;
CREATE INDEX message_idx_handle ON message(handle_id, date);
CREATE INDEX message_idx_is_read ON message(is_read, is_from_me, is_finished);
)";

// Both indexes are on columns from kNewerMessageColumns, so running them on Schema::Old would fail
// with an unknown column.
constexpr const char* kNewerMessageIndexes = R"(
CREATE INDEX message_idx_associated_message ON message(associated_message_guid);
CREATE INDEX message_idx_thread_originator_guid ON message(thread_originator_guid);
)";

// The %s is a marker for the optional mime_type column. schemaSQL replaces it as text; this string
// never goes through printf.
constexpr const char* kAttachmentTables = R"(
CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL,
  created_date INTEGER DEFAULT 0, start_date INTEGER DEFAULT 0, filename TEXT, uti TEXT,%s
  transfer_state INTEGER DEFAULT 0, is_outgoing INTEGER DEFAULT 0, user_info BLOB,
  transfer_name TEXT, total_bytes INTEGER DEFAULT 0, is_sticker INTEGER DEFAULT 0,
  hide_attachment INTEGER DEFAULT 0);
CREATE TABLE message_attachment_join (message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE,
  attachment_id INTEGER REFERENCES attachment (ROWID) ON DELETE CASCADE,
  UNIQUE(message_id, attachment_id));
CREATE INDEX message_attachment_join_idx_message_id ON message_attachment_join(message_id);
)";

// Joins the fragments in the one order that gives valid SQL: the open message table, its optional
// columns, the closing parenthesis, then indexes on columns that now exist.
std::string schemaSQL(Schema schema) {
  std::string sql = kChatTable;
  sql += kMessageColumns;
  if (schema != Schema::Old) sql += kNewerMessageColumns;
  sql += ")";  // closes the message table
  sql += kMessageIndexes;
  if (schema != Schema::Old) sql += kNewerMessageIndexes;
  if (schema != Schema::NoAttachmentTables) {
    std::string tables = kAttachmentTables;
    // The replacement brings its own leading space and trailing comma, giving "uti TEXT, mime_type
    // TEXT," before transfer_state; the empty one leaves the list valid as it stands.
    tables.replace(tables.find("%s"), 2, schema == Schema::NoMimeType ? "" : " mime_type TEXT,");
    sql += tables;
  }
  return sql;
}

// Holds pointers to string literals only, so copies stay valid for the whole run. The name is a
// printf format that takes exactly one long long.
struct AttachmentLook {
  const char* mime;
  const char* uti;
  const char* name;
};

// Matches the whole MIME type, case included. An absent or unlisted type gets the generic look at
// the end, yet addAttachment still stores the caller's own MIME string. Number 7 with image/png
// later becomes "Screenshot 0007.png".
AttachmentLook lookFor(const std::optional<std::string>& mime) {
  static constexpr AttachmentLook kLooks[] = {
      {"image/jpeg", "public.jpeg", "IMG_%04lld.jpeg"},
      {"image/heic", "public.heic", "IMG_%04lld.HEIC"},
      {"image/png", "public.png", "Screenshot %04lld.png"},
      {"image/gif", "com.compuserve.gif", "animation-%04lld.gif"},
      {"video/quicktime", "com.apple.quicktime-movie", "IMG_%04lld.MOV"},
      {"audio/x-m4a", "com.apple.m4a-audio", "Audio Message %04lld.m4a"},
      {"application/pdf", "com.adobe.pdf", "Document %04lld.pdf"},
  };
  if (mime) {
    for (const auto& look : kLooks) {
      if (*mime == look.mime) return look;
    }
  }
  return {"", "public.data", "Attachment %04lld"};
}

// The SplitMix64 step: scatters the bits of a counter without any random source, so the same
// counter gives the same guid on every run. The arithmetic wraps modulo 2^64, which is well
// defined for unsigned types.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Writes a length in the short or the long form and rejects what 16 bits cannot hold. 127 becomes
// 7F, 128 becomes 81 80 00, and 300 (0x012C) becomes 81 2C 01, low byte first.
void appendLength(std::vector<std::uint8_t>& out, std::size_t length) {
  if (length > 0xFFFF) throw std::length_error("attributedBodyBlob: text longer than 65,535 bytes");
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
  } else {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(length & 0xFF));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
  }
}

// Number of UTF-16 code units of valid UTF-8 `text`, as the archive's attribute range counts them.
std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    // Continuation bytes look like 10xxxxxx and are skipped, so each character counts once, at its
    // lead byte. The two bytes C3 A9 give 1 unit; the four bytes F0 9F 98 80 give 2, one here and
    // one from the next test.
    if ((c & 0xC0) != 0x80) units += 1;
    if (c >= 0xF0) units += 1;  // outside the basic plane: a surrogate pair
  }
  return units;
}

}  // namespace

const char* schemaName(Schema schema) {
  switch (schema) {
    case Schema::Current: return "Current";
    case Schema::Old: return "Old";
    case Schema::NoAttachmentTables: return "NoAttachmentTables";
    case Schema::NoMimeType: return "NoMimeType";
  }
  // Reached only by a value cast from outside the enumerators. Having no default case lets
  // compilers warn when a new Schema is not handled above.
  return "?";
}

// Uniqueness comes from the counter, not the hash: its low 32 bits form the first group and the
// next 24 bits lead the last group. Counter 1 starts with 00000001; counter 0x100000002 starts
// with 00000002 and its last group with 000001. The hash fills the rest from separate bit ranges,
// around a fixed 4 and A. The 36 characters and the terminator fit the buffer.
std::string guidFor(std::uint64_t counter) {
  const std::uint64_t h = mix(counter);
  char buffer[40];
  // The counter leads, so generated guids sort in creation order and index inserts stay cheap.
  std::snprintf(buffer, sizeof buffer, "%08llX-%04llX-4%03llX-A%03llX-%012llX",
                static_cast<unsigned long long>(counter & 0xFFFFFFFFULL),
                static_cast<unsigned long long>(h & 0xFFFF), static_cast<unsigned long long>((h >> 16) & 0xFFF),
                static_cast<unsigned long long>((h >> 28) & 0xFFF),
                static_cast<unsigned long long>((h >> 40) | ((counter >> 32) << 24)) & 0xFFFFFFFFFFFFULL);
  return buffer;
}

// sqlite3_close refuses to close a connection that still has unfinalized statements, so every
// Statement must be gone before this runs.
void MessagesDbBuilder::CloseDeleter::operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
void MessagesDbBuilder::FinalizeDeleter::operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }

// The parameter is moved into file_ first, so the body must read file_ only. Tables have to exist
// before the INSERTs are prepared, because SQLite resolves table and column names at that point.
MessagesDbBuilder::MessagesDbBuilder(std::filesystem::path file, Schema schema)
    : file_(std::move(file)), schema_(schema) {
  if (std::filesystem::exists(file_)) {
    throw std::runtime_error("MessagesDbBuilder: " + file_.string() + " already exists");
  }
  // A bare file name has an empty parent path, and then there is no folder to make.
  if (file_.has_parent_path()) std::filesystem::create_directories(file_.parent_path());
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(file_.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // SQLite usually hands back a connection even when opening fails. Taking ownership before the
  // check lets fail read its message and lets unwinding close it.
  db_.reset(handle);
  if (rc != SQLITE_OK) fail("open " + file_.string());

  // Durability does not matter for fixtures; every commit is still visible to other connections.
  exec("PRAGMA synchronous = OFF; PRAGMA cache_size = -65536;");
  exec(schemaSQL(schema_));

  // ?1 appears twice, so one bound value fills both id and uncanonicalized_id.
  insertHandle_ = prepare("INSERT INTO handle (id, service, uncanonicalized_id) VALUES (?1, 'iMessage', ?1)");
  // room_name repeats the identifier for style 43 only. For any other style, or a NULL one, the
  // CASE has no matching branch and yields NULL.
  insertChat_ = prepare(
      "INSERT INTO chat (guid, style, state, chat_identifier, service_name, display_name, room_name) "
      "VALUES (?1, ?2, 3, ?3, 'iMessage', ?4, CASE WHEN ?2 = 43 THEN ?3 END)");
  // Column list and value list grow in parallel and must stay in step with the bind numbers in
  // addMessage. ?5 serves as date, date_read and date_delivered, and ?6 as both is_from_me and
  // is_sent.
  std::string message =
      "INSERT INTO message (guid, text, handle_id, attributedBody, service, date, date_read, date_delivered, "
      "is_from_me, cache_has_attachments, is_delivered, is_finished, is_sent, is_read";
  // Schema::Old has none of these columns, and naming one would make the prepare fail.
  if (schema_ != Schema::Old) {
    message += ", associated_message_type, associated_message_guid, thread_originator_guid, item_type";
  }
  message += ") VALUES (?1, ?2, ?3, ?4, 'iMessage', ?5, ?5, ?5, ?6, ?7, 1, 1, ?6, 1";
  if (schema_ != Schema::Old) message += ", ?8, ?9, ?10, ?11";
  message += ")";
  insertMessage_ = prepare(message);
  insertMessageJoin_ = prepare("INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?, ?, ?)");
  // Otherwise both attachment statements stay null, which is why addAttachment checks the schema
  // before using them.
  if (schema_ != Schema::NoAttachmentTables) {
    // ?1 to ?4 mean the same in both variants, so addAttachment needs a special case only for ?5.
    // State 5 and size 1024 are the same for every row; no attachment file is written.
    insertAttachment_ = prepare(
        schema_ == Schema::NoMimeType
            ? "INSERT INTO attachment (guid, filename, uti, transfer_name, transfer_state, total_bytes) "
              "VALUES (?1, ?2, ?3, ?4, 5, 1024)"
            : "INSERT INTO attachment (guid, filename, uti, transfer_name, transfer_state, total_bytes, mime_type) "
              "VALUES (?1, ?2, ?3, ?4, 5, 1024, ?5)");
    insertAttachmentJoin_ =
        prepare("INSERT INTO message_attachment_join (message_id, attachment_id) VALUES (?, ?)");
  }
  insertChatHandle_ = prepare("INSERT INTO chat_handle_join (chat_id, handle_id) VALUES (?, ?)");
}

// Members are destroyed in reverse order of declaration. The statements are declared after db_, so
// they are finalized before the connection closes; moving db_ below them would break that.
MessagesDbBuilder::~MessagesDbBuilder() = default;

// Compiles only the first statement in the string; SQL with several belongs in exec. The caller
// owns the result, which is finalized when the Statement goes out of scope.
MessagesDbBuilder::Statement MessagesDbBuilder::prepare(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    fail("prepare " + sql);
  }
  return Statement(stmt);
}

// For statements that return no rows: SQLITE_ROW counts as a failure too. Success and failure both
// leave the statement reset, so one rejected insert, such as a duplicate guid, does not block the
// next.
void MessagesDbBuilder::run(sqlite3_stmt* stmt) {
  const int rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE) {
    // Both texts are copied before the reset, since later SQLite calls may replace the
    // connection's error message.
    const std::string sql = sqlite3_sql(stmt);
    std::string message = sqlite3_errmsg(db_.get());
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    throw std::runtime_error("MessagesDbBuilder: " + message + " (" + sql + ")");
  }
  // A reset alone keeps the old bindings. Clearing them turns every parameter back to NULL, so no
  // value leaks into the next row.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
}

// Reads the connection's latest error, so it must be called before any other SQLite call can
// overwrite it.
void MessagesDbBuilder::fail(const std::string& what) {
  throw std::runtime_error("MessagesDbBuilder: " + what + ": " + sqlite3_errmsg(db_.get()));
}

namespace {

// An absent text becomes NULL while an empty one stays an empty string. The length is passed
// explicitly, and SQLITE_TRANSIENT makes SQLite copy the bytes, so the argument may die before the
// statement runs.
void bindText(sqlite3_stmt* stmt, int index, const std::optional<std::string>& text) {
  if (text) {
    sqlite3_bind_text(stmt, index, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(stmt, index);
  }
}

void bindInt(sqlite3_stmt* stmt, int index, const std::optional<std::int64_t>& value) {
  if (value) {
    sqlite3_bind_int64(stmt, index, *value);
  } else {
    sqlite3_bind_null(stmt, index);
  }
}

}  // namespace

// An absent id leaves both id columns NULL. Ids may repeat, as the table has no unique constraint
// on them; each call adds a new row.
std::int64_t MessagesDbBuilder::addHandle(std::optional<std::string> id) {
  bindText(insertHandle_.get(), 1, id);
  run(insertHandle_.get());
  return sqlite3_last_insert_rowid(db_.get());
}

std::int64_t MessagesDbBuilder::addChat(const ChatFields& fields) {
  std::optional<std::string> guid = fields.guid;
  // Only a generated guid advances the counter. A given one that is already in the table violates
  // UNIQUE and makes run throw.
  if (!guid) {
    const bool group = fields.style == 43;
    // With the counter at 0, a group gets "iMessage;+;chat1", and a one-to-one chat with
    // identifier "x" gets "iMessage;-;x#1". An absent style is not a group, and without an
    // identifier the last part falls back to "chat1".
    guid = std::string("iMessage;") + (group ? "+" : "-") + ";" +
           (fields.identifier && !group ? *fields.identifier + "#" : std::string("chat")) +
           std::to_string(++guidCounter_);
  }
  bindText(insertChat_.get(), 1, guid);
  bindInt(insertChat_.get(), 2, fields.style ? std::optional<std::int64_t>(*fields.style) : std::nullopt);
  bindText(insertChat_.get(), 3, fields.identifier);
  bindText(insertChat_.get(), 4, fields.displayName);
  run(insertChat_.get());
  return sqlite3_last_insert_rowid(db_.get());
}

// The message goes in first because the join row needs its ROWID. Outside a Bulk the two inserts
// commit separately, so a throw from the second leaves the message row in place.
std::int64_t MessagesDbBuilder::addMessage(std::int64_t chatID, const MessageFields& fields) {
  sqlite3_stmt* stmt = insertMessage_.get();
  const std::string guid = fields.guid ? *fields.guid : guidFor(++guidCounter_);
  sqlite3_bind_text(stmt, 1, guid.data(), static_cast<int>(guid.size()), SQLITE_TRANSIENT);
  bindText(stmt, 2, fields.text);
  sqlite3_bind_int64(stmt, 3, fields.handleID);
  if (fields.attributedBody) {
    // A zero-length blob stays a blob, not NULL.
    sqlite3_bind_blob(stmt, 4, fields.attributedBody->empty() ? "" : static_cast<const void*>(fields.attributedBody->data()),
                      static_cast<int>(fields.attributedBody->size()), SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(stmt, 4);
  }
  sqlite3_bind_int64(stmt, 5, fields.date);
  sqlite3_bind_int(stmt, 6, fields.fromMe ? 1 : 0);
  sqlite3_bind_int(stmt, 7, fields.hasAttachments ? 1 : 0);
  // With Schema::Old the statement ends at parameter 7. Elsewhere an absent field is bound as
  // NULL, which overrides the column's DEFAULT 0, so associated_message_type and item_type then
  // read as NULL and not 0.
  if (schema_ != Schema::Old) {
    bindInt(stmt, 8, fields.associatedType ? std::optional<std::int64_t>(*fields.associatedType) : std::nullopt);
    bindText(stmt, 9, fields.associatedGuid);
    bindText(stmt, 10, fields.threadOriginatorGuid);
    bindInt(stmt, 11, fields.itemType ? std::optional<std::int64_t>(*fields.itemType) : std::nullopt);
  }
  run(stmt);
  // Must be read before the join insert, which changes the connection's last ROWID.
  const std::int64_t messageID = sqlite3_last_insert_rowid(db_.get());
  // ROWIDs that SQLite assigns here start at 1, so 0 is free to mean no chat.
  if (chatID != 0) {
    sqlite3_bind_int64(insertMessageJoin_.get(), 1, chatID);
    sqlite3_bind_int64(insertMessageJoin_.get(), 2, messageID);
    // Repeats the message's date, so that the index on chat and message_date orders a chat's
    // messages without reading the message table.
    sqlite3_bind_int64(insertMessageJoin_.get(), 3, fields.date);
    run(insertMessageJoin_.get());
  }
  return messageID;
}

// Does not touch the message row: cache_has_attachments keeps what addMessage wrote, so a test can
// make the two disagree.
std::int64_t MessagesDbBuilder::addAttachment(std::int64_t messageID, std::optional<std::string> mimeType) {
  if (schema_ == Schema::NoAttachmentTables) {
    throw std::logic_error("MessagesDbBuilder: this schema has no attachment tables");
  }
  const std::int64_t number = ++guidCounter_;
  const std::string guid = "at_0_" + guidFor(number);
  const AttachmentLook look = lookFor(mimeType);
  char name[64];
  // Keeps the number to four digits: 12345 gives 2345. Names may therefore repeat, but the folder
  // named by the guid keeps each path distinct.
  std::snprintf(name, sizeof name, look.name, static_cast<long long>(number % 10000));
  // Position 5 is just past "at_0_", so the second folder is the first two hex digits of the
  // generated guid. Number 7 with image/jpeg gives .../at/00/at_0_00000007-.../IMG_0007.jpeg.
  const std::string filename = "~/Library/Messages/Attachments/" + guid.substr(0, 2) + "/" + guid.substr(5, 2) +
                               "/" + guid + "/" + name;
  sqlite3_stmt* stmt = insertAttachment_.get();
  sqlite3_bind_text(stmt, 1, guid.data(), static_cast<int>(guid.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, filename.data(), static_cast<int>(filename.size()), SQLITE_TRANSIENT);
  // The uti is a literal that outlives the statement, so SQLite need not copy it. The name below
  // lives on the stack and is copied.
  sqlite3_bind_text(stmt, 3, look.uti, -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 4, name, -1, SQLITE_TRANSIENT);
  // Without the mime_type column the statement has only four parameters.
  if (schema_ != Schema::NoMimeType) bindText(stmt, 5, mimeType);
  run(stmt);
  const std::int64_t attachmentID = sqlite3_last_insert_rowid(db_.get());
  sqlite3_bind_int64(insertAttachmentJoin_.get(), 1, messageID);
  sqlite3_bind_int64(insertAttachmentJoin_.get(), 2, attachmentID);
  run(insertAttachmentJoin_.get());
  return attachmentID;
}

// The pair must be new: UNIQUE(chat_id, handle_id) makes run throw on a repeat.
void MessagesDbBuilder::join(std::int64_t chatID, std::int64_t handleID) {
  sqlite3_bind_int64(insertChatHandle_.get(), 1, chatID);
  sqlite3_bind_int64(insertChatHandle_.get(), 2, handleID);
  run(insertChatHandle_.get());
}

// Accepts several statements and stops at the first that fails. Outside a transaction, those
// before it stay committed.
void MessagesDbBuilder::exec(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    // The message is copied before SQLite's buffer is freed; the connection's own text stands in
    // when SQLite gave no buffer.
    std::string message = error != nullptr ? error : sqlite3_errmsg(db_.get());
    sqlite3_free(error);
    throw std::runtime_error("MessagesDbBuilder: " + message + " (" + sql + ")");
  }
}

std::string MessagesDbBuilder::messageGuid(std::int64_t messageID) {
  Statement stmt = prepare("SELECT guid FROM message WHERE ROWID = ?");
  sqlite3_bind_int64(stmt.get(), 1, messageID);
  if (sqlite3_step(stmt.get()) != SQLITE_ROW || sqlite3_column_type(stmt.get(), 0) == SQLITE_NULL) {
    throw std::runtime_error("MessagesDbBuilder: no message " + std::to_string(messageID));
  }
  // SQLite's text pointer dies with the statement. The returned string is built from it before the
  // local stmt is finalized.
  return reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
}

// SQLite transactions do not nest, so BEGIN throws if another Bulk is alive on the same builder.
// The builder must outlive this object, which keeps a reference to it.
MessagesDbBuilder::Bulk::Bulk(MessagesDbBuilder& builder, bool deferIndexes) : builder_(builder) {
  builder_.exec("BEGIN");
  if (!deferIndexes) return;
  // Names are gathered first and dropped later, because SQLite refuses to drop an index while a
  // SELECT is still active on the connection. The inner scope finalizes that SELECT. The CREATE
  // statements go to deferred_ for the destructor.
  std::vector<std::string> names;
  {
    // Indexes that back UNIQUE or PRIMARY KEY constraints have no SQL and stay.
    Statement indexes = builder_.prepare("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL");
    while (sqlite3_step(indexes.get()) == SQLITE_ROW) {
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(indexes.get(), 0)));
      deferred_.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(indexes.get(), 1)));
    }
  }
  // The drops belong to the open transaction, so other connections keep seeing the indexes until
  // the commit.
  for (const auto& name : names) builder_.exec("DROP INDEX \"" + name + "\"");
}

// Runs on any exit from the scope, so rows added before an exception are committed too. It calls
// sqlite3_exec directly because exec throws, and a throw out of a destructor would end the
// program.
MessagesDbBuilder::Bulk::~Bulk() {
  for (const auto& sql : deferred_) {
    if (sqlite3_exec(builder_.db_.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) break;
  }
  // A failed commit leaves the transaction open; roll it back so the builder stays usable.
  if (sqlite3_exec(builder_.db_.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // This undoes everything since BEGIN: the rows of this Bulk are gone and the dropped indexes
    // are back.
    sqlite3_exec(builder_.db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

std::vector<std::uint8_t> attributedBodyBlob(std::span<const std::uint8_t> lengthPrefix, std::string_view text) {
  // Assembled as a string: GCC 12 misreports vector inserts of literals as overflows.
  using namespace std::string_literals;
  std::string out;
  out.reserve(text.size() + 200);
  // The s suffix matters: several of these literals contain zero bytes, and appending them as
  // plain C strings would stop at the first one. The byte before each name equals its length, as
  // 0x12 for the 18 letters of NSAttributedString, so the two must change together.
  out += "\x04\x0bstreamtyped\x81\xe8\x03\x84\x01\x40\x84\x84\x84\x12"s;
  out += "NSAttributedString\x00\x84\x84\x08NSObject\x00\x85\x92\x84\x84\x84\x08"s;
  out += "NSString";
  out += "\x01\x94\x84\x01\x2b"s;
  // Goes in exactly as given, without a check against the text, so a caller can produce lengths
  // that disagree with it.
  out.append(lengthPrefix.begin(), lengthPrefix.end());
  out += text;
  out += "\x86\x84\x02iI\x01"s;
  std::vector<std::uint8_t> units;
  // Counts UTF-16 units, while the prefix of the other overload counts UTF-8 bytes: a lone
  // four-byte character has prefix 04 but 02 here. The cap keeps appendLength from throwing when a
  // caller supplies its own prefix for a very long text.
  appendLength(units, std::min<std::size_t>(utf16Length(text), 0xFFFF));
  out.append(units.begin(), units.end());
  out += "\x92\x84\x84\x84\x0cNSDictionary\x00\x94\x84\x01i\x01\x92\x84\x96\x96\x1d"s;
  out += "__kIMMessagePartAttributeName";
  out += "\x86\x92\x84\x84\x84\x08NSNumber\x00\x84\x84\x07NSValue\x00\x94\x84\x01*\x84\x99\x99\x00\x86\x86\x86"s;
  return {out.begin(), out.end()};
}

// The length limit applies here, in appendLength, before any of the blob is built. "Hello" gets
// the prefix 05, and a text of 200 bytes gets 81 C8 00.
std::vector<std::uint8_t> attributedBodyBlob(std::string_view text) {
  std::vector<std::uint8_t> prefix;
  appendLength(prefix, text.size());
  return attributedBodyBlob(prefix, text);
}

}  // namespace vantori::testing
