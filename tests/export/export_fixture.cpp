/*
 * Builds one small fixed history as a plain database, as a backup folder and as an encrypted
 * backup, and offers helpers that write files and read exported ones back. The rows of all three
 * come from writeGoldenMessages, so exports of them can be compared byte for byte. Both backup
 * forms share storeGoldenFiles, which uses the callback between the fifth and sixth message to
 * leave the later rows in the write-ahead log.
 */
#include "tests/export/export_fixture.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <sstream>

#include "sample/backup_builder.h"
#include "sample/encrypted_backup_builder.h"
#include "sample/messages_db_builder.h"

namespace vantori::testing {

namespace {

// The golden chats and messages; `midway` runs after the first five messages.
void writeGoldenMessages(MessagesDbBuilder& db, const std::function<void()>& midway) {
  // Ada's number is in the vCard and in the backup's address book, Bob's is in neither, so the
  // group has one sender with a name and one known by number alone.
  const auto ada = db.addHandle("+15550104477");
  const auto bob = db.addHandle("+15550109999");
  const auto group = db.addChat({.guid = "iMessage;+;chat100", .identifier = "chat100", .style = 43});
  db.join(group, ada);
  db.join(group, bob);
  const auto single = db.addChat(
      {.guid = "iMessage;-;+442079460018", .identifier = "+44 20 7946 0018", .style = 45});

  // 731340429 seconds after the reference instant is 2024-03-05T14:07:09Z. Chat 1 stores
  // nanoseconds as newer databases do, chat 2 seconds as older ones do.
  db.addMessage(group, {.guid = "M1", .date = 731340429000000000, .handleID = ada, .text = "Hello"});
  // No plain text here: the body exists only in the attributed blob. The date carries a fraction
  // of exactly 123 ms.
  db.addMessage(group, {.guid = "M2", .date = 731340430123000000, .handleID = bob,
                        .attributedBody = attributedBodyBlob("From the blob")});
  // The fraction is .9999 s: cut to milliseconds it gives .999, rounded it would carry into the
  // next second.
  db.addMessage(group, {.guid = "M3", .date = 731340431999900000, .fromMe = true, .text = "On my way/ok"});
  // M4 and M5 point at the same message through different prefixes, "p:0/" and "bp:", so both have
  // to be stripped to reach M1.
  db.addMessage(group, {.guid = "M4", .date = 731340432000000000, .handleID = ada, .text = "Liked \u201cHello\u201d",
                        .associatedType = 2001, .associatedGuid = "p:0/M1"});
  db.addMessage(group, {.guid = "M5", .date = 731340433000000000, .handleID = ada,
                        .text = "Removed a like from \u201cHello\u201d", .associatedType = 3001,
                        .associatedGuid = "bp:M1"});
  // Moving this call changes which rows a backup's sms.db holds without its log; a backup test
  // counts five there.
  midway();
  db.addMessage(group, {.guid = "M6", .date = 731340434000000000, .handleID = bob, .text = "Reply!",
                        .threadOriginatorGuid = "M1"});
  db.addMessage(group, {.guid = "M7", .date = 731340435000000000, .itemType = 1});
  // Two placeholder characters but three attachments, two images and a PDF: neither count can be
  // read off the text.
  const auto photos = db.addMessage(
      group, {.guid = "M8", .date = 731340436000000000, .handleID = ada, .text = "\uFFFC\uFFFC", .hasAttachments = true});
  db.addAttachment(photos, "image/jpeg");
  db.addAttachment(photos, "image/heic");
  db.addAttachment(photos, "application/pdf");
  db.addMessage(group, {.guid = "M9", .date = 731340437000000000, .handleID = ada, .text = "   "});
  // The attachment flag is set, yet no attachment row follows.
  db.addMessage(group, {.guid = "M10", .date = 731340438000000000, .handleID = ada, .text = "See file", .hasAttachments = true});
  db.addMessage(single, {.guid = "M11", .date = 731340439, .text = "Cheers"});
}

}  // namespace

void writeGoldenHistory(const std::filesystem::path& database, const std::filesystem::path& contactsFolder) {
  // Must come before writeFile, which creates no folders and reports no failure.
  std::filesystem::create_directories(contactsFolder);
  // The number is spelled with spaces and brackets and its property has a group prefix, so it
  // equals Ada's handle only once normalized.
  writeFile(contactsFolder / "people.vcf",
            "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Lovelace;Ada;;;\r\nFN:Ada Lovelace\r\n"
            "item1.TEL;type=CELL:+1 (555) 010-4477\r\nEND:VCARD\r\n");
  MessagesDbBuilder db(database);
  writeGoldenMessages(db, [] {});
}

namespace {

// Stores the golden history and address book in `backup` (a BackupBuilder or an
// EncryptedBackupBuilder), through files made in `scratch`.
template <typename Backup>
void storeGoldenFiles(Backup& backup, const std::filesystem::path& scratch) {
  backup.folder("HomeDomain", "Library/SMS");
  {
    // This scope keeps the connection open until both files are stored. When the last connection
    // closes, SQLite normally checkpoints the log and deletes it, which would leave no separate
    // -wal to store.
    MessagesDbBuilder db(scratch / "sms.db");
    db.exec("PRAGMA journal_mode=WAL");
    // Without this SQLite could checkpoint by itself once the log grows, and the split would no
    // longer depend on the explicit checkpoint alone.
    db.exec("PRAGMA wal_autocheckpoint=0");
    // TRUNCATE moves everything logged so far, the first five messages included, into sms.db and
    // cuts the log to zero bytes.
    writeGoldenMessages(db, [&db] { db.exec("PRAGMA wal_checkpoint(TRUNCATE)"); });
    // Copied while the writer is open and nothing was checkpointed since M5: M6 to M11 live only in
    // the WAL, as in a backup taken while the phone's Messages was running.
    backup.store("HomeDomain", "Library/SMS/sms.db", scratch / "sms.db");
    backup.store("HomeDomain", "Library/SMS/sms.db-wal", scratch / "sms.db-wal");
  }
  // The vCard's Ada, as the phone keeps her, beside people the history never mentions.
  writeAddressBook(scratch / "AddressBook.sqlitedb",
                   {{.first = "Grace", .last = "Hopper", .phones = {"+1 555 010 7000"}},
                    {.first = "Ada", .last = "Lovelace", .phones = {"+1 (555) 010-4477"}},
                    {.organization = "Analytical Engines Ltd", .emails = {"office@engines.example"}}});
  backup.store("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb", scratch / "AddressBook.sqlitedb");
}

}  // namespace

std::filesystem::path writeGoldenBackup(const std::filesystem::path& device, const std::filesystem::path& scratch) {
  BackupBuilder backup(device);
  storeGoldenFiles(backup, scratch);
  return device;
}

std::filesystem::path writeGoldenEncryptedBackup(const std::filesystem::path& device,
                                                 const std::filesystem::path& scratch, BackupEncryption encryption) {
  EncryptedBackupBuilder backup(device, std::move(encryption));
  storeGoldenFiles(backup, scratch);
  // Comes after the last store; the unencrypted builder is used without such a step.
  backup.finish();
  return device;
}

// Binary mode keeps CRLF and other bytes as they are. A missing file and an empty one give the
// same result, with no exception.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The temporary stream is closed at the end of the statement, so the bytes can be read back as
// soon as this returns.
void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A malformed or blank line, or one without "id", throws instead of being skipped. The final line
// feed adds no extra entry.
std::vector<std::string> recordIDs(const std::filesystem::path& path) {
  std::vector<std::string> ids;
  std::istringstream lines(readFile(path));
  for (std::string line; std::getline(lines, line);) ids.push_back(nlohmann::json::parse(line).at("id"));
  return ids;
}

}  // namespace vantori::testing
