/*
 * Compares the SQL text from sql::messageQuery, and the constant queries, character by character
 * without opening a database. messageQuery gets the column names of three tables and decides from
 * them which parts become NULL; expected() puts the fixed text around those two varying parts. A
 * change in spacing or line breaks therefore fails here too, and the expected text has to change
 * with the query.
 */
#include "db/message_query.h"

#include <gtest/gtest.h>

#include <string>

namespace vantori {
namespace {

const std::set<std::string> kCurrentMessage = {"ROWID", "guid", "text", "date", "is_from_me", "handle_id",
                                               "attributedBody", "cache_has_attachments", "associated_message_type",
                                               "associated_message_guid", "thread_originator_guid", "item_type"};
const std::set<std::string> kOldMessage = {"ROWID", "guid", "text", "date", "is_from_me", "handle_id",
                                           "attributedBody", "cache_has_attachments"};
const std::set<std::string> kAttachment = {"ROWID", "guid", "filename", "mime_type"};
const std::set<std::string> kJoin = {"message_id", "attachment_id"};

// Counts image attachments, or gives NULL when the number can't be known: a linked attachment has
// no type or a blank one, or the message is flagged but has no links. The LEFT JOIN makes a link
// to a missing attachment row count as untyped. So image/jpeg with video/mp4 gives 1, but
// image/jpeg with a NULL type gives NULL.
const std::string kPhotoExpression =
    "CASE WHEN EXISTS (SELECT 1 FROM message_attachment_join ma LEFT JOIN attachment a ON a.ROWID = ma.attachment_id\n"
    "                  WHERE ma.message_id = m.ROWID AND (a.mime_type IS NULL OR TRIM(a.mime_type) = ''))\n"
    "          OR (m.cache_has_attachments != 0 AND NOT EXISTS (SELECT 1 FROM message_attachment_join ma WHERE "
    "ma.message_id = m.ROWID))\n"
    "     THEN NULL ELSE (SELECT COUNT(*) FROM message_attachment_join ma JOIN attachment a ON a.ROWID = "
    "ma.attachment_id\n"
    "                     WHERE ma.message_id = m.ROWID AND a.mime_type LIKE 'image/%') END";

// The result has twelve columns in a fixed order; a missing one keeps its place as NULL, so
// positions never shift. The parameters are the chat id and the row id after which to start. The
// LEFT JOIN keeps messages without a handle, and m.ROWID settles the order of equal dates.
std::string expected(const std::string& optionalTerms, const std::string& photo) {
  return "SELECT m.ROWID, m.date, m.is_from_me, h.id, m.text, m.attributedBody, m.cache_has_attachments,\n       " +
         optionalTerms + ", " + photo +
         "\nFROM message m\nJOIN chat_message_join j ON j.message_id = m.ROWID\nLEFT JOIN handle h ON h.ROWID = "
         "m.handle_id\nWHERE j.chat_id = ? AND m.ROWID > ?\nORDER BY m.date, m.ROWID";
}

TEST(MessageQuery, currentSchemaGivesTheFullQuery) {
  EXPECT_EQ(sql::messageQuery(kCurrentMessage, kAttachment, kJoin),
            expected("m.associated_message_type, m.associated_message_guid, m.thread_originator_guid,\n       "
                     "m.item_type",
                     kPhotoExpression));
}

TEST(MessageQuery, missingOptionalColumnsBecomeNull) {
  EXPECT_EQ(sql::messageQuery(kOldMessage, kAttachment, kJoin),
            expected("NULL, NULL, NULL,\n       NULL", kPhotoExpression));

  // One optional column on its own shows that each is decided separately, not by recognising a
  // whole schema.
  std::set<std::string> onlyThread = kOldMessage;
  onlyThread.insert("thread_originator_guid");
  EXPECT_EQ(sql::messageQuery(onlyThread, kAttachment, kJoin),
            expected("NULL, NULL, m.thread_originator_guid,\n       NULL", kPhotoExpression));
}

TEST(MessageQuery, photoCountNeedsMimeTypeAndBothJoinColumns) {
  struct Case {
    const char* name;
    std::set<std::string> attachment;
    std::set<std::string> join;
  };
  // An empty set is how a missing table looks to messageQuery. Each case takes away something the
  // photo expression needs, and the whole expression must then become NULL, or preparing the query
  // would fail.
  const Case cases[] = {
      {"no attachment table", {}, kJoin},
      {"no join table", kAttachment, {}},
      {"no tables", {}, {}},
      {"no mime_type", {"ROWID", "guid", "filename"}, kJoin},
      {"no message_id", kAttachment, {"attachment_id"}},
      {"no attachment_id", kAttachment, {"message_id"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sql::messageQuery(kCurrentMessage, c.attachment, c.join),
              expected("m.associated_message_type, m.associated_message_guid, m.thread_originator_guid,\n       "
                       "m.item_type",
                       "NULL"));
  }
}

TEST(MessageQuery, chatQueriesAreVerbatim) {
  EXPECT_STREQ(sql::kMembers, "SELECT j.chat_id, h.id FROM chat_handle_join j JOIN handle h ON h.ROWID = j.handle_id");
  // The inner joins are what keeps chats without messages out of the list, and MAX(m.date)
  // compares raw values, before any conversion to seconds.
  EXPECT_STREQ(sql::kChats,
               "SELECT c.ROWID, c.guid, COALESCE(c.display_name, ''), c.chat_identifier, c.style,\n       MAX(m.date), "
               "COUNT(m.ROWID)\nFROM chat c\nJOIN chat_message_join j ON j.chat_id = c.ROWID\nJOIN message m ON "
               "m.ROWID = j.message_id\nGROUP BY c.ROWID\nORDER BY MAX(m.date) DESC");
  EXPECT_STREQ(sql::kGuids,
               "SELECT m.guid, m.ROWID FROM message m JOIN chat_message_join j ON j.message_id = m.ROWID WHERE "
               "j.chat_id = ?");
  // Succeeds on an empty message table and fails on a missing one, so it tells a new database from
  // an unreadable one.
  EXPECT_STREQ(sql::kProbe, "SELECT 1 FROM message LIMIT 1");
}

}  // namespace
}  // namespace vantori
