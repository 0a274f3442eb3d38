#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vantori::testing {

// Shapes of the Messages database the reader meets.
enum class Schema {
  Current,             // every optional message column, attachment and message_attachment_join
  Old,                 // no associated_message_type, associated_message_guid, thread_originator_guid, item_type
  NoAttachmentTables,  // current message columns, no attachment tables
  NoMimeType,          // attachment tables, but attachment has no mime_type column
};

// Readable name of a schema, for SCOPED_TRACE and parameterised test names.
const char* schemaName(Schema schema);

// Every schema, for tests that must hold on all of them.
inline constexpr Schema kAllSchemas[] = {Schema::Current, Schema::Old, Schema::NoAttachmentTables,
                                         Schema::NoMimeType};

// A chat row; an absent guid is generated (set it NULL with exec), other absent fields are NULL.
struct ChatFields {
  std::optional<std::string> guid = {};
  std::optional<std::string> displayName = {};
  std::optional<std::string> identifier = {};
  std::optional<int> style = {};  // 43 for groups, 45 for one-to-one chats in real databases
};

// A message row. Fields for columns the schema lacks are ignored.
struct MessageFields {
  std::optional<std::string> guid = {};            // absent: a unique guid is generated
  std::int64_t date = 0;                      // raw database value (seconds or nanoseconds)
  bool fromMe = false;
  std::int64_t handleID = 0;                  // 0: no handle
  std::optional<std::string> text = {};
  std::optional<std::vector<std::uint8_t>> attributedBody = {};
  bool hasAttachments = false;                // cache_has_attachments
  std::optional<int> associatedType = {};          // associated_message_type
  std::optional<std::string> associatedGuid = {};  // associated_message_guid
  std::optional<std::string> threadOriginatorGuid = {};
  std::optional<int> itemType = {};
};

// Writes a real Messages database (real table and column names) for tests and sample data. Every
// call is committed at once, so other connections see it; Bulk groups many calls in one
// transaction for speed. Failures throw std::runtime_error with SQLite's message. One thread.
class MessagesDbBuilder {
 public:
  // Creates `file` (parent folders too) with the tables of `schema`; throws when it already exists.
  explicit MessagesDbBuilder(std::filesystem::path file, Schema schema = Schema::Current);
  ~MessagesDbBuilder();
  MessagesDbBuilder(const MessagesDbBuilder&) = delete;
  MessagesDbBuilder& operator=(const MessagesDbBuilder&) = delete;

  // A handle row (service "iMessage"); returns its ROWID.
  std::int64_t addHandle(std::optional<std::string> id);

  // A chat row; returns its ROWID.
  std::int64_t addChat(const ChatFields& fields = {});

  // A message row joined to `chatID` (no join when chatID is 0); returns its ROWID. Does not
  // touch other rows: cache_has_attachments is fields.hasAttachments alone.
  std::int64_t addMessage(std::int64_t chatID, const MessageFields& fields);

  // An attachment row joined to `messageID`; the MIME type is dropped on Schema::NoMimeType;
  // throws std::logic_error on Schema::NoAttachmentTables. Returns the attachment's ROWID.
  std::int64_t addAttachment(std::int64_t messageID, std::optional<std::string> mimeType);

  // A chat_handle_join row.
  void join(std::int64_t chatID, std::int64_t handleID);

  // Runs any SQL on the database (escape hatch for shapes the calls above do not make).
  void exec(const std::string& sql);

  // The guid of a message added earlier (given or generated); throws when there is none.
  std::string messageGuid(std::int64_t messageID);

  const std::filesystem::path& file() const { return file_; }
  Schema schema() const { return schema_; }

  // Groups every call made while it lives in one transaction; commits at the end of scope. With
  // `deferIndexes` the secondary indexes are dropped meanwhile and rebuilt before the commit, which
  // makes very large inserts much cheaper.
  class Bulk {
   public:
    explicit Bulk(MessagesDbBuilder& builder, bool deferIndexes = false);
    ~Bulk();
    Bulk(const Bulk&) = delete;
    Bulk& operator=(const Bulk&) = delete;

   private:
    MessagesDbBuilder& builder_;
    std::vector<std::string> deferred_;
  };

 private:
  struct CloseDeleter {
    void operator()(sqlite3* db) const noexcept;
  };
  struct FinalizeDeleter {
    void operator()(sqlite3_stmt* stmt) const noexcept;
  };
  using Statement = std::unique_ptr<sqlite3_stmt, FinalizeDeleter>;

  Statement prepare(const std::string& sql);
  void run(sqlite3_stmt* stmt);
  [[noreturn]] void fail(const std::string& what);

  std::filesystem::path file_;
  Schema schema_;
  std::unique_ptr<sqlite3, CloseDeleter> db_;
  Statement insertHandle_, insertChat_, insertMessage_, insertMessageJoin_, insertAttachment_,
      insertAttachmentJoin_, insertChatHandle_;
  std::int64_t guidCounter_ = 0;
};

// A typedstream-shaped archived attributed string as Messages stores it: header, class chain,
// "NSString", five bytes, a length prefix (one byte below 128, else 0x81 and 16 bits little-endian),
// the UTF-8 text and a trailing attribute dictionary. Throws std::length_error above 65,535 bytes.
std::vector<std::uint8_t> attributedBodyBlob(std::string_view text);

// The same shape with a caller-chosen length prefix (for odd forms such as a 0x82 byte).
std::vector<std::uint8_t> attributedBodyBlob(std::span<const std::uint8_t> lengthPrefix, std::string_view text);

// A guid shaped like the ones Messages writes (upper-case UUID), unique per `counter`.
std::string guidFor(std::uint64_t counter);

}  // namespace vantori::testing
