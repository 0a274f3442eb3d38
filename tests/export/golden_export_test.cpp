/*
 * Runs a whole export over a small fixture history and compares the output with expected text byte
 * for byte. The fixture fills the message database and the contacts folder, names and chats are
 * loaded from them, and Exporter::sync writes one file per chat. The group's ten lines cover plain
 * messages, a reaction and its removal, a reply, a system record, attachments and missing text,
 * and the second chat adds one message. Comparing strings and not parsed JSON makes key order,
 * escaping and the closing newline part of the contract.
 */
#include <gtest/gtest.h>

#include "contacts/contact_names.h"
#include "db/messages_db.h"
#include "export/exporter.h"
#include "tests/export/export_fixture.h"
#include "tests/support/fixture_home.h"
#include "export/export_store.h"
#include "storage/paths.h"

namespace vantori {
namespace {

// Every line as the phone must receive it, written out by hand.
const char* const kGroupFile =
    R"({"attachmentCount":0,"body":"Hello","conversationID":"iMessage;+;chat100","conversationName":"Ada Lovelace, +15550109999","date":"2024-03-05T14:07:09.000Z","id":"mac:iMessage;+;chat100:1","isOutgoing":false,"photoCount":0,"recordKind":"message","sender":"Ada Lovelace","senderID":"messages:handle:+15550104477","textUnavailable":false})"
    "\n"
    R"({"attachmentCount":0,"body":"From the blob","conversationID":"iMessage;+;chat100","conversationName":"Ada Lovelace, +15550109999","date":"2024-03-05T14:07:10.123Z","id":"mac:iMessage;+;chat100:2","isOutgoing":false,"photoCount":0,"recordKind":"message","sender":"+15550109999","senderID":"messages:handle:+15550109999","textUnavailable":false})"
    "\n"
    R"({"attachmentCount":0,"body":"On my way/ok","conversationID":"iMessage;+;chat100","conversationName":"Ada Lovelace, +15550109999","date":"2024-03-05T14:07:11.999Z","id":"mac:iMessage;+;chat100:3","isOutgoing":true,"photoCount":0,"recordKind":"message","sender":"Me","senderID":"messages:self","textUnavailable":false})"
    "\n"
    R"({"attachmentCount":0,"body":"Liked “Hello”","conversationID":"iMessage;+;chat100","conversationName":"Ada Lovelace, +15550109999","date":"2024-03-05T14:07:12.000Z","id":"mac:iMessage;+;chat100:4","isOutgoing":false,"photoCount":0,"reactionKind":"like","reactionTargetID":"mac:iMessage;+;chat100:1","recordKind":"reaction","sender":"Ada Lovelace","senderID":"messages:handle:+15550104477","textUnavailable":false})"
    "\n"
    R"({"attachmentCount":0,"body":"Removed a like from “Hello”","conversationID":"iMessage;+;chat100","conversationName":"Ada Lovelace, +15550109999","date":"2024-03-05T14:07:13.000Z","id":"mac:iMessage;+;chat100:5","isOutgoing":false,"photoCount":0,"reactionKind":"like","reactionTargetID":"mac:iMessage;+;chat100:1","recordKind":"reaction-removal","sender":"Ada Lovelace","senderID":"messages:handle:+15550104477","textUnavailable":false})"
    "\n"
    R"({"attachmentCount":0,"body":"Reply!","conversationID":"iMessage;+;chat100","conversationName":"Ada Lovelace, +15550109999","date":"2024-03-05T14:07:14.000Z","id":"mac:iMessage;+;chat100:6","isOutgoing":false,"photoCount":0,"recordKind":"message","replyToID":"mac:iMessage;+;chat100:1","sender":"+15550109999","senderID":"messages:handle:+15550109999","textUnavailable":false})"
    "\n"
    R"({"attachmentCount":0,"body":"","conversationID":"iMessage;+;chat100","conversationName":"Ada Lovelace, +15550109999","date":"2024-03-05T14:07:15.000Z","id":"mac:iMessage;+;chat100:7","isOutgoing":false,"photoCount":0,"recordKind":"system","sender":"chat100","textUnavailable":true})"
    "\n"
    R"({"attachmentCount":1,"body":"","conversationID":"iMessage;+;chat100","conversationName":"Ada Lovelace, +15550109999","date":"2024-03-05T14:07:16.000Z","id":"mac:iMessage;+;chat100:8","isOutgoing":false,"photoCount":2,"recordKind":"message","sender":"Ada Lovelace","senderID":"messages:handle:+15550104477","textUnavailable":true})"
    "\n"
    R"({"attachmentCount":0,"body":"   ","conversationID":"iMessage;+;chat100","conversationName":"Ada Lovelace, +15550109999","date":"2024-03-05T14:07:17.000Z","id":"mac:iMessage;+;chat100:9","isOutgoing":false,"photoCount":0,"recordKind":"message","sender":"Ada Lovelace","senderID":"messages:handle:+15550104477","textUnavailable":true})"
    "\n"
    R"({"attachmentCount":1,"body":"See file","conversationID":"iMessage;+;chat100","conversationName":"Ada Lovelace, +15550109999","date":"2024-03-05T14:07:18.000Z","id":"mac:iMessage;+;chat100:10","isOutgoing":false,"recordKind":"message","sender":"Ada Lovelace","senderID":"messages:handle:+15550104477","textUnavailable":false})"
    "\n";

// The row number at the end of the id runs on across chats: the group has rows 1 to 10, so this
// message is 11. The line has no senderID key, unlike the group's incoming messages, and its
// sender is the conversation name with spaces in the number, while the ids keep the bare digits.
const char* const kSingleFile =
    R"({"attachmentCount":0,"body":"Cheers","conversationID":"iMessage;-;+442079460018","conversationName":"+44 20 7946 0018","date":"2024-03-05T14:07:19.000Z","id":"mac:iMessage;-;+442079460018:11","isOutgoing":false,"photoCount":0,"recordKind":"message","sender":"+44 20 7946 0018","textUnavailable":false})"
    "\n";

// The expected lines fix several rules at once. Keys are in alphabetical order, and a key without
// a value is left out, not written as null: row 10 has no photoCount, whereas others have 0. The
// slash in "On my way/ok" stays unescaped and the curly quotes stay plain UTF-8. A body of only
// spaces is kept as it is but still counts as textUnavailable.
TEST(GoldenExport, writesEveryRecordKindByteForByte) {
  testing::FixtureHome home;
  // This has to come before the two loads below, which read the contacts and the database it
  // writes.
  testing::writeGoldenHistory(home.messagesDB(), home.contactsFolder());
  const auto names = ContactNames::load(testing::processPlaces().vcards);
  // The reader is a temporary that is gone after this line; the chat list outlives it, and sync is
  // given the database path instead of the reader.
  const auto chats = MessagesDB(testing::messagesPath()).chats();
  ASSERT_EQ(chats.size(), 2u);
  const auto folder = home.home() / "Documents" / "Tolvenar";

  const SyncResult result = Exporter::sync(ExportStore(testing::supportFolder()), testing::messagesPath(), chats, names, folder);

  // Eleven records are 10 from the group and 1 from the second chat, in 2 files, with an empty
  // error list.
  EXPECT_EQ(result, (SyncResult{11, 2, {}}));
  // The file name starts with the same title as conversationName in the records. The participant
  // found in the contacts appears by name and the other by number, which gives "Ada Lovelace,
  // +15550109999".
  EXPECT_EQ(testing::readFile(folder / "Ada Lovelace, +15550109999 (1) Vantori Wrapped.jsonl.txt"), kGroupFile);
  EXPECT_EQ(testing::readFile(folder / "+44 20 7946 0018 (2) Vantori Wrapped.jsonl.txt"), kSingleFile);
  // Counting the folder's entries catches what the two comparisons would miss, such as a third
  // export or a leftover temporary file.
  int files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++files;
  EXPECT_EQ(files, 2);
}

}  // namespace
}  // namespace vantori
