/*
 * Builds small Messages databases and iPhone backup folders in a temporary directory, hands them
 * to MessagesSource and checks either the database it settles on or the SourceError it throws.
 * Folder supplies the inputs, the cache path and cause(), which turns a refusal into a string that
 * a table of cases can compare. Encrypted backups take a longer path: unlock() yields keys,
 * resolve() uses them to leave a decrypted copy in the cache, and later calls without keys read
 * that copy. Folder digests taken before and after show that resolving leaves the source as it
 * was.
 */
#include "db/messages_source.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "backup/backup_keybag.h"
#include "db/messages_db.h"
#include "sample/backup_builder.h"
#include "sample/encrypted_backup_builder.h"
#include "sample/messages_db_builder.h"
#include "sample/temp_dir.h"
#include "tests/support/forked_child.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;

// Each test makes its own Folder, so cached copies don't carry over to the next test. dir is
// declared before cache because the initializer of cache reads it. The cache folder is only named
// here, not created, so a test can check whether resolving made it.
struct Folder {
  testing::TempDir dir;
  fs::path cache = dir.path() / "cache" / "VantoriSync";

  // A Messages database with one chat of one message at `file`.
  static void history(const fs::path& file) {
    testing::MessagesDbBuilder db(file);
    const auto chat = db.addChat({.guid = "iMessage;-;+15550100101", .identifier = "+15550100101", .style = 45});
    db.addMessage(chat, {.date = 100, .text = "hi"});
  }

  // A device folder holding the history as its sms.db.
  fs::path backup(const std::string& name, bool encrypted = false, bool messages = true) const {
    const fs::path device = dir.path() / "Backups" / name;
    testing::BackupBuilder builder(device, encrypted);
    if (messages) {
      // The scratch database stays outside Backups, so a test that resolves that parent folder
      // finds just device folders in it. The name in the path keeps two backups of one test apart.
      const fs::path scratch = dir.path() / ("scratch-" + name) / "sms.db";
      history(scratch);
      builder.store("HomeDomain", "Library/SMS/sms.db", scratch);
    }
    return device;
  }

  // An encrypted device folder (small counts) holding the history as its sms.db; `damage` runs on
  // it once it is written, given the stored sms.db.
  fs::path encryptedBackup(const std::string& name, const std::function<void(const fs::path&)>& damage = {},
                           testing::EncryptedFileOptions smsOptions = {}) const {
    const fs::path device = dir.path() / "Encrypted" / name;
    const fs::path scratch = dir.path() / ("scratch-" + name) / "sms.db";
    history(scratch);
    testing::EncryptedBackupBuilder builder(device, {kBackupPassword, 10, 40});
    const fs::path stored = builder.store("HomeDomain", "Library/SMS/sms.db", scratch, smsOptions).path;
    // finish() comes before damage, since the callbacks used below remove or overwrite the
    // Manifest.db of a complete backup as well as cut the stored file.
    builder.finish();
    if (damage) damage(stored);
    return device;
  }

  static constexpr const char* kBackupPassword = "open sesame";

  // Gives the cause of a refusal, or "(resolved)" when nothing is thrown, so a table can hold
  // success and failure as plain strings. No keys are passed, so an encrypted backup without a
  // cached copy is refused here.
  std::string cause(const fs::path& path) const {
    try {
      MessagesSource::resolve(path, cache);
    } catch (const SourceError& error) {
      EXPECT_EQ(error.message, error.path.string() + ": " + error.cause);
      return error.cause;
    }
    return "(resolved)";
  }
};

TEST(MessagesSource, defaultPathAndCacheFolderAreUnderTheirHomes) {
  EXPECT_EQ(MessagesSource::defaultPath("/home/ada"), "/home/ada/Library/Messages/chat.db");
  EXPECT_EQ(MessagesSource::cacheFolder("/home/ada/.cache"), "/home/ada/.cache/VantoriSync");
}

TEST(MessagesSource, aDatabaseFileIsOpenedWhereItIs) {
  const Folder f;
  const fs::path file = f.dir.path() / "chat.db";
  Folder::history(file);
  const MessagesSource source = MessagesSource::resolve(file, f.cache);
  EXPECT_EQ(source.database(), file);
  EXPECT_FALSE(source.isBackup());
  EXPECT_EQ(source.addressBook(), std::nullopt);
  // A database that stands on its own needs no copy, so resolving it must not even create the
  // cache folder.
  EXPECT_FALSE(fs::exists(f.cache));
  // The Mac's Messages folder copied whole names its chat.db.
  EXPECT_EQ(MessagesSource::resolve(f.dir.path(), f.cache).database(), file);
}

TEST(MessagesSource, aBackupIsOpenedFromItsPrivateCopy) {
  const Folder f;
  const fs::path device = f.backup("DEVICE-1");
  const auto before = testing::folderDigest(device.parent_path());
  // The device folder and a parent with just that one device must lead to the same history. path()
  // keeps what the caller gave, while database() points into the cache; the second round runs with
  // the copy of the first already there.
  for (const fs::path& given : {device, device.parent_path()}) {
    SCOPED_TRACE(given);
    const MessagesSource source = MessagesSource::resolve(given, f.cache);
    EXPECT_TRUE(source.isBackup());
    EXPECT_EQ(source.path(), given);
    EXPECT_EQ(source.database().filename(), "sms.db");
    EXPECT_TRUE(source.database().string().starts_with(f.cache.string()));
    const auto chats = MessagesDB(source.database().string()).chats();
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].guid, "iMessage;-;+15550100101");
  }
  EXPECT_EQ(testing::folderDigest(device.parent_path()), before);
}

TEST(MessagesSource, everyRefusalNamesItsCause) {
  const Folder f;
  const fs::path garbage = f.dir.path() / "notes.txt";
  std::ofstream(garbage) << "these are not the messages you are looking for";
  const fs::path noMessages = f.backup("NO-SMS", false, false);
  // NO-SMS and LOCKED both land in Backups, which makes that folder the case with several backups.
  // The message lists them by name, LOCKED first, although NO-SMS was created first.
  const fs::path encrypted = f.backup("LOCKED", true);
  const fs::path empty = f.dir.path() / "empty";
  fs::create_directories(empty);
  struct Case {
    fs::path path;
    std::string cause;
  };
  const Case cases[] = {
      {f.dir.path() / "missing.db", "No such file or folder."},
      {garbage, "This is not a Messages database."},
      {empty, "This folder is not an iPhone backup: it holds no Manifest.db."},
      {noMessages, "This iPhone backup holds no Messages database (Library/SMS/sms.db)."},
      {encrypted,
       "This iPhone backup is encrypted. Make an unencrypted backup (idevicebackup2 encryption off) and choose it "
       "again."},
      {f.dir.path() / "Backups", "This folder holds several iPhone backups (LOCKED, NO-SMS); choose one of them."},
  };
  // Taken after the last input is written. f.cache lies inside this directory, so a cache folder
  // left by a refusal would change the digest too.
  const auto before = testing::folderDigest(f.dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(f.cause(c.path), c.cause);
  }
  // Nothing was written anywhere: no cache folder, nothing beside any of them.
  EXPECT_EQ(testing::folderDigest(f.dir.path()), before);
}

TEST(MessagesSource, aDatabaseWithoutATableTheHistoryNeedsNamesIt) {
  struct Case {
    const char* what;
    std::vector<const char*> dropped;
    std::string cause;
  };
  // The cause names just the missing tables that the history needs, in an order of its own. In the
  // stripped sms.db case five tables are dropped, but attachment and message_attachment_join go
  // unmentioned, and chat comes first although it was dropped third. Dropping nothing is the
  // control case.
  const Case cases[] = {
      {"whole", {}, "(resolved)"},
      {"no membership", {"chat_handle_join"}, "This Messages database has no chat_handle_join table."},
      {"no handles",
       {"chat_handle_join", "handle"},
       "This Messages database has no chat_handle_join and handle tables."},
      {"an iPhone backup's stripped sms.db",
       {"chat_handle_join", "chat_message_join", "chat", "attachment", "message_attachment_join"},
       "This Messages database has no chat, chat_handle_join and chat_message_join tables."},
      // Without messages it is no Messages database at all.
      {"no messages", {"chat_message_join", "message_attachment_join", "message"}, "This is not a Messages database."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Folder f;
    const fs::path file = f.dir.path() / "chat.db";
    Folder::history(file);
    {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
      for (const char* table : c.dropped) {
        EXPECT_EQ(sqlite3_exec(db, (std::string("DROP TABLE ") + table).c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      }
      sqlite3_close(db);
    }
    EXPECT_EQ(f.cause(file), c.cause);
    // The backup of an iPhone gives the same cause, naming the backup.
    const fs::path device = f.dir.path() / "Backups" / "DEVICE";
    testing::BackupBuilder builder(device);
    builder.store("HomeDomain", "Library/SMS/sms.db", file);
    EXPECT_EQ(f.cause(device), c.cause);
  }
}

TEST(MessagesSource, aDatabaseStillLockedAfterTheWaitSaysSo) {
  const Folder f;
  const fs::path file = f.dir.path() / "chat.db";
  Folder::history(file);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // The exclusive transaction keeps the other connection from reading until the rollback below.
  // Nothing releases it during resolve(), so the wait has to run out.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  try {
    MessagesSource::resolve(file, f.cache, std::chrono::milliseconds(30));
    ADD_FAILURE() << "resolved a locked database";
  } catch (const SourceError& error) {
    EXPECT_EQ(error.path, file);
    EXPECT_EQ(error.cause, "The database stayed locked by another program.");
  }
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(MessagesSource::resolve(file, f.cache, std::chrono::milliseconds(30)).database(), file);
}

TEST(MessagesSource, specialFilesAreRefusedWithoutWaitingForThem) {
  const Folder f;
  const fs::path fifo = f.dir.path() / "pipe.db";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path device = f.dir.path() / "null.db";
  // The link is followed to its target, a character device, so a check of the link itself would
  // not be enough.
  fs::create_symlink("/dev/null", device);
  const fs::path macFolder = f.dir.path() / "Messages";
  fs::create_directories(macFolder);
  ASSERT_EQ(::mkfifo((macFolder / "chat.db").c_str(), 0600), 0);
  // A FIFO read from would block until a writer came: the child gives up after a while.
  const std::string causes = testing::inChild([&] {
    ::alarm(20);
    // The child hands back a single string, so the three causes are joined with bars. If a call
    // blocks, SIGALRM ends the child and not the test run.
    return f.cause(fifo) + "|" + f.cause(device) + "|" + f.cause(macFolder);
  });
  EXPECT_EQ(causes, "Not a regular file.|Not a regular file.|Not a regular file.");
}

TEST(MessagesSource, unreadableFilesAndFoldersArePermissionDenied) {
  const Folder f;
  const fs::path file = f.dir.path() / "chat.db";
  Folder::history(file);
  ::chmod(file.c_str(), 0);
  const fs::path device = f.backup("DEVICE");
  const fs::path sms = device / "3d" / "3d0d7e5fb2ce288813306e4d4636395e047a3d28";
  ::chmod(sms.c_str(), 0);
  const fs::path closed = f.dir.path() / "closed";
  f.backup("CLOSED-DEVICE");
  // Moved before its mode is set to 0, since giving a directory a new parent can need write
  // permission on the directory itself.
  fs::rename(f.dir.path() / "Backups" / "CLOSED-DEVICE", closed);
  ::chmod(closed.c_str(), 0);
  // A process with root's overrides can read files of mode 0, so the causes are collected in a
  // child that has given them up. It returns nothing where that is impossible, and the test is
  // skipped.
  const auto causes = testing::inPermissionBoundChild([&] {
    return f.cause(file) + "|" + f.cause(device) + "|" + f.cause(closed);
  });
  if (!causes) GTEST_SKIP() << "cannot shed the permission overrides here";
  EXPECT_EQ(*causes,
            "Permission denied.|Can't read the backup's file of Library/SMS/sms.db: permission denied.|"
            "Can't read this folder: permission denied.");
  ::chmod(closed.c_str(), 0700);
}

TEST(MessagesSource, anEncryptedBackupIsReadFromItsDecryptedCopyOnceUnlocked) {
  const Folder f;
  const fs::path device = f.encryptedBackup("LOCKED");
  const auto before = testing::folderDigest(device);
  // No decrypted copy exists yet, so there is nothing to fall back on and the password is
  // required.
  EXPECT_EQ(MessagesSource::passwordNeed(device, f.cache), backup::PasswordNeed::required);

  const backup::BackupKeys keys = MessagesSource::unlock(device.parent_path(), Folder::kBackupPassword);
  EXPECT_EQ(MessagesSource::passwordNeed(device, f.cache, &keys), backup::PasswordNeed::none);
  const MessagesSource unlocked = MessagesSource::resolve(device, f.cache, &keys);
  EXPECT_TRUE(unlocked.isBackup());
  EXPECT_TRUE(unlocked.isEncrypted());
  EXPECT_FALSE(unlocked.newerBackupNeedsPassword());
  EXPECT_TRUE(unlocked.database().string().starts_with(f.cache.string()));
  const auto chats = MessagesDB(unlocked.database().string()).chats();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].guid, "iMessage;-;+15550100101");

  // A later run without the password reads the same copy.
  EXPECT_EQ(MessagesSource::passwordNeed(device, f.cache), backup::PasswordNeed::none);
  // No keys, and the parent folder in place of the device: the copy must still be found, so it
  // can't be tied to the path the caller gave.
  const MessagesSource later = MessagesSource::resolve(device.parent_path(), f.cache);
  EXPECT_EQ(later.database(), unlocked.database());
  EXPECT_TRUE(later.isEncrypted());

  // Once the backup changes, the old copy serves and says that the new one wants the password.
  const fs::path index = device / "Manifest.db";
  // Moving the index five seconds ahead is enough for the backup to count as newer than the copy.
  // Its content stays the same, which is why keyBagChanged() is false below.
  fs::last_write_time(index, fs::last_write_time(index) + std::chrono::seconds(5));
  EXPECT_EQ(MessagesSource::passwordNeed(device, f.cache), backup::PasswordNeed::newerBackup);
  const MessagesSource stale = MessagesSource::resolve(device, f.cache);
  EXPECT_EQ(stale.database(), unlocked.database());
  EXPECT_TRUE(stale.newerBackupNeedsPassword());
  EXPECT_FALSE(stale.keyBagChanged());
  // With the keys the call is no longer bound to the old copy, so it has no newer backup to
  // report.
  EXPECT_FALSE(MessagesSource::resolve(device, f.cache, &keys).newerBackupNeedsPassword());

  // Only the file times were changed here; no byte of the backup.
  fs::last_write_time(index, fs::last_write_time(index) - std::chrono::seconds(5));
  EXPECT_EQ(testing::folderDigest(device), before);
}

TEST(MessagesSource, encryptedBackupRefusalsCarryTheirKindAndPath) {
  using Kind = SourceError::Kind;
  const Folder f;
  const auto cut = [](const fs::path& stored) { fs::resize_file(stored, fs::file_size(stored) - 16); };
  // The stored file is device/xx/id, so two steps up lead to the device folder that holds
  // Manifest.db.
  const auto noIndex = [](const fs::path& stored) { fs::remove(stored.parent_path().parent_path() / "Manifest.db"); };
  const auto badIndex = [](const fs::path& stored) {
    const fs::path index = stored.parent_path().parent_path() / "Manifest.db";
    // Opening for both reading and writing keeps the file from being truncated: the first 32 bytes
    // are replaced and the length stays the same.
    std::fstream file(index, std::ios::in | std::ios::out | std::ios::binary);
    file.write(std::string(32, '\x5A').data(), 32);
  };
  struct Case {
    const char* label;
    fs::path device;
    Kind kind;
    std::string path;  // relative to the device folder; "" for the folder itself, "*" for the stored sms.db
    std::string causeStart;
  };
  // The backups are built while this list is initialised, the first three damaged after they were
  // finished. The last one is undamaged, but its sms.db is stored under class 12, for which the
  // key bag has no key.
  const std::vector<Case> cases = {
      {"no Manifest.db", f.encryptedBackup("NO-INDEX", noIndex), Kind::noManifestDatabase, "Manifest.db",
       "This encrypted iPhone backup is incomplete: it holds no Manifest.db."},
      {"Manifest.db damaged", f.encryptedBackup("BAD-INDEX", badIndex), Kind::manifestUndecryptable, "Manifest.db",
       "This iPhone backup is damaged: its index Manifest.db does not decrypt"},
      {"sms.db cut short", f.encryptedBackup("CUT", cut), Kind::sizeMismatch, "*",
       "This iPhone backup is damaged: the stored file of Library/SMS/sms.db does not decrypt to its recorded size"},
      {"sms.db under a class the key bag lacks", f.encryptedBackup("CLASS", {}, {12}), Kind::missingClassKey, "*",
       "This iPhone backup can't be decrypted: the key bag carries no key of protection class 12"},
  };
  const std::string smsID = testing::BackupBuilder::fileID("HomeDomain", "Library/SMS/sms.db");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // With an smsID of the form abcd..., the star stands for device/ab/abcd..., the place where
    // the builder stored sms.db.
    const fs::path expected = c.path == "*" ? c.device / smsID.substr(0, 2) / smsID : c.device / c.path;
    try {
      const backup::BackupKeys keys = MessagesSource::unlock(c.device, Folder::kBackupPassword);
      MessagesSource::resolve(c.device, f.cache, &keys);
      ADD_FAILURE() << "resolved";
    } catch (const SourceError& error) {
      EXPECT_EQ(error.kind, c.kind) << error.message;
      EXPECT_EQ(error.path, expected);
      EXPECT_TRUE(error.cause.starts_with(c.causeStart)) << error.cause;
      EXPECT_EQ(error.message, error.path.string() + ": " + error.cause);
    }
  }

  const fs::path locked = f.encryptedBackup("LOCKED");
  try {
    // The wrong password is the right one plus a character, so a match of the beginning alone must
    // not open the backup.
    MessagesSource::unlock(locked, "open sesame!");
    ADD_FAILURE() << "unlocked with the wrong password";
  } catch (const SourceError& error) {
    EXPECT_EQ(error.kind, Kind::wrongPassword);
    EXPECT_EQ(error.message, (locked / "Manifest.plist").string() + ": That password does not open this backup.");
  }
  try {
    MessagesSource::resolve(locked.parent_path() / "LOCKED", f.cache);
    ADD_FAILURE() << "resolved without keys";
  } catch (const SourceError& error) {
    EXPECT_EQ(error.kind, Kind::needsPassword);
    EXPECT_EQ(error.path, locked);
    EXPECT_EQ(error.cause,
              "This iPhone backup is encrypted. Make an unencrypted backup (idevicebackup2 encryption off) and choose "
              "it again.");
  }
  // The refusals that no password mends stay plain.
  EXPECT_EQ(f.cause(f.dir.path() / "missing.db"), "No such file or folder.");
  // cause() returns text alone, so the kind of the same refusal is read from a second call.
  try {
    MessagesSource::resolve(f.dir.path() / "missing.db", f.cache);
  } catch (const SourceError& error) {
    EXPECT_EQ(error.kind, Kind::other);
  }
  // Nothing that failed left a copy to be read later.
  for (const auto& entry : fs::directory_iterator(f.cache / "backups")) ADD_FAILURE() << entry.path();
}

TEST(MessagesSource, onlyAnEncryptedBackupNeedsAPassword) {
  const Folder f;
  const fs::path file = f.dir.path() / "chat.db";
  Folder::history(file);
  const fs::path plain = f.backup("PLAIN");
  // A missing path gives none as well instead of throwing, which leaves the refusal to resolve().
  // The last entry is the folder that holds chat.db.
  for (const fs::path& path : {file, plain, f.dir.path() / "missing", f.dir.path()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(MessagesSource::passwordNeed(path, f.cache), backup::PasswordNeed::none);
  }
  EXPECT_FALSE(MessagesSource::resolve(plain, f.cache).isEncrypted());
  EXPECT_FALSE(MessagesSource::resolve(file, f.cache).isEncrypted());
}

}  // namespace
}  // namespace vantori
