/*
 * Pins the JSON line written for one message, partly as exact text and partly by parsing it back.
 * Most tests take plainRow, change the fields in question and call recordLine, which works out the
 * sender from the row, the chat identifier and the contact names. appendRecord is given a finished
 * sender name, while ChatRecords is set up once per chat and works it out for each row; the last
 * tests hold the two to the same output and the same refusal of bad UTF-8.
 */
#include "export/export_record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vantori {
namespace {

// An incoming message with only the common members set. Its row id 12 becomes the end of the
// record id, as in "mac:G:12" for chat "G".
MessageRow plainRow() {
  MessageRow row;
  row.rowID = 12;
  row.date = 731340429.123;  // 2024-03-05T14:07:09.123Z
  row.handle = "+15550104477";
  row.text = "Hello";
  row.senderID = "messages:handle:+15550104477";
  row.recordKind = "message";
  return row;
}

// The key has to go through normalize, as this fills the map directly. It is what lets
// "+15550104477" and "5550104477" both find Ada.
ContactNames someNames() {
  ContactNames names;
  names.map[ContactNames::normalize("+1 (555) 010-4477")] = "Ada Lovelace";
  return names;
}

// The expected text is compared whole, so order, spacing and spelling all count. Row references
// become full record ids: target row 7 in chat "G" is written as "mac:G:7".
TEST(ExportRecord, writesEveryMemberInAscendingKeyOrder) {
  MessageRow row = plainRow();
  row.attachmentCount = 1;
  row.photoCount = 2;
  row.recordKind = "reaction";
  row.reactionKind = "like";
  row.reactionTargetRowID = 7;
  row.replyToRowID = 5;  // never together with a reaction target in real rows; here to pin the order
  EXPECT_EQ(Exporter::recordLine("G", "Title", "ident", row, someNames()),
            R"({"attachmentCount":1,"body":"Hello","conversationID":"G","conversationName":"Title",)"
            R"("date":"2024-03-05T14:07:09.123Z","id":"mac:G:12","isOutgoing":false,"photoCount":2,)"
            R"("reactionKind":"like","reactionTargetID":"mac:G:7","recordKind":"reaction","replyToID":"mac:G:5",)"
            R"("sender":"Ada Lovelace","senderID":"messages:handle:+15550104477","textUnavailable":false})");
}

// Absent is not the same as empty: senderID, recordKind, photoCount and the reaction and reply
// members vanish, while attachmentCount stays as 0 and sender as "", there being neither a handle
// nor an identifier to fall back on.
TEST(ExportRecord, leavesOutAbsentOptionalMembers) {
  MessageRow row = plainRow();
  row.handle.reset();
  row.senderID.reset();
  row.recordKind.reset();
  EXPECT_EQ(Exporter::recordLine("G", "T", "", row, {}),
            R"({"attachmentCount":0,"body":"Hello","conversationID":"G","conversationName":"T",)"
            R"("date":"2024-03-05T14:07:09.123Z","id":"mac:G:12","isOutgoing":false,"sender":"",)"
            R"("textUnavailable":false})");
}

TEST(ExportRecord, escapesOnlyWhatJsonRequires) {
  MessageRow row = plainRow();
  // Covers the short escapes, control characters without one (0x01 and 0x1f), and characters that
  // must pass unescaped: the slash, 0x7f, non-ASCII text and the two Unicode line separators.
  row.text = "a/b \"q\" \\ \n\t\r\b\f\x01\x1f\x7f é 😀 \u2028\u2029";
  const std::string line = Exporter::recordLine("G/1", "x/y", "", row, {});
  // The first literal is raw, so its backslashes are the ones expected in the output; the second
  // is an ordinary one, so \x7f and the separators stand for the characters themselves.
  EXPECT_NE(line.find(R"("body":"a/b \"q\" \\ \n\t\r\b\f\u0001\u001f)"
                      "\x7f é 😀 \u2028\u2029\""),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(R"("conversationID":"G/1","conversationName":"x/y")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("id":"mac:G/1:12")"), std::string::npos) << line;
}

// Parsing and dumping again gives the same line only if keys are sorted, no white space is added
// and the escapes match the library's, so no expected text is needed per case.
TEST(ExportRecord, agreesWithAStandardEncoderWithSortedKeys) {
  const char* texts[] = {"", "plain", "tab\there", "quote\"back\\slash", "ctl\x02\x03\x0b", "ü/ß/中文/👍🏽", "\u2028x"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    MessageRow row = plainRow();
    row.text = text;
    row.photoCount = 0;
    const std::string line = Exporter::recordLine("iMessage;-;+15550104477", "Ada", "", row, someNames());
    // nlohmann keeps object keys sorted and writes "/" and non-ASCII as they are.
    EXPECT_EQ(nlohmann::json::parse(line).dump(), line);
  }
}

TEST(ExportRecord, blankBodiesAreMarkedTextUnavailable) {
  struct Case {
    const char* text;
    bool unavailable;
  };
  // White space goes beyond ASCII: the ideographic, no-break and em spaces and the line separator
  // count as blank. The zero width space U+200B does not, and one visible character is enough to
  // make a body available.
  const Case cases[] = {
      {"", true},          {"   ", true},         {"\n", true},     {" \t\r\n ", true},
      {"\u3000", true},    {"\u00a0\u2003", true}, {"\u2028", true}, {" a ", false},
      {".", false},        {"\u200b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    MessageRow row = plainRow();
    row.text = c.text;
    const auto record = nlohmann::json::parse(Exporter::recordLine("G", "T", "", row, {}));
    EXPECT_EQ(record["textUnavailable"], c.unavailable);
    EXPECT_EQ(record["body"], c.text);  // the body keeps its white space
  }
}

TEST(ExportRecord, senderIsMeOrTheContactNameOrTheHandle) {
  struct Case {
    const char* label;
    bool fromMe;
    std::optional<std::string> handle;
    const char* identifier;
    const char* sender;
  };
  // The first row shows that fromMe wins even over a handle with a known name. The identifier
  // serves when there is no handle, and it is looked up among the contacts too before being used
  // as it stands.
  const Case cases[] = {
      {"own message", true, "+15550104477", "", "Me"},
      {"known handle", false, "+15550104477", "", "Ada Lovelace"},
      {"unknown handle", false, "bob@example.com", "", "bob@example.com"},
      {"no handle, known identifier", false, std::nullopt, "5550104477", "Ada Lovelace"},
      {"no handle, unknown identifier", false, std::nullopt, "+44 20 7946 0018", "+44 20 7946 0018"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MessageRow row = plainRow();
    row.fromMe = c.fromMe;
    row.handle = c.handle;
    const auto record = nlohmann::json::parse(Exporter::recordLine("G", "T", c.identifier, row, someNames()));
    EXPECT_EQ(record["sender"], c.sender);
    EXPECT_EQ(record["isOutgoing"], c.fromMe);
  }
}

TEST(ExportRecord, invalidUtf8IsRefusedAndNothingIsAppended) {
  MessageRow row = plainRow();
  // 0xC3 opens a two-byte sequence that the end of the text cuts short.
  row.text = "bad \xC3";
  std::string out = "kept\n";
  EXPECT_THROW(Exporter::appendRecord(out, "G", "T", "x", row), std::invalid_argument);
  // The buffer may already hold earlier records, so a refused one must leave no partial line
  // behind.
  EXPECT_EQ(out, "kept\n");
}

TEST(ExportRecord, appendEndsEveryRecordWithOneLineFeed) {
  std::string out;
  Exporter::appendRecord(out, "G", "T", "Me", plainRow());
  Exporter::appendRecord(out, "G", "T", "Me", plainRow());
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  // Two line feeds for two records, one of them last, leave no room for a blank line or a missing
  // end.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
}

TEST(ExportRecord, chatRecordsAppendWhatAppendRecordAppends) {
  // Senders alternate and come back later, and the second row has Ada's handle but is the user's
  // own. A sender name wrongly carried over from an earlier row would therefore show up as a
  // difference.
  std::vector<MessageRow> rows;
  for (const auto& [fromMe, handle] : std::vector<std::pair<bool, std::optional<std::string>>>{
           {false, "+15550104477"}, {true, "+15550104477"}, {false, "bob@example.com"}, {false, std::nullopt},
           {false, "+15550104477"}, {false, "bob@example.com"}}) {
    MessageRow row = plainRow();
    row.fromMe = fromMe;
    row.handle = handle;
    // Row ids run from 1 to 6, so each record has its own id and a swapped row would be noticed.
    row.rowID = static_cast<std::int64_t>(rows.size()) + 1;
    rows.push_back(row);
  }
  const ContactNames names = someNames();
  Exporter::ChatRecords records("G", "Title", "5550104477", names);
  std::string viaRecords, viaAppend;
  for (const auto& row : rows) {
    records.append(viaRecords, row);
    Exporter::appendRecord(viaAppend, "G", "Title", Exporter::senderName(row, "5550104477", names), row);
  }
  EXPECT_EQ(viaRecords, viaAppend);
}

TEST(ExportRecord, chatRecordsRefuseInvalidUtf8WhereverItIs) {
  // The chat's own strings are checked on construction, before there is any row to append.
  EXPECT_THROW(Exporter::ChatRecords("G\xC3", "T", "", ContactNames{}), std::invalid_argument);
  EXPECT_THROW(Exporter::ChatRecords("G", "T\xFF", "", ContactNames{}), std::invalid_argument);

  ContactNames names;
  // The handle itself is valid here; only the name it resolves to is broken.
  names.map[ContactNames::normalize("bob@example.com")] = "Bob \xC3";
  Exporter::ChatRecords records("G", "T", "", names);
  std::string out = "kept\n";
  MessageRow fromBob = plainRow();
  fromBob.handle = "bob@example.com";
  // The sender's name is checked on its first record and on every later one alike.
  for (int i = 0; i < 2; ++i) EXPECT_THROW(records.append(out, fromBob), std::invalid_argument);
  // This row's handle has no entry in names, so its sender is the valid handle and the refusal can
  // only come from the body.
  MessageRow badText = plainRow();
  badText.text = "bad \xC3";
  EXPECT_THROW(records.append(out, badText), std::invalid_argument);
  // Checked after three refused appends: none of them left anything in the buffer.
  EXPECT_EQ(out, "kept\n");
}

}  // namespace
}  // namespace vantori
