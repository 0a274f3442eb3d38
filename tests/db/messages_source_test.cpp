#include "db/messages_source.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include <filesystem>
#include <fstream>
#include <string>

#include "db/messages_db.h"
#include "sample/backup_builder.h"
#include "sample/messages_db_builder.h"
#include "sample/temp_dir.h"
#include "tests/support/forked_child.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;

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
      const fs::path scratch = dir.path() / ("scratch-" + name) / "sms.db";
      history(scratch);
      builder.store("HomeDomain", "Library/SMS/sms.db", scratch);
    }
    return device;
  }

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
  EXPECT_FALSE(fs::exists(f.cache));
  // The Mac's Messages folder copied whole names its chat.db.
  EXPECT_EQ(MessagesSource::resolve(f.dir.path(), f.cache).database(), file);
}

TEST(MessagesSource, aBackupIsOpenedFromItsPrivateCopy) {
  const Folder f;
  const fs::path device = f.backup("DEVICE-1");
  const auto before = testing::folderDigest(device.parent_path());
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
  fs::create_symlink("/dev/null", device);
  const fs::path macFolder = f.dir.path() / "Messages";
  fs::create_directories(macFolder);
  ASSERT_EQ(::mkfifo((macFolder / "chat.db").c_str(), 0600), 0);
  // A FIFO read from would block until a writer came: the child gives up after a while.
  const std::string causes = testing::inChild([&] {
    ::alarm(20);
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
  fs::rename(f.dir.path() / "Backups" / "CLOSED-DEVICE", closed);
  ::chmod(closed.c_str(), 0);
  const auto causes = testing::inPermissionBoundChild([&] {
    return f.cause(file) + "|" + f.cause(device) + "|" + f.cause(closed);
  });
  if (!causes) GTEST_SKIP() << "cannot shed the permission overrides here";
  EXPECT_EQ(*causes,
            "Permission denied.|Can't read the backup's file of Library/SMS/sms.db: permission denied.|"
            "Can't read this folder: permission denied.");
  ::chmod(closed.c_str(), 0700);
}

}  // namespace
}  // namespace vantori
