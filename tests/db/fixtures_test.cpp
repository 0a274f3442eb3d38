/*
 * Tests the helpers that other tests build on: temporary folders, the home-folder fixture, the
 * database builder and the sample database. Tables and indexes are inspected with plain SQLite
 * calls, so those checks do not depend on the reader, while stored messages are read back through
 * MessagesDB. Scopes matter in several tests, because what is checked happens when a helper is
 * destroyed.
 */
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "db/messages_db.h"
#include "sample/messages_db_builder.h"
#include "sample/sample_messages_db.h"
#include "sample/temp_dir.h"
#include "tests/db/db_printers.h"
#include "tests/support/fixture_home.h"

namespace vantori {
namespace {

using testing::MessagesDbBuilder;
using testing::Schema;
using testing::TempDir;

std::set<std::string> columnsOf(const std::filesystem::path& file, const std::string& table) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  std::set<std::string> names;
  if (sqlite3_prepare_v2(db, ("PRAGMA table_info(" + table + ")").c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) names.insert(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
  }
  // Must come before the close, which fails with SQLITE_BUSY while a statement is open. If
  // preparing failed, stmt is null and finalizing it does nothing.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return names;
}

TEST(Fixtures, tempDirIsFreshAndRemovedWithItsContents) {
  std::filesystem::path kept;
  {
    TempDir dir;
    TempDir other;
    // Copied out because dir no longer exists when the path is checked after the scope.
    kept = dir.path();
    EXPECT_NE(dir.path(), other.path());
    EXPECT_TRUE(std::filesystem::is_directory(kept));
    EXPECT_TRUE(std::filesystem::is_empty(kept));
    std::filesystem::create_directories(kept / "a" / "b");
    std::ofstream(kept / "a" / "b" / "file.txt") << "x";
    // Deleting b needs write permission on a, so for an ordinary user a plain recursive delete
    // would fail here. The cleanup must still remove everything.
    std::filesystem::permissions(kept / "a", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(Fixtures, fixtureHomeSetsTheHomeFolders) {
  // Set before the fixture exists, to show that the variable is hidden during its lifetime and
  // gets its old value back afterwards.
  setenv("VANTORI_SYNC_HOME", "/elsewhere", 1);
  {
    testing::FixtureHome home;
    EXPECT_EQ(std::getenv("HOME"), home.home().string());
    EXPECT_EQ(std::getenv("XDG_DATA_HOME"), (home.home() / ".local/share").string());
    EXPECT_EQ(std::getenv("XDG_CONFIG_HOME"), (home.home() / ".config").string());
    EXPECT_EQ(std::getenv("VANTORI_SYNC_HOME"), nullptr);
    EXPECT_EQ(home.messagesDB(), home.home() / "Library/Messages/chat.db");
    EXPECT_TRUE(std::filesystem::is_directory(home.home() / "Library/Messages"));
    EXPECT_EQ(home.contactsFolder(), home.home() / ".local/share/contacts");
    // The fixture creates the Messages folder but just names the contacts one; a test that needs
    // it has to create it.
    EXPECT_FALSE(std::filesystem::exists(home.contactsFolder()));
  }
  EXPECT_STREQ(std::getenv("VANTORI_SYNC_HOME"), "/elsewhere");
}

TEST(Fixtures, builderWritesTheColumnsOfEachSchema) {
  const std::set<std::string> optional = {"associated_message_type", "associated_message_guid",
                                          "thread_originator_guid", "item_type"};
  for (Schema schema : testing::kAllSchemas) {
    SCOPED_TRACE(testing::schemaName(schema));
    TempDir dir;
    // The nested folder doesn't exist yet, so the builder must create it. The builder is closed
    // again at once, and the columns are read from the finished file.
    const auto file = dir.path() / "nested" / "chat.db";
    { MessagesDbBuilder db(file, schema); }
    const auto message = columnsOf(file, "message");
    for (const char* column : {"ROWID", "guid", "date", "is_from_me", "handle_id", "text", "attributedBody",
                               "cache_has_attachments"}) {
      EXPECT_TRUE(message.contains(column)) << column;
    }
    // The four optional columns come and go together: Old has none of them, the other schemas have
    // all.
    for (const auto& column : optional) EXPECT_EQ(message.contains(column), schema != Schema::Old) << column;
    EXPECT_EQ(columnsOf(file, "chat").size() >= 5, true);
    EXPECT_EQ(columnsOf(file, "chat_message_join").contains("message_id"), true);
    EXPECT_EQ(columnsOf(file, "chat_handle_join").contains("handle_id"), true);
    // False covers two situations, a missing attachment table and one without mime_type, since
    // both leave the name out of the set.
    EXPECT_EQ(columnsOf(file, "attachment").contains("mime_type"),
              schema == Schema::Current || schema == Schema::Old);
    EXPECT_EQ(columnsOf(file, "message_attachment_join").empty(), schema == Schema::NoAttachmentTables);
  }
}

TEST(Fixtures, builderRefusesAnExistingFile) {
  TempDir dir;
  const auto file = dir.path() / "chat.db";
  std::ofstream(file) << "keep me";
  // Braces are needed: with parentheses the statement would declare a new variable called file
  // instead of building from the path.
  EXPECT_THROW(MessagesDbBuilder{file}, std::runtime_error);
  std::ifstream in(file);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
}

TEST(Fixtures, builderGeneratesUniqueGuidsAndReportsThem) {
  TempDir dir;
  MessagesDbBuilder db(dir.path() / "chat.db");
  const auto chat = db.addChat();
  std::set<std::string> guids;
  // A set drops duplicates, so a size of 50 after 50 inserts means that no generated guid
  // repeated.
  for (int i = 0; i < 50; ++i) guids.insert(db.messageGuid(db.addMessage(chat, {.text = "x"})));
  EXPECT_EQ(guids.size(), 50u);
  EXPECT_EQ(db.messageGuid(db.addMessage(chat, {.guid = "GIVEN"})), "GIVEN");
  // An unknown row id must throw rather than return an empty guid, which a test could then store
  // unnoticed.
  EXPECT_THROW(db.messageGuid(999), std::runtime_error);
  EXPECT_THROW(db.exec("SELECT * FROM nowhere"), std::runtime_error);
}

TEST(Fixtures, builderRejectsAttachmentsWithoutAttachmentTables) {
  TempDir dir;
  MessagesDbBuilder db(dir.path() / "chat.db", Schema::NoAttachmentTables);
  // Expects std::logic_error, not the std::runtime_error that failed SQL gives, so the missing
  // tables must be noticed before an insert is tried.
  EXPECT_THROW(db.addAttachment(db.addMessage(db.addChat(), {}), "image/jpeg"), std::logic_error);
}

TEST(Fixtures, bulkWritesCommitAtTheEndOfScope) {
  TempDir dir;
  MessagesDbBuilder db(dir.path() / "chat.db");
  const auto chat = db.addChat();
  {
    // The reader below has its own connection, so it finds the 1000 rows only if the end of this
    // scope has committed them.
    MessagesDbBuilder::Bulk bulk(db, true);
    for (int i = 0; i < 1000; ++i) db.addMessage(chat, {.date = i, .text = "x"});
  }
  EXPECT_EQ(MessagesDB(db.file().string()).messages(chat, 0).size(), 1000u);
  EXPECT_TRUE(columnsOf(db.file(), "message").contains("guid"));
  // The deferred indexes are back.
  sqlite3* raw = nullptr;
  sqlite3_open_v2(db.file().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  // sqlite_master has one row per index, so a count of 1 means that the index exists again.
  sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'message_idx_handle'", -1, &stmt, nullptr);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 1);
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
}

TEST(Fixtures, sampleDatabaseHasTheVarietyTheDemoShows) {
  TempDir dir;
  const auto file = dir.path() / "chat.db";
  const auto summary = testing::writeSampleMessagesDb(file);
  MessagesDB reader(file.string());
  const auto chats = reader.chats();
  EXPECT_EQ(chats.size(), 12u);
  EXPECT_EQ(summary.chats, 12);

  int namedGroups = 0, unnamedGroups = 0, withoutMembers = 0, messages = 0;
  std::set<std::string> kinds, records;
  // Each flag turns true once one row shows the feature and never goes back; all are checked
  // together at the end.
  bool bodyOnly = false, photos = false, unknownPhotos = false, reply = false, target = false, secondsDates = false;
  for (const auto& chat : chats) {
    // The conditional yields the chosen counter itself, so += changes that counter.
    if (chat.isGroup) (chat.displayName.empty() ? unnamedGroups : namedGroups) += 1;
    if (chat.members.empty()) withoutMembers += 1;
    // Every date lies within the half year before the fixed base.
    ASSERT_TRUE(chat.lastDate);
    EXPECT_LE(*chat.lastDate, testing::kSampleBaseSeconds);
    // The limit is 17,280,000 s, or 200 days, and applies to the newest message of each chat.
    EXPECT_GE(*chat.lastDate, testing::kSampleBaseSeconds - 200 * 86'400);
    // 0 lies below the row ids in use, so all messages of the chat are returned and the total can
    // be compared with the summary.
    for (const auto& row : reader.messages(chat.id, 0)) {
      messages += 1;
      if (row.reactionKind) kinds.insert(*row.reactionKind);
      if (row.recordKind) records.insert(*row.recordKind);
      bodyOnly = bodyOnly || row.text.starts_with("Honestly pretty busy");
      photos = photos || row.photoCount.value_or(0) >= 2;
      // An attachment whose photo count is unknown: the query gives NULL, not 0, when a type is
      // missing or blank or when no attachment is linked.
      unknownPhotos = unknownPhotos || (row.attachmentCount == 1 && !row.photoCount);
      reply = reply || row.replyToRowID.has_value();
      target = target || row.reactionTargetRowID.has_value();
      // These bytes are U+FFFC, the character that marks an embedded object in text. No returned
      // text may still contain it.
      EXPECT_EQ(row.text.find("\xEF\xBF\xBC"), std::string::npos);
    }
    // lastDate is already converted to seconds, so the stored unit can't be seen from it; the chat
    // is recognised by its identifier instead.
    secondsDates = secondsDates || chat.identifier == "+15550100111";
  }
  EXPECT_GE(namedGroups, 2);
  EXPECT_GE(unnamedGroups, 1);
  EXPECT_EQ(withoutMembers, 1);
  EXPECT_EQ(messages, summary.messages);
  EXPECT_EQ(kinds, (std::set<std::string>{"love", "like", "dislike", "laugh", "emphasize", "question"}));
  EXPECT_EQ(records, (std::set<std::string>{"message", "system", "reaction", "reaction-removal"}));
  EXPECT_TRUE(bodyOnly && photos && unknownPhotos && reply && target && secondsDates);
}

TEST(Fixtures, sampleDatabaseIsReproducible) {
  TempDir dir;
  testing::writeSampleMessagesDb(dir.path() / "a.db");
  testing::writeSampleMessagesDb(dir.path() / "b.db");
  MessagesDB a((dir.path() / "a.db").string());
  MessagesDB b((dir.path() / "b.db").string());
  const auto chats = a.chats();
  // Equality here includes the row ids, which lets the loop use ids from a to query b. The
  // comparison covers what the reader returns, not the bytes of the files.
  ASSERT_EQ(chats, b.chats());
  for (const auto& chat : chats) EXPECT_EQ(a.messages(chat.id, 0), b.messages(chat.id, 0));
}

}  // namespace
}  // namespace vantori
