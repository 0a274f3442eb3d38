// An iPhone backup as the Messages source: the export equals the export of the same history kept
// as a plain chat.db, and the backup is only ever read.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "contacts/contact_names.h"
#include "db/messages_db.h"
#include "db/messages_source.h"
#include "export/exporter.h"
#include "sample/backup_builder.h"
#include "sample/temp_dir.h"
#include "tests/export/export_fixture.h"
#include "tests/support/fixture_home.h"
#include "sample/temp_dir.h"
#include "export/export_store.h"
#include "storage/paths.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;

// Every file of `folder` by name, with its bytes.
std::map<std::string, std::string> files(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    out[entry.path().filename().string()] = testing::readFile(entry.path());
  }
  return out;
}

// One export run of every chat of `source`, named as the program names them, into `folder`; an
// encrypted backup with `keys` when given.
SyncResult exportAll(const fs::path& source, const fs::path& folder, const backup::BackupKeys* keys = nullptr) {
  const MessagesSource resolved = MessagesSource::resolve(source, testing::processPlaces().cacheFolder(), keys);
  const ContactNames names = ContactNames::loadWithPhoneBook(resolved.addressBook(), testing::processPlaces().vcards);
  const auto chats = MessagesDB(resolved.database().string()).chats();
  return Exporter::sync(ExportStore(testing::supportFolder()), resolved.database(), chats, names, folder);
}

TEST(BackupExport, equalsThePlainDatabaseByteForByteWithNamesFromTheBackupAlone) {
  std::map<std::string, std::string> plain;
  {
    testing::FixtureHome home;
    testing::writeGoldenHistory(home.messagesDB(), home.contactsFolder());
    ASSERT_EQ(exportAll(home.messagesDB(), home.home() / "out"), (SyncResult{11, 2, {}}));
    plain = files(home.home() / "out");
  }
  ASSERT_EQ(plain.size(), 2u);

  testing::FixtureHome home;
  const fs::path backups = home.home() / "Backups";
  const fs::path device = testing::writeGoldenBackup(backups / "00008110-000A1B2C3D4E5F60", home.home() / "scratch");
  fs::remove_all(home.home() / "scratch");
  ASSERT_FALSE(fs::exists(home.contactsFolder()));
  const auto before = testing::folderDigest(backups);

  EXPECT_EQ(exportAll(backups, home.home() / "out"), (SyncResult{11, 2, {}}));
  EXPECT_EQ(files(home.home() / "out"), plain);
  // A second run copies nothing anew and finds nothing new.
  EXPECT_EQ(exportAll(device, home.home() / "out"), (SyncResult{0, 0, {}}));

  // Not a byte of the backup changed and nothing appeared in it (no -shm, no -wal, no journal).
  EXPECT_EQ(testing::folderDigest(backups), before);
}

TEST(BackupExport, theBackupsWalHoldsMessagesTheDatabaseAloneLacks) {
  testing::FixtureHome home;
  const fs::path device = testing::writeGoldenBackup(home.home() / "Backups" / "D", home.home() / "scratch");
  const std::string id = testing::BackupBuilder::fileID("HomeDomain", "Library/SMS/sms.db");
  const testing::TempDir alone;
  fs::copy_file(device / id.substr(0, 2) / id, alone.path() / "sms.db");
  std::int64_t count = 0;
  for (const auto& chat : MessagesDB((alone.path() / "sms.db").string()).chats()) count += chat.messageCount;
  EXPECT_EQ(count, 5);
}

// The same history in an encrypted backup and its unencrypted twin: once unlocked, the export is
// the twin's byte for byte (names from the backup's address book, the messages only in its -wal
// included), a later run needs no password, and the backup is only ever read.
TEST(BackupExport, anUnlockedEncryptedBackupExportsAsItsUnencryptedTwin) {
  constexpr const char* kPassword = "correct horse battery staple";
  constexpr const char* kUdid = "00008110-000A1B2C3D4E5F60";
  std::map<std::string, std::string> twin;
  {
    testing::FixtureHome home;
    testing::writeGoldenBackup(home.home() / "Backups" / kUdid, home.home() / "scratch");
    ASSERT_EQ(exportAll(home.home() / "Backups", home.home() / "out"), (SyncResult{11, 2, {}}));
    twin = files(home.home() / "out");
  }
  ASSERT_EQ(twin.size(), 2u);

  testing::FixtureHome home;
  const fs::path backups = home.home() / "Backups";
  testing::writeGoldenEncryptedBackup(backups / kUdid, home.home() / "scratch", {kPassword, 10, 40});
  fs::remove_all(home.home() / "scratch");
  ASSERT_FALSE(fs::exists(home.contactsFolder()));
  const auto before = testing::folderDigest(backups);

  try {
    exportAll(backups, home.home() / "out");
    ADD_FAILURE() << "exported without the password";
  } catch (const SourceError& error) {
    EXPECT_EQ(error.kind, SourceError::Kind::needsPassword);
  }
  const backup::BackupKeys keys = MessagesSource::unlock(backups, kPassword);
  EXPECT_EQ(exportAll(backups, home.home() / "out", &keys), (SyncResult{11, 2, {}}));
  EXPECT_EQ(files(home.home() / "out"), twin);
  // A later run, as vantori-export without a password: the decrypted copy serves, nothing is new.
  EXPECT_EQ(exportAll(backups / kUdid, home.home() / "out"), (SyncResult{0, 0, {}}));
  EXPECT_EQ(files(home.home() / "out"), twin);

  EXPECT_EQ(testing::folderDigest(backups), before);
}

}  // namespace
}  // namespace vantori
