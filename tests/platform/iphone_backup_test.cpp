/*
 * Checks that an iPhone backup folder is recognised, that stored files are found through its
 * index, and that the Messages database, its WAL and the address book are copied into a cache.
 * Apart from the file ID case, the tests build a Backup, a device folder filled through
 * BackupBuilder, then call the code under test and compare paths, bytes or refusal texts. Refusals
 * arrive as a thrown BackupError, which cause() turns into a string. A Backup has its own
 * temporary folder, so one test may alter or delete stored files without disturbing another.
 */
#include "platform/iphone_backup.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files.h"
#include "platform/plist.h"
#include "sample/backup_builder.h"
#include "sample/temp_dir.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;

// SHA-1 of the domain, a hyphen and the path, in hex. Written out as literals, these two check the
// builder's hashing against fixed values instead of against itself.
constexpr const char* kSmsID = "3d0d7e5fb2ce288813306e4d4636395e047a3d28";
constexpr const char* kAddressBookID = "31bb7ba8914766d4ba40d6dfb6113c8b614be442";

void writeText(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // bytes are on disk for whoever reads next. An existing file is replaced whole.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Runs the action and returns the refusal's text. Only BackupError is caught, so another exception
// type still fails the test, and an action that does not throw gives a marker that matches no
// expected message.
std::string cause(const std::function<void()>& action) {
  try {
    action();
  } catch (const BackupError& error) {
    return error.cause;
  }
  return "(no error)";
}

// A device folder whose sms.db, sms.db-wal and address book hold the given texts.
struct Backup {
  // Members are initialised in the order declared: dir must come before the two paths derived from
  // it, and device before builder, which takes it in the constructor.
  testing::TempDir dir;
  fs::path device = dir.path() / "Backups" / "00008110-000A1B2C3D4E5F60";
  fs::path cache = dir.path() / "cache" / "VantoriSync";

  explicit Backup(bool encrypted = false, bool messages = true) : builder(device, encrypted) {
    const fs::path scratch = dir.path() / "scratch";
    writeText(scratch / "sms.db", "messages");
    writeText(scratch / "sms.db-wal", "newest");
    writeText(scratch / "book", "names");
    // A row for the folder itself, so that a lookup can hit an index entry that has no stored
    // file.
    builder.folder("HomeDomain", "Library/SMS");
    if (messages) {
      builder.store("HomeDomain", "Library/SMS/sms.db", scratch / "sms.db");
      builder.store("HomeDomain", "Library/SMS/sms.db-wal", scratch / "sms.db-wal");
    }
    builder.store("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb", scratch / "book");
    // The same path in another domain is not the Messages database.
    builder.store("AppDomain-com.example", "Library/SMS/sms.db", scratch / "book");
  }

  testing::BackupBuilder builder;
};

TEST(PListReader, readsABooleanFromBinaryAndXmlAndNothingFromOtherBytes) {
  const Backup backup(true);
  const auto binary = files::readAll(backup.device / "Manifest.plist");
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->substr(0, 8), "bplist00");
  EXPECT_EQ(plist::topLevelBoolean(*binary, "IsEncrypted"), true);
  // The key is present but holds another type, so the result must be empty, just as for a key that
  // is absent.
  EXPECT_EQ(plist::topLevelBoolean(*binary, "Version"), std::nullopt);  // a string
  EXPECT_EQ(plist::topLevelBoolean(*binary, "Missing"), std::nullopt);
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>IsEncrypted</key><false/>"
      "</dict></plist>\n";
  // An optional holding false differs from an empty one, so this proves the value was read and not
  // merely missing.
  EXPECT_EQ(plist::topLevelBoolean(xml, "IsEncrypted"), false);
  // The explicit length 10 covers the 8-byte binary signature and two more bytes: input that
  // starts like a binary plist but has no usable body.
  for (const std::string& bytes : {std::string(), std::string("not a plist"), std::string("bplist00\x01\x02", 10),
                                  std::string("<plist><array><true/></array></plist>")}) {
    EXPECT_EQ(plist::topLevelBoolean(bytes, "IsEncrypted"), std::nullopt) << bytes;
  }
}

TEST(IPhoneBackup, fileIDsAreTheSha1OfDomainAndPath) {
  EXPECT_EQ(testing::BackupBuilder::fileID("HomeDomain", "Library/SMS/sms.db"), kSmsID);
  EXPECT_EQ(testing::BackupBuilder::fileID("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb"), kAddressBookID);
}

TEST(IPhoneBackup, deviceFolderIsTheFolderItselfOrItsOnlyDevice) {
  const Backup backup;
  EXPECT_EQ(backup::deviceFolder(backup.device), backup.device);
  EXPECT_EQ(backup::deviceFolder(backup.device.parent_path()), backup.device);
  EXPECT_TRUE(backup::looksLikeBackup(backup.device));
  EXPECT_TRUE(backup::looksLikeBackup(backup.device.parent_path()));
  // The device folder lies two levels below this one, and the search goes down only one.
  EXPECT_FALSE(backup::looksLikeBackup(backup.dir.path()));

  EXPECT_EQ(cause([&] { backup::deviceFolder(backup.dir.path()); }),
            "This folder is not an iPhone backup: it holds no Manifest.db.");
  // With a second device beside the first, the parent folder that resolved above becomes
  // ambiguous. The expected text fixes the order of the names: 00008110 comes before 0000AAAA, as
  // '8' sorts before 'A'.
  const testing::BackupBuilder second(backup.device.parent_path() / "0000AAAA-SECOND");
  EXPECT_EQ(cause([&] { backup::deviceFolder(backup.device.parent_path()); }),
            "This folder holds several iPhone backups (00008110-000A1B2C3D4E5F60, 0000AAAA-SECOND); choose one of "
            "them.");
}

TEST(IPhoneBackup, storedFilesComeFromTheIndexByDomainAndPath) {
  const Backup backup;
  // Stored files sit in a subfolder named after the first two digits of their ID, here 3d/3d0d7e5f
  // and so on.
  EXPECT_EQ(backup::storedFile(backup.device, "HomeDomain", "Library/SMS/sms.db"),
            backup.device / std::string(kSmsID).substr(0, 2) / kSmsID);
  EXPECT_EQ(backup::storedFile(backup.device, "HomeDomain", "Library/SMS"), std::nullopt);  // a folder row
  EXPECT_EQ(backup::storedFile(backup.device, "HomeDomain", "Library/SMS/other.db"), std::nullopt);
}

TEST(IPhoneBackup, anIndexNamingAPathOutsideTheBackupIsRefused) {
  const Backup backup;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((backup.device / "Manifest.db").c_str(), &db), SQLITE_OK);
    // The domain condition spares the AppDomain row with the same path. SQLite also returns OK
    // when no row matches, but then the lookup below would not throw and the test would still
    // fail.
    ASSERT_EQ(sqlite3_exec(db, "UPDATE Files SET fileID = '../../../../etc/passwd' WHERE relativePath = "
                               "'Library/SMS/sms.db' AND domain = 'HomeDomain'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  EXPECT_EQ(cause([&] { backup::storedFile(backup.device, "HomeDomain", "Library/SMS/sms.db"); }),
            "This iPhone backup is damaged: its index names no valid file for Library/SMS/sms.db.");
}

TEST(IPhoneBackup, copyHoldsTheMessagesDatabaseItsWalAndTheAddressBook) {
  const Backup backup;
  // Only Backups is digested, because the copy is written to the cache elsewhere in the same
  // temporary folder.
  const auto before = testing::folderDigest(backup.dir.path() / "Backups");

  const BackupCopy copy = backup::copy(backup.device.parent_path(), backup.cache);

  EXPECT_EQ(copy.messages.filename(), "sms.db");
  EXPECT_EQ(files::readAll(copy.messages), "messages");
  // SQLite looks for a WAL under the database's own name plus "-wal", so the copy must keep both
  // the suffix and the folder.
  EXPECT_EQ(files::readAll(copy.messages.string() + "-wal"), "newest");
  ASSERT_TRUE(copy.addressBook);
  EXPECT_EQ(files::readAll(*copy.addressBook), "names");
  // The layout is cache/backups/(one folder per copy)/sms.db, hence three steps up.
  EXPECT_EQ(copy.messages.parent_path().parent_path().parent_path(), backup.cache);
  for (const fs::path& folder : {backup.cache, backup.cache / "backups", copy.messages.parent_path()}) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The mask drops the file type bits; what remains must give access to the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
  // Not a byte of the backup changed, and nothing was added beside it.
  EXPECT_EQ(testing::folderDigest(backup.dir.path() / "Backups"), before);
}

TEST(IPhoneBackup, copyIsMadeAgainOnlyWhenTheBackupsFilesChange) {
  const Backup backup;
  const BackupCopy first = backup::copy(backup.device, backup.cache);
  struct stat firstInfo {};
  ASSERT_EQ(::stat(first.messages.c_str(), &firstInfo), 0);

  const BackupCopy again = backup::copy(backup.device, backup.cache);
  struct stat againInfo {};
  ASSERT_EQ(::stat(again.messages.c_str(), &againInfo), 0);
  EXPECT_EQ(again, first);
  EXPECT_EQ(againInfo.st_ino, firstInfo.st_ino);  // the same file, not a new copy

  // A new backup run rewrites the WAL: the next copy holds it, and the old copy is gone.
  const fs::path wal = *backup::storedFile(backup.device, "HomeDomain", "Library/SMS/sms.db-wal");
  // The text grows from 6 bytes to 11, so the file's size changes even where a timestamp is too
  // coarse to show the rewrite.
  writeText(wal, "newer still");
  const BackupCopy fresh = backup::copy(backup.device, backup.cache);
  EXPECT_NE(fresh.messages, first.messages);
  EXPECT_EQ(files::readAll(fresh.messages.string() + "-wal"), "newer still");
  EXPECT_FALSE(fs::exists(first.messages.parent_path()));
  int copies = 0;
  // Counts whatever is left under backups, so a leftover temporary folder would fail the test as
  // well as an old copy.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(backup.cache / "backups")) ++copies;
  EXPECT_EQ(copies, 1);
}

TEST(IPhoneBackup, refusalsNameTheirCauseAndWriteNothing) {
  struct Case {
    const char* label;
    bool encrypted;
    bool messages;
    const char* cause;
  };
  const Case cases[] = {
      {"encrypted", true, true,
       "This iPhone backup is encrypted. Make an unencrypted backup (idevicebackup2 encryption off) and choose it "
       "again."},
      {"no Messages database", false, false, "This iPhone backup holds no Messages database (Library/SMS/sms.db)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Backup backup(c.encrypted, c.messages);
    // Unlike the copy test, this digest takes in the whole temporary folder, including the place
    // where the cache would appear.
    const auto before = testing::folderDigest(backup.dir.path());
    EXPECT_EQ(cause([&] { backup::copy(backup.device.parent_path(), backup.cache); }), c.cause);
    EXPECT_EQ(testing::folderDigest(backup.dir.path()), before);
  }
}

TEST(IPhoneBackup, aStoredFileMissingFromTheFolderIsAnIncompleteBackup) {
  const Backup backup;
  // Deletes the stored file but leaves its index row, so the lookup still succeeds and the copy
  // has to notice the gap itself.
  fs::remove(*backup::storedFile(backup.device, "HomeDomain", "Library/SMS/sms.db"));
  EXPECT_EQ(cause([&] { backup::copy(backup.device, backup.cache); }),
            "This iPhone backup is incomplete: the stored file of Library/SMS/sms.db is missing.");
  // The refusal must come before the cache folder is created.
  EXPECT_FALSE(fs::exists(backup.cache));
}

TEST(IPhoneBackup, aBackupWithoutAnAddressBookStillGivesItsMessages) {
  const Backup backup;
  // The same gap as in the test above, but the address book is optional: the copy goes ahead and
  // leaves addressBook empty.
  fs::remove(*backup::storedFile(backup.device, "HomeDomain", "Library/AddressBook/AddressBook.sqlitedb"));
  const BackupCopy copy = backup::copy(backup.device, backup.cache);
  EXPECT_EQ(files::readAll(copy.messages), "messages");
  EXPECT_EQ(copy.addressBook, std::nullopt);
}

}  // namespace
}  // namespace vantori
