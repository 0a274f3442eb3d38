/*
 * Builds small Messages databases with MessagesDbBuilder and checks what MessagesDB reads back
 * from them, often as tables of stored values and the MessageRow fields expected for each. Fixture
 * holds one chat and one handle; add() writes a message and only() reads the chat again to find it
 * by ROWID. Writing goes through the builder and reading through a separate MessagesDB, so the
 * tests see what has reached the file. The schema is varied, and exec() changes tables directly
 * where a test needs it. An empty optional in a row means unknown or not applicable, which the
 * tests keep apart from zero.
 */
#include <gtest/gtest.h>

#include <string>

#include "db/messages_db.h"
#include "sample/messages_db_builder.h"
#include "sample/temp_dir.h"
#include "tests/db/db_printers.h"

namespace vantori {
namespace {

using testing::attributedBodyBlob;
using testing::MessageFields;
using testing::MessagesDbBuilder;
using testing::Schema;
using testing::TempDir;

constexpr std::int64_t kNano = 1'000'000'000;
const std::string kObject = "\xEF\xBF\xBC";  // U+FFFC

// A database with one chat (and its person's handle) in a fresh folder.
struct Fixture {
  // Members are initialised in the order of their declaration: dir must exist before db places a
  // file in it, and db before chat and maya insert rows. Destruction runs the other way, so the
  // folder outlives the builder.
  explicit Fixture(Schema schema = Schema::Current)
      : db(dir.path() / "chat.db", schema),
        chat(db.addChat({.identifier = "+15550100101", .style = 45})),
        maya(db.addHandle("+15550100101")) {
    db.join(chat, maya);
  }

  std::int64_t add(MessageFields fields) { return db.addMessage(chat, fields); }
  // Opens a new MessagesDB for each call, so nothing a reader keeps between calls can influence
  // the result. The default of 0 asks for the whole chat.
  std::vector<MessageRow> read(std::int64_t after = 0) { return MessagesDB(db.file().string()).messages(chat, after); }
  // Searches the whole chat for one ROWID, which lets tests keep adding rows to one fixture. A row
  // the query left out counts as a failure, and the default row returned keeps the test running.
  MessageRow only(std::int64_t id) {
    for (const auto& row : read()) {
      if (row.rowID == id) return row;
    }
    ADD_FAILURE() << "row " << id << " not read";
    return {};
  }

  TempDir dir;
  MessagesDbBuilder db;
  std::int64_t chat;
  std::int64_t maya;
};

bool hasKinds(Schema schema) { return schema != Schema::Old; }
bool hasPhotos(Schema schema) { return schema == Schema::Current || schema == Schema::Old; }

TEST(Messages, rowFieldsAreReadOnEverySchema) {
  for (Schema schema : testing::kAllSchemas) {
    SCOPED_TRACE(testing::schemaName(schema));
    Fixture f(schema);
    // Seconds and nanoseconds: the raw seconds value sorts first.
    const auto received = f.add({.date = 738'936'000, .handleID = f.maya, .text = "Hike on Saturday?"});
    // 738'936'060 seconds stored as nanoseconds must come back as 738'936'060.0, one minute after
    // the first row, which is stored in plain seconds. The handle stays in the row, yet fromMe
    // makes the sender messages:self.
    const auto sent = f.add({.date = 738'936'060 * kNano, .fromMe = true, .handleID = f.maya, .text = "Yes!"});

    MessageRow first{.rowID = received,
                     .date = 738'936'000.0,
                     .fromMe = false,
                     .handle = "+15550100101",
                     .text = "Hike on Saturday?",
                     .attachmentCount = 0,
                     .senderID = "messages:handle:+15550100101"};
    MessageRow second{.rowID = sent,
                      .date = 738'936'060.0,
                      .fromMe = true,
                      .handle = "+15550100101",
                      .text = "Yes!",
                      .attachmentCount = 0,
                      .senderID = "messages:self"};
    // Where the schema can tell, the count is a known 0 and the kind is message; elsewhere the
    // fields stay empty, and the comparison below expects them so.
    if (hasPhotos(schema)) first.photoCount = second.photoCount = 0;
    if (hasKinds(schema)) first.recordKind = second.recordKind = "message";
    EXPECT_EQ(f.read(), (std::vector<MessageRow>{first, second}));
  }
}

TEST(Messages, textFallsBackToTheAttributedBody) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::vector<std::uint8_t>> body;
    std::string expected;
  };
  // 300 characters are more than one byte can count, so the decoder has to read a longer form of
  // the length.
  const std::string longText(300, 'L');
  // The column wins when it has text; NULL and empty text both turn to the body. A body that can't
  // be decoded gives empty text and no exception, so one bad row doesn't stop the reading of a
  // chat.
  const Case cases[] = {
      {"text column wins", "plain", attributedBodyBlob("archived"), "plain"},
      {"NULL text uses the body", std::nullopt, attributedBodyBlob("archived"), "archived"},
      {"empty text uses the body", "", attributedBodyBlob("archived"), "archived"},
      {"long body text", std::nullopt, attributedBodyBlob(longText), longText},
      {"undecodable body gives empty text", std::nullopt, std::vector<std::uint8_t>{1, 2, 3}, ""},
      {"empty body gives empty text", std::nullopt, std::vector<std::uint8_t>{}, ""},
      {"NULL text and NULL body", std::nullopt, std::nullopt, ""},
      {"empty text and NULL body", "", std::nullopt, ""},
  };
  for (Schema schema : testing::kAllSchemas) {
    Fixture f(schema);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(testing::schemaName(schema)) + ": " + c.name);
      EXPECT_EQ(f.only(f.add({.text = c.text, .attributedBody = c.body})).text, c.expected);
    }
  }
}

TEST(Messages, objectReplacementCharacterIsRemovedEverywhere) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::vector<std::uint8_t>> body;
    std::string expected;
  };
  // The source of the text is chosen before the character is removed: a column with U+FFFC alone
  // is not empty, so the body "hidden" is ignored and the result is empty. The last case has
  // U+FFFB and U+FFFD as neighbours, which share their first two bytes with U+FFFC and must
  // survive.
  const Case cases[] = {
      {"only U+FFFC: the body is not consulted", kObject, attributedBodyBlob("hidden"), ""},
      {"leading and trailing", kObject + "Look" + kObject, std::nullopt, "Look"},
      {"between words", "a" + kObject + kObject + "b", std::nullopt, "ab"},
      {"in the body text", std::nullopt, attributedBodyBlob(kObject + "caption" + kObject), "caption"},
      {"next to other characters", "\xEF\xBF\xBB" + kObject + "\xEF\xBF\xBD", std::nullopt,
       "\xEF\xBF\xBB\xEF\xBF\xBD"},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.only(f.add({.text = c.text, .attributedBody = c.body})).text, c.expected);
  }
}

TEST(Messages, invalidUtf8IsRepaired) {
  Fixture f;
  const auto id = f.add({.handleID = f.maya, .text = "x"});
  // The cast stores the bytes unchecked: H, C3 without its second byte, FF, which no valid UTF-8
  // contains, then i and !. Each of the two bad bytes becomes one U+FFFD, and the text after them
  // is kept.
  f.db.exec("UPDATE message SET text = CAST(X'48C3FF6921' AS TEXT)");
  f.db.exec("UPDATE handle SET id = CAST(X'2B3135FE' AS TEXT)");
  const auto row = f.only(id);
  EXPECT_EQ(row.text, "H\xEF\xBF\xBD\xEF\xBF\xBDi!");
  EXPECT_EQ(row.handle, "+15\xEF\xBF\xBD");
  EXPECT_EQ(row.senderID, "messages:handle:+15\xEF\xBF\xBD");
}

TEST(Messages, senderIdentifiesSelfHandleOrNobody) {
  struct Case {
    const char* name;
    bool fromMe;
    bool withHandle;
    std::optional<std::string> handle;
    std::optional<std::string> sender;
  };
  // fromMe decides first and needs no handle. Otherwise the sender is the handle behind a prefix,
  // and without a handle it is absent, not a bare prefix.
  const Case cases[] = {
      {"from me with a handle", true, true, "+15550100101", "messages:self"},
      {"from me without a handle", true, false, std::nullopt, "messages:self"},
      {"from someone", false, true, "+15550100101", "messages:handle:+15550100101"},
      {"from nobody", false, false, std::nullopt, std::nullopt},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = f.only(f.add({.fromMe = c.fromMe, .handleID = c.withHandle ? f.maya : 0, .text = "x"}));
    EXPECT_EQ(row.fromMe, c.fromMe);
    EXPECT_EQ(row.handle, c.handle);
    EXPECT_EQ(row.senderID, c.sender);
  }
  // A handle id whose row is gone, or whose id is NULL, reads as no handle.
  const auto gone = f.only(f.add({.handleID = 999, .text = "x"}));
  EXPECT_EQ(gone.handle, std::nullopt);
  EXPECT_EQ(gone.senderID, std::nullopt);
  const auto nullID = f.only(f.add({.handleID = f.db.addHandle(std::nullopt), .text = "x"}));
  EXPECT_EQ(nullID.handle, std::nullopt);
  EXPECT_EQ(nullID.senderID, std::nullopt);
}

TEST(Messages, attachmentCountIsTheAttachmentFlag) {
  Fixture f;
  const auto none = f.add({.text = "x"});
  const auto flagged = f.add({.text = "x", .hasAttachments = true});
  const auto odd = f.add({.text = "x"});
  // The flag is read as yes or no: a stored 5 gives 1, just as two attachment rows on the flagged
  // message still give 1.
  f.db.exec("UPDATE message SET cache_has_attachments = 5 WHERE ROWID = " + std::to_string(odd));
  f.db.addAttachment(flagged, "image/jpeg");
  f.db.addAttachment(flagged, "image/png");
  EXPECT_EQ(f.only(none).attachmentCount, 0);
  EXPECT_EQ(f.only(flagged).attachmentCount, 1);
  EXPECT_EQ(f.only(odd).attachmentCount, 1);
}

TEST(Messages, photoCountCountsImageAttachments) {
  struct Case {
    const char* name;
    bool flagged;
    std::vector<std::optional<std::string>> mimes;
    std::optional<int> photos;
  };
  // The count is given when it is certain. One attachment without a usable MIME type makes the
  // whole count absent, so image/jpeg beside NULL gives no value instead of 1. A set flag without
  // attachment rows is a contradiction and gives no value either, while no flag and no rows is a
  // plain 0.
  const Case cases[] = {
      {"two images and a PDF", true, {"image/jpeg", "application/pdf", "image/heic"}, 2},
      {"one image, not flagged", false, {"image/png"}, 1},
      {"only a video", true, {"video/quicktime"}, 0},
      {"no attachments, no flag", false, {}, 0},
      {"flagged without attachment rows", true, {}, std::nullopt},
      {"a NULL MIME type", true, {"image/jpeg", std::nullopt}, std::nullopt},
      {"a blank MIME type", true, {"image/jpeg", "   "}, std::nullopt},
      {"an empty MIME type", true, {""}, std::nullopt},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = f.add({.text = "x", .hasAttachments = c.flagged});
    for (const auto& mime : c.mimes) f.db.addAttachment(id, mime);
    EXPECT_EQ(f.only(id).photoCount, c.photos);
  }
  // A join row whose attachment row is gone has no usable MIME type.
  const auto dangling = f.add({.text = "x", .hasAttachments = true});
  f.db.exec("INSERT INTO message_attachment_join (message_id, attachment_id) VALUES (" + std::to_string(dangling) +
            ", 999)");
  EXPECT_EQ(f.only(dangling).photoCount, std::nullopt);
}

TEST(Messages, photoCountIsAbsentWithoutAttachmentTablesOrMimeType) {
  for (Schema schema : {Schema::NoAttachmentTables, Schema::NoMimeType}) {
    SCOPED_TRACE(testing::schemaName(schema));
    Fixture f(schema);
    const auto photo = f.add({.text = "x", .hasAttachments = true});
    if (schema == Schema::NoMimeType) f.db.addAttachment(photo, "image/jpeg");
    f.add({.text = "plain"});
    for (const auto& row : f.read()) {
      SCOPED_TRACE(row.rowID);
      EXPECT_EQ(row.photoCount, std::nullopt);
    }
  }
  // Attachment tables without the join columns count as missing too.
  Fixture f(Schema::NoAttachmentTables);
  // The join table created next has no attachment_id, so a message can't be linked to its
  // attachments although both tables exist.
  f.db.exec("CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY, mime_type TEXT)");
  f.db.exec("CREATE TABLE message_attachment_join (message_id INTEGER)");
  f.add({.text = "x"});
  EXPECT_EQ(f.read().at(0).photoCount, std::nullopt);
}

TEST(Messages, associatedTypeGivesReactionKinds) {
  struct Case {
    std::optional<int> type;
    std::optional<std::string> record;
    std::optional<std::string> kind;
  };
  // 2000 to 2999 is a reaction and 3000 to 3999 its removal; the last digits 0 to 5 pick the kind.
  // 3004, for example, is a removal of emphasize. Codes such as 2006 keep the record kind but have
  // no reaction kind, and 1999 and 4000 just outside the ranges are ordinary messages.
  const Case cases[] = {
      {2000, "reaction", "love"},
      {2001, "reaction", "like"},
      {2002, "reaction", "dislike"},
      {2003, "reaction", "laugh"},
      {2004, "reaction", "emphasize"},
      {2005, "reaction", "question"},
      {2006, "reaction", std::nullopt},
      {2999, "reaction", std::nullopt},
      {3000, "reaction-removal", "love"},
      {3001, "reaction-removal", "like"},
      {3002, "reaction-removal", "dislike"},
      {3003, "reaction-removal", "laugh"},
      {3004, "reaction-removal", "emphasize"},
      {3005, "reaction-removal", "question"},
      {3006, "reaction-removal", std::nullopt},
      {3999, "reaction-removal", std::nullopt},
      {0, "message", std::nullopt},
      {1000, "message", std::nullopt},
      {1999, "message", std::nullopt},
      {4000, "message", std::nullopt},
      {-2000, "message", std::nullopt},
      {std::nullopt, "message", std::nullopt},
  };
  Fixture f;
  const auto target = f.add({.guid = "TARGET-GUID", .text = "hello"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type ? std::to_string(*c.type) : "NULL");
    // Each row carries the reference, whatever its type, so the types outside the two ranges show
    // that it is ignored unless the row is a reaction or a removal.
    const auto row = f.only(f.add({.text = "x", .associatedType = c.type, .associatedGuid = "p:0/TARGET-GUID"}));
    EXPECT_EQ(row.recordKind, c.record);
    EXPECT_EQ(row.reactionKind, c.kind);
    const bool reaction = c.record != "message";
    EXPECT_EQ(row.reactionTargetRowID, reaction ? std::optional<std::int64_t>(target) : std::nullopt);
    EXPECT_EQ(row.replyToRowID, std::nullopt);
  }
}

TEST(Messages, itemTypeMarksSystemRows) {
  struct Case {
    std::optional<int> itemType;
    const char* record;
  };
  // NULL counts as 0, an ordinary message; the nonzero item types tried here give system.
  const Case cases[] = {{0, "message"}, {std::nullopt, "message"}, {1, "system"}, {2, "system"}, {6, "system"}};
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.itemType ? std::to_string(*c.itemType) : "NULL");
    EXPECT_EQ(f.only(f.add({.associatedType = 0, .itemType = c.itemType})).recordKind, c.record);
  }
  // A reaction stays a reaction whatever its item type.
  EXPECT_EQ(f.only(f.add({.associatedType = 2000, .itemType = 1})).recordKind, "reaction");
}

TEST(Messages, reactionTargetResolvesEveryReferenceForm) {
  struct Case {
    const char* name;
    std::string reference;
  };
  // The prefix is stripped and the part number ignored, so p:0/ and p:1/ lead to the same message.
  // In p:weird-guid there is no slash, so it is no part reference and the string is looked up as
  // it stands.
  const Case cases[] = {
      {"part reference p:0/", "p:0/ORIGINAL-GUID"},
      {"part reference p:1/", "p:1/ORIGINAL-GUID"},
      {"bp: reference", "bp:ORIGINAL-GUID"},
      {"bare guid", "ORIGINAL-GUID"},
      {"bare guid that begins with p:", "p:weird-guid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const auto original = f.add({.guid = c.reference == "p:weird-guid" ? "p:weird-guid" : "ORIGINAL-GUID",
                                 .date = 1, .text = "hello"});
    const auto reaction = f.add({.date = 2, .text = "Loved “hello”", .associatedType = 2000,
                                 .associatedGuid = c.reference});
    const auto row = f.only(reaction);
    EXPECT_EQ(row.reactionTargetRowID, original);
    EXPECT_EQ(row.replyToRowID, std::nullopt);
  }
}

TEST(Messages, reactionTargetIsAbsentForUnknownReferences) {
  struct Case {
    const char* name;
    std::optional<std::string> reference;
  };
  // A reference that can't be resolved leaves the target empty and the row a reaction.
  // p:ORIGINAL-GUID has no slash, so it is not taken for a part reference to ORIGINAL-GUID. The
  // text after p:0/ has to be the guid exactly, so /extra at its end rules out a match.
  const Case cases[] = {
      {"NULL", std::nullopt},
      {"empty", ""},
      {"unknown guid", "p:0/NOT-THERE"},
      {"message of another chat", "p:0/OTHER-CHAT-GUID"},
      {"bare guid of another chat", "OTHER-CHAT-GUID"},
      {"part reference without a guid", "p:0/"},
      {"p: without a slash", "p:ORIGINAL-GUID"},
      {"bp: of an unknown guid", "bp:NOT-THERE"},
      {"unknown prefix", "xp:ORIGINAL-GUID"},
      {"part reference with extra pieces", "p:0/ORIGINAL-GUID/extra"},
  };
  Fixture f;
  f.add({.guid = "ORIGINAL-GUID", .date = 1, .text = "hello"});
  // This guid does exist in the database, but in another chat: references are resolved within the
  // chat being read.
  f.db.addMessage(f.db.addChat(), {.guid = "OTHER-CHAT-GUID", .date = 1, .text = "elsewhere"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = f.only(f.add({.date = 2, .text = "Liked", .associatedType = 2001, .associatedGuid = c.reference}));
    EXPECT_EQ(row.recordKind, "reaction");
    EXPECT_EQ(row.reactionTargetRowID, std::nullopt);
  }
}

TEST(Messages, replyResolvesTheThreadOriginator) {
  Fixture f;
  const auto origin = f.add({.guid = "ORIGIN-GUID", .date = 1, .text = "Trailhead at 8?"});
  const auto reply = f.add({.date = 2, .text = "Yes", .associatedType = 0, .threadOriginatorGuid = "ORIGIN-GUID"});
  const auto partReply = f.add({.date = 3, .text = "Sure", .threadOriginatorGuid = "p:0/ORIGIN-GUID"});
  const auto lost = f.add({.date = 4, .text = "Hm", .threadOriginatorGuid = "GONE-GUID"});
  // A reaction inside a thread has both references; its target is used and replyToRowID stays
  // empty, so the row is not both a reaction and a reply.
  const auto reactionInThread = f.add({.date = 5, .text = "Loved", .associatedType = 2000,
                                       .associatedGuid = "p:0/ORIGIN-GUID", .threadOriginatorGuid = "ORIGIN-GUID"});
  const auto notReactionWithGuid = f.add({.date = 6, .text = "x", .associatedType = 0,
                                          .associatedGuid = "p:0/ORIGIN-GUID"});

  EXPECT_EQ(f.only(reply).replyToRowID, origin);
  EXPECT_EQ(f.only(reply).reactionTargetRowID, std::nullopt);
  EXPECT_EQ(f.only(reply).recordKind, "message");
  EXPECT_EQ(f.only(partReply).replyToRowID, origin);
  EXPECT_EQ(f.only(lost).replyToRowID, std::nullopt);
  EXPECT_EQ(f.only(reactionInThread).reactionTargetRowID, origin);
  EXPECT_EQ(f.only(reactionInThread).replyToRowID, std::nullopt);
  EXPECT_EQ(f.only(notReactionWithGuid).reactionTargetRowID, std::nullopt);
  EXPECT_EQ(f.only(notReactionWithGuid).replyToRowID, std::nullopt);
}

TEST(Messages, referencesResolveToRowsExportedEarlier) {
  Fixture f;
  const auto old = f.add({.guid = "OLD-GUID", .date = 1, .text = "old"});
  const auto seen = f.add({.date = 2, .text = "seen"});
  const auto reaction = f.add({.date = 3, .text = "Laughed at “old”", .associatedType = 2003,
                               .associatedGuid = "p:0/OLD-GUID"});
  const auto reply = f.add({.date = 4, .text = "about old", .threadOriginatorGuid = "OLD-GUID"});

  // Reading after seen leaves the old message out of the result, yet both references must still
  // give its ROWID. The lookup therefore can't rest on the rows just read.
  const auto rows = f.read(seen);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].rowID, reaction);
  EXPECT_EQ(rows[0].reactionTargetRowID, old);
  EXPECT_EQ(rows[1].rowID, reply);
  EXPECT_EQ(rows[1].replyToRowID, old);
}

TEST(Messages, oldSchemaHasNoKindsReactionsOrReplies) {
  Fixture f(Schema::Old);
  f.add({.guid = "ORIGIN", .date = 1, .text = "hello"});
  f.add({.date = 2, .text = "Loved “hello”", .associatedType = 2000, .associatedGuid = "p:0/ORIGIN"});
  // The item type of 1 would make this a system row under a schema with kinds. Old leaves the kind
  // empty instead of falling back to message, which keeps unknown apart from ordinary.
  f.add({.date = 3, .text = "reply", .threadOriginatorGuid = "ORIGIN", .itemType = 1});
  const auto rows = f.read();
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.recordKind, std::nullopt);
    EXPECT_EQ(row.reactionKind, std::nullopt);
    EXPECT_EQ(row.reactionTargetRowID, std::nullopt);
    EXPECT_EQ(row.replyToRowID, std::nullopt);
  }
}

TEST(Messages, messageTableWithoutGuidResolvesNoReference) {
  TempDir dir;
  const auto file = dir.path() / "chat.db";
  MessagesDbBuilder db(file, Schema::NoAttachmentTables);
  db.exec("DROP TABLE message");
  db.exec("CREATE TABLE message (ROWID INTEGER PRIMARY KEY, text TEXT, handle_id INTEGER, attributedBody BLOB, "
          "date INTEGER, is_from_me INTEGER, cache_has_attachments INTEGER, associated_message_type INTEGER, "
          "associated_message_guid TEXT, thread_originator_guid TEXT, item_type INTEGER)");
  // The references use 1, which is a valid ROWID here. Without a guid column they must stay
  // unresolved and not fall back to matching ROWIDs; the record kind doesn't depend on the guid
  // and is still read.
  db.exec("INSERT INTO message VALUES (1, 'hello', 0, NULL, 1, 0, 0, 0, NULL, NULL, 0), "
          "(2, 'Loved', 0, NULL, 2, 1, 0, 2000, 'p:0/1', NULL, 0), (3, 'reply', 0, NULL, 3, 0, 0, 0, NULL, '1', 0)");
  const auto chat = db.addChat();
  db.exec("INSERT INTO chat_message_join (chat_id, message_id) VALUES (" + std::to_string(chat) + ", 1), (" +
          std::to_string(chat) + ", 2), (" + std::to_string(chat) + ", 3)");
  const auto rows = MessagesDB(file.string()).messages(chat, 0);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].recordKind, "reaction");
  EXPECT_EQ(rows[1].reactionTargetRowID, std::nullopt);
  EXPECT_EQ(rows[2].replyToRowID, std::nullopt);
  EXPECT_EQ(MessagesDB(file.string()).messageGuid(1), std::nullopt);
}

TEST(Messages, messageGuidNamesTheMessageAtARowID) {
  Fixture f;
  const auto first = f.add({.guid = "FIRST", .date = 1, .text = "a"});
  const auto gone = f.add({.guid = "GONE", .date = 2, .text = "b"});
  const auto other = f.db.addMessage(0, {.guid = "OTHER-CHAT", .date = 3, .text = "c"});
  f.db.exec("DELETE FROM message WHERE ROWID = " + std::to_string(gone));
  // One reader serves the lookups below. A deleted row and an id past the last one give no value,
  // and neither may disturb the call that follows.
  const MessagesDB db(f.db.file().string());
  EXPECT_EQ(db.messageGuid(first), "FIRST");
  // Any chat's message: the guid tells which database the row ids belong to.
  EXPECT_EQ(db.messageGuid(other), "OTHER-CHAT");
  EXPECT_EQ(db.messageGuid(gone), std::nullopt);
  EXPECT_EQ(db.messageGuid(other + 1), std::nullopt);
  EXPECT_EQ(db.messageGuid(first), "FIRST");  // the reused statement reads afresh
}

TEST(Messages, afterRowIDIsExclusive) {
  Fixture f;
  const auto a = f.add({.date = 1, .text = "a"});
  const auto b = f.add({.date = 2, .text = "b"});
  const auto c = f.add({.date = 3, .text = "c"});
  const auto ids = [&](std::int64_t after) {
    std::vector<std::int64_t> out;
    for (const auto& row : f.read(after)) out.push_back(row.rowID);
    return out;
  };
  EXPECT_EQ(ids(0), (std::vector<std::int64_t>{a, b, c}));
  EXPECT_EQ(ids(a), (std::vector<std::int64_t>{b, c}));
  // A position at the last row or beyond gives an empty list and no error, so a caller can keep
  // asking from where it stopped.
  EXPECT_EQ(ids(c), std::vector<std::int64_t>{});
  EXPECT_EQ(ids(c + 100), std::vector<std::int64_t>{});
  EXPECT_EQ(ids(-1), (std::vector<std::int64_t>{a, b, c}));
}

TEST(Messages, rowsComeByDateThenRowID) {
  Fixture f;
  // The rows go in out of date order, so ROWID alone can't produce the expected list; it decides
  // just between the two ties. Sorting follows the stored value: early is 100'000'000'000, which
  // the time rule in the next test reads as seconds, and still it comes before the ties at
  // 200'000'000'000.
  const auto late = f.add({.date = 300 * kNano, .text = "late"});
  const auto tieFirst = f.add({.date = 200 * kNano, .text = "tie 1"});
  const auto tieSecond = f.add({.date = 200 * kNano, .text = "tie 2"});
  const auto early = f.add({.date = 100 * kNano, .text = "early"});
  const auto secondsEra = f.add({.date = 50, .text = "seconds"});
  std::vector<std::int64_t> ids;
  for (const auto& row : f.read()) ids.push_back(row.rowID);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{secondsEra, early, tieFirst, tieSecond, late}));
}

TEST(Messages, dateFollowsTheTimeRule) {
  Fixture f;
  // The limit is 100'000'000'000: up to and including it a date is taken as seconds, and above it
  // as nanoseconds. One more than the limit thus gives 100'000'000'001 / 1e9 = 100.000000001, and
  // the modern value gives 700'000'000.
  const auto seconds = f.add({.date = 100'000'000'000, .text = "s"});
  const auto nanos = f.add({.date = 100'000'000'001, .text = "n"});
  const auto modern = f.add({.date = 700'000'000'000'000'000, .text = "m"});
  EXPECT_DOUBLE_EQ(f.only(seconds).date, 100'000'000'000.0);
  EXPECT_DOUBLE_EQ(f.only(nanos).date, 100.000000001);
  EXPECT_DOUBLE_EQ(f.only(modern).date, 700'000'000.0);
}

TEST(Messages, otherChatsRowsAreNotReturned) {
  Fixture f;
  const auto mine = f.add({.text = "mine"});
  const auto other = f.db.addChat();
  f.db.addMessage(other, {.text = "theirs"});
  const auto rows = f.read();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].rowID, mine);
  EXPECT_TRUE(MessagesDB(f.db.file().string()).messages(999, 0).empty());
}

TEST(Messages, readerSeesNewRowsOnItsNextCall) {
  Fixture f;
  // The reader is opened before the first message is written and kept throughout, so its later
  // calls must not answer from what it saw earlier.
  MessagesDB reader(f.db.file().string());
  const auto first = f.add({.text = "one"});
  ASSERT_EQ(reader.messages(f.chat, 0).size(), 1u);
  EXPECT_TRUE(reader.messages(f.chat, first).empty());
  const auto second = f.add({.text = "two", .associatedType = 2001, .associatedGuid = "p:0/" + f.db.messageGuid(first)});
  const auto fresh = reader.messages(f.chat, first);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].rowID, second);
  EXPECT_EQ(fresh[0].reactionTargetRowID, first);
}

TEST(Messages, queryFailureCarriesSQLitesMessage) {
  struct Case {
    const char* sql;
    const char* message;
  };
  const Case cases[] = {
      {"DROP TABLE chat_message_join", "no such table: chat_message_join"},
      {"DROP TABLE handle", "no such table: handle"},
      {"ALTER TABLE message DROP COLUMN cache_has_attachments", "no such column: m.cache_has_attachments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    Fixture f;
    f.add({.text = "hi"});
    MessagesDB reader(f.db.file().string());
    // The schema is changed after the reader has opened the file, so opening succeeds and the
    // failure comes from messages().
    f.db.exec(c.sql);
    try {
      reader.messages(f.chat, 0);
      ADD_FAILURE() << "no error";
    } catch (const DBError& error) {
      EXPECT_EQ(error.message, c.message);
    }
    // The second call must fail again: a reader that has failed once may not answer with an empty
    // list.
    EXPECT_THROW(reader.messages(f.chat, 0), DBError);
  }
}

}  // namespace
}  // namespace vantori
