/*
 * Checks the chat list MessagesDB::chats() builds: which chats appear, in what order, and how the
 * fields of ChatInfo follow from the stored rows. Each test fills a Fixture through its builder,
 * in places overwrites columns with raw SQL, and then reads the same file through a separate
 * reader. Ids returned by the builder are what the expectations compare with, so row numbers are
 * rarely written out.
 */
#include <gtest/gtest.h>

#include <string>

#include "db/messages_db.h"
#include "sample/messages_db_builder.h"
#include "sample/temp_dir.h"
#include "tests/db/db_printers.h"

namespace vantori {
namespace {

using testing::ChatFields;
using testing::MessagesDbBuilder;
using testing::Schema;
using testing::TempDir;

// Nanoseconds in a second. Test dates are raw column values, so 700'000'000 * kNano stores 7e17,
// which needs the 64-bit type.
constexpr std::int64_t kNano = 1'000'000'000;

// A database file in a fresh folder, written through `db` and read through `chats()`.
struct Fixture {
  explicit Fixture(Schema schema = Schema::Current) : db(dir.path() / "chat.db", schema) {}
  // Opens a new reader on each call while the builder is still open, so it sees whatever the
  // builder has committed by then.
  std::vector<ChatInfo> chats() { return MessagesDB(db.file().string()).chats(); }

  // Must stay declared before db: members are initialised in this order and db takes its path from
  // dir. Destruction runs the other way, so the builder is gone before its folder is removed.
  TempDir dir;
  MessagesDbBuilder db;
};

TEST(Chats, everyFieldIsReadOnEverySchema) {
  for (Schema schema : testing::kAllSchemas) {
    SCOPED_TRACE(testing::schemaName(schema));
    Fixture f(schema);
    const auto group = f.db.addChat({.guid = "iMessage;+;chat100", .displayName = "Family",
                                     .identifier = "chat100", .style = 43});
    const auto maya = f.db.addHandle("+15550100101");
    const auto linda = f.db.addHandle("+15550100102");
    f.db.join(group, maya);
    f.db.join(group, linda);
    f.db.addMessage(group, {.date = 700'000'000 * kNano, .text = "one"});
    // The newest date sits in the second of three rows, so 710,000,000 can only come from a
    // maximum, not from the first or last row added.
    f.db.addMessage(group, {.date = 710'000'000 * kNano, .text = "two"});
    f.db.addMessage(group, {.date = 705'000'000 * kNano, .text = "three"});

    const ChatInfo expected{.id = group,
                            .guid = "iMessage;+;chat100",
                            .displayName = "Family",
                            .identifier = "chat100",
                            .isGroup = true,
                            .lastDate = 710'000'000.0,
                            .messageCount = 3,
                            .members = {"+15550100101", "+15550100102"}};
    // Comparing the whole vector also proves that the three messages and two members did not
    // multiply the chat into several rows.
    EXPECT_EQ(f.chats(), std::vector<ChatInfo>{expected});
  }
}

TEST(Chats, chatsWithoutMessagesAreNotListed) {
  Fixture f;
  const auto empty = f.db.addChat({.displayName = "Old Project", .style = 43});
  // Having a member is not enough: the chat query reaches messages through inner joins, so a chat
  // without messages drops out.
  f.db.join(empty, f.db.addHandle("+15550100105"));
  const auto talking = f.db.addChat({.identifier = "+15550100101", .style = 45});
  f.db.addMessage(talking, {.date = 1, .text = "hi"});
  // No chat has row id 0, so this message must neither create an entry nor count towards another
  // chat.
  f.db.addMessage(0, {.date = 2, .text = "in no chat"});

  const auto chats = f.chats();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].id, talking);
}

TEST(Chats, nullGuidGivesChatAndRowID) {
  Fixture f;
  f.db.addChat();  // row 1, no messages
  const auto chat = f.db.addChat();
  f.db.exec("UPDATE chat SET guid = NULL WHERE ROWID = " + std::to_string(chat));
  f.db.addMessage(chat, {.text = "hi"});
  const auto chats = f.chats();
  ASSERT_EQ(chats.size(), 1u);
  // The fallback is the word chat followed by the row id. The empty chat took row 1, so this is
  // chat2; numbering only the listed chats would give chat1.
  EXPECT_EQ(chats[0].guid, "chat" + std::to_string(chat));
  EXPECT_EQ(chats[0].guid, "chat2");
}

TEST(Chats, nullNameAndIdentifierGiveEmptyStrings) {
  Fixture f;
  // The two NULLs take different paths: the query turns display_name into '' with COALESCE, but
  // selects chat_identifier as it is, so the reader has to map that NULL to an empty string.
  const auto chat = f.db.addChat({.guid = "g", .displayName = std::nullopt, .identifier = std::nullopt});
  f.db.addMessage(chat, {.text = "hi"});
  const auto chats = f.chats();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].displayName, "");
  EXPECT_EQ(chats[0].identifier, "");
}

TEST(Chats, onlyStyle43IsAGroup) {
  struct Case {
    std::optional<int> style;
    bool group;
  };
  // 42 and 45 rule out a range check, 4300 rules out a match on leading digits, and NULL must not
  // count as a group.
  const Case cases[] = {{43, true}, {45, false}, {42, false}, {0, false}, {std::nullopt, false}, {4300, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style ? std::to_string(*c.style) : "NULL");
    Fixture f;
    f.db.addMessage(f.db.addChat({.style = c.style}), {.text = "hi"});
    const auto chats = f.chats();
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].isGroup, c.group);
  }
}

TEST(Chats, lastDateFollowsTheTimeRule) {
  struct Case {
    std::int64_t raw;
    double seconds;
  };
  // Raw values up to and including 100,000,000,000 are taken as seconds; larger ones are
  // nanoseconds and are divided by 1e9. The first two cases sit on either side of that limit: one
  // more unit turns 100,000,000,000 s into 100.000000001 s.
  const Case cases[] = {
      {100'000'000'000, 100'000'000'000.0},
      {100'000'000'001, 100.000000001},
      {700'000'000'000'000'000, 700'000'000.0},
      {738'936'000, 738'936'000.0},
      {0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    Fixture f;
    f.db.addMessage(f.db.addChat(), {.date = c.raw, .text = "hi"});
    const auto chats = f.chats();
    ASSERT_EQ(chats.size(), 1u);
    // An assertion, because dereferencing an empty optional on the next line would be undefined.
    ASSERT_TRUE(chats[0].lastDate.has_value());
    EXPECT_DOUBLE_EQ(*chats[0].lastDate, c.seconds);
  }
}

TEST(Chats, nullNewestDateReadsAsTheReferenceInstant) {
  Fixture f;
  const auto chat = f.db.addChat();
  f.db.addMessage(chat, {.text = "hi"});
  f.db.exec("UPDATE message SET date = NULL");
  const auto chats = f.chats();
  ASSERT_EQ(chats.size(), 1u);
  // MAX over nothing but NULL dates is NULL, which the reader reports as 0 rather than as no date.
  // The query counts m.ROWID, not the date, so the message still counts.
  EXPECT_EQ(chats[0].lastDate, 0.0);
  EXPECT_EQ(chats[0].messageCount, 1);
}

TEST(Chats, newestChatComesFirstWithItsMessageCount) {
  Fixture f;
  const auto old = f.db.addChat({.identifier = "old"});
  const auto fresh = f.db.addChat({.identifier = "fresh"});
  const auto middle = f.db.addChat({.identifier = "middle"});
  // The query sorts by the raw MAX(m.date), where a value in seconds is far below the nanosecond
  // ones. This chat is also the oldest in real time, 600,000,000 s against 700,000,000 s for
  // middle, so it belongs last either way.
  f.db.addMessage(old, {.date = 600'000'000, .text = "seconds-era"});
  f.db.addMessage(fresh, {.date = 720'000'000 * kNano, .text = "a"});
  f.db.addMessage(fresh, {.date = 721'000'000 * kNano, .text = "b"});
  // The newest message of this chat goes in first, so its place depends on the maximum,
  // 700,000,000 s, and not on the last row added, 690,000,000 s.
  f.db.addMessage(middle, {.date = 700'000'000 * kNano, .text = "c"});
  f.db.addMessage(middle, {.date = 650'000'000 * kNano, .text = "d"});
  f.db.addMessage(middle, {.date = 690'000'000 * kNano, .text = "e"});

  const auto chats = f.chats();
  ASSERT_EQ(chats.size(), 3u);
  EXPECT_EQ(chats[0].id, fresh);
  EXPECT_EQ(chats[0].messageCount, 2);
  EXPECT_EQ(chats[1].id, middle);
  EXPECT_EQ(chats[1].messageCount, 3);
  EXPECT_EQ(chats[2].id, old);
  EXPECT_EQ(chats[2].messageCount, 1);
}

TEST(Chats, membersSkipNullHandlesAndMayBeEmpty) {
  Fixture f;
  const auto group = f.db.addChat({.style = 43});
  const auto alone = f.db.addChat({.identifier = "+15550100113", .style = 45});
  const auto ana = f.db.addHandle("ana.lima@example.com");
  // This handle row exists but its id is NULL. The member query's join keeps it, so the reader
  // must skip it, while the join itself drops handle 999 below.
  const auto nobody = f.db.addHandle(std::nullopt);
  const auto tomas = f.db.addHandle("+15550100105");
  f.db.join(group, ana);
  f.db.join(group, nobody);
  f.db.join(group, tomas);
  f.db.join(group, 999);  // a membership row whose handle row is gone
  // Date 2 against 1 puts the group first, which fixes the indexes used below.
  f.db.addMessage(group, {.date = 2, .text = "hi all"});
  f.db.addMessage(alone, {.date = 1, .text = "hi"});

  const auto chats = f.chats();
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0].members, (std::vector<std::string>{"ana.lima@example.com", "+15550100105"}));
  EXPECT_TRUE(chats[1].members.empty());
  EXPECT_EQ(chats[1].identifier, "+15550100113");
}

TEST(Chats, sameHandleTextUnderTwoHandleRowsIsListedTwice) {
  Fixture f;
  const auto chat = f.db.addChat();
  // Members are matched by handle row id and the query has no DISTINCT, so equal text under two
  // rows stays as two members.
  f.db.join(chat, f.db.addHandle("+15550100101"));
  f.db.join(chat, f.db.addHandle("+15550100101"));
  f.db.addMessage(chat, {.text = "hi"});
  const auto chats = f.chats();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].members, (std::vector<std::string>{"+15550100101", "+15550100101"}));
}

TEST(Chats, invalidUtf8InTextColumnsIsRepaired) {
  Fixture f;
  const auto chat = f.db.addChat();
  // Casting a blob literal to TEXT stores bytes that are not valid UTF-8, which SQLite does not
  // check.
  f.db.exec("UPDATE chat SET guid = CAST(X'6775FF6964' AS TEXT), display_name = CAST(X'4D6179C3' AS TEXT), "
            "chat_identifier = CAST(X'2B31C0AF' AS TEXT) WHERE ROWID = " + std::to_string(chat));
  const auto handle = f.db.addHandle("x");
  f.db.exec("UPDATE handle SET id = CAST(X'616E61EDA08040' AS TEXT)");
  f.db.join(chat, handle);
  f.db.addMessage(chat, {.text = "hi"});

  const auto chats = f.chats();
  ASSERT_EQ(chats.size(), 1u);
  // Invalid bytes are replaced one by one with U+FFFD (EF BF BD) and valid text around them is
  // kept: the lone FF gives one, the cut-off C3 one, C0 AF two, and ED A0 80 three.
  EXPECT_EQ(chats[0].guid, "gu\xEF\xBF\xBDid");
  EXPECT_EQ(chats[0].displayName, "May\xEF\xBF\xBD");
  EXPECT_EQ(chats[0].identifier, "+1\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(chats[0].members, std::vector<std::string>{"ana\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD@"});
}

TEST(Chats, queryFailureCarriesSQLitesMessage) {
  struct Case {
    const char* drop;
    const char* message;
  };
  // These are the tables the two chat queries need besides message. Dropping message would make
  // the constructor fail first, so it is not a case here.
  const Case cases[] = {
      {"DROP TABLE chat_handle_join", "no such table: chat_handle_join"},
      {"DROP TABLE handle", "no such table: handle"},
      {"DROP TABLE chat", "no such table: chat"},
      {"DROP TABLE chat_message_join", "no such table: chat_message_join"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drop);
    Fixture f;
    f.db.addMessage(f.db.addChat(), {.text = "hi"});
    f.db.exec(c.drop);
    // Opened after the drop and outside the try block: the constructor has to accept such a file,
    // and the error must come from chats().
    MessagesDB reader(f.db.file().string());
    try {
      reader.chats();
      ADD_FAILURE() << "no error";
    } catch (const DBError& error) {
      EXPECT_EQ(error.message, c.message);
    }
    // The reader stays usable: nothing was left half-done.
    EXPECT_THROW(reader.chats(), DBError);
  }
}

}  // namespace
}  // namespace vantori
