/*
 * Checks how MessagesDB opens a file, or refuses to, and that reading leaves the files as they
 * were. A path that is missing or is not a regular file gives kOpenMessage, while one that is
 * there but can't be read as a Messages database gives kPrivacyMessage; a lasting lock has its own
 * error type. openError() turns the outcome into a string, and file contents or folder digests are
 * taken before and after reading to show changes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "db/messages_db.h"
#include "sample/messages_db_builder.h"
#include "sample/temp_dir.h"
#include "sample/backup_builder.h"
#include "tests/support/fixture_home.h"
#include "tests/support/forked_child.h"

namespace vantori {
namespace {

using testing::MessagesDbBuilder;
using testing::TempDir;

constexpr const char* kOpenMessage = "Can't open the Messages database.";
constexpr const char* kPrivacyMessage = "Messages database is locked by macOS privacy settings.";

// Returns "(opened)" on success, so an unexpected success shows up as a mismatch. Exceptions other
// than DBError pass through and fail the test.
std::string openError(const std::filesystem::path& file) {
  try {
    MessagesDB reader(file.string());
  } catch (const DBError& error) {
    EXPECT_EQ(error.message, error.what());
    return error.message;
  }
  return "(opened)";
}

// Also returns an empty string if the file can't be opened, so it doesn't prove that the file
// exists.
std::string contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(MessagesDBOpen, missingFileGivesTheOpenMessageAndIsNotCreated) {
  TempDir dir;
  const auto file = dir.path() / "Library" / "Messages" / "chat.db";
  EXPECT_EQ(openError(file), kOpenMessage);
  EXPECT_FALSE(std::filesystem::exists(file));

  // With the folder in place, an open that may create files would succeed and leave a new chat.db
  // behind. The first attempt could not show this, as the parent folders were missing.
  std::filesystem::create_directories(file.parent_path());
  EXPECT_EQ(openError(file), kOpenMessage);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(MessagesDBOpen, readableFileWithoutMessageTableGivesThePrivacyMessage) {
  TempDir dir;
  const auto file = dir.path() / "chat.db";
  {
    MessagesDbBuilder db(file);
    db.exec("DROP TABLE message");
  }
  EXPECT_EQ(openError(file), kPrivacyMessage);
}

TEST(MessagesDBOpen, filesThatAreNotDatabasesGiveThePrivacyMessage) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // SQLite accepts an empty file as a database without tables, so that case fails for want of the
  // message table, while the other two are not in the database format at all.
  const Case cases[] = {
      {"empty file", ""},
      {"text file", "BEGIN:VCARD\nVERSION:3.0\nFN:Maya Chen\nEND:VCARD\n"},
      {"random bytes", std::string(4096, '\x5A')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.path() / "chat.db";
    std::ofstream(file, std::ios::binary) << c.bytes;
    EXPECT_EQ(openError(file), kPrivacyMessage);
    EXPECT_EQ(contents(file), c.bytes);
  }
}

TEST(MessagesDBOpen, databaseStillLockedAfterTheWaitNamesItsPath) {
  TempDir dir;
  const auto file = dir.path() / "chat.db";
  MessagesDbBuilder db(file);
  db.addMessage(db.addChat(), {.text = "hello"});
  // The builder's connection holds the lock in this same process; SQLite locks work between
  // connections, so no second program is needed.
  db.exec("BEGIN EXCLUSIVE");
  try {
    // A wait of 30 ms keeps the test short. The catch names DBBusyError, so a plain DBError would
    // fail the test.
    MessagesDB reader(file.string(), std::chrono::milliseconds(30));
    ADD_FAILURE() << "opened a locked database";
  } catch (const DBBusyError& error) {
    EXPECT_EQ(error.message, "The Messages database stayed locked by another program: " + file.string());
  }
  db.exec("COMMIT");
  // The same call succeeds once the lock is released, so the lock was the sole cause of the
  // failure.
  EXPECT_NO_THROW(MessagesDB reader(file.string(), std::chrono::milliseconds(30)));
}

TEST(MessagesDBOpen, emptyMessagesDatabaseOpens) {
  TempDir dir;
  const auto file = dir.path() / "chat.db";
  MessagesDbBuilder db(file);
  MessagesDB reader(file.string());
  EXPECT_TRUE(reader.chats().empty());
  // Chat 1 doesn't exist here; asking for its messages gives an empty list, not an error.
  EXPECT_TRUE(reader.messages(1, 0).empty());
}

TEST(MessagesDBOpen, readingNeverChangesTheDatabase) {
  TempDir dir;
  const auto file = dir.path() / "chat.db";
  {
    MessagesDbBuilder db(file);
    const auto chat = db.addChat({.identifier = "+15550100101", .style = 45});
    db.join(chat, db.addHandle("+15550100101"));
    const auto first = db.addMessage(chat, {.date = 100, .text = "hi"});
    db.addMessage(chat, {.date = 200, .text = "Loved “hi”", .associatedType = 2000,
                         .associatedGuid = "p:0/" + db.messageGuid(first)});
  }
  // Read after the builder has closed, so any later difference comes from the reader.
  const std::string before = contents(file);
  {
    MessagesDB reader(file.string());
    const auto chats = reader.chats();
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(reader.messages(chats[0].id, 0).size(), 2u);
  }
  EXPECT_EQ(contents(file), before);
  // SQLite can leave these companion files beside a database, which comparing chat.db alone would
  // miss.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    EXPECT_FALSE(std::filesystem::exists(file.string() + suffix)) << suffix;
  }
}

TEST(MessagesDBOpen, aWalDatabaseIsReadWithItsLogAndNothingBesideItChanges) {
  TempDir dir;
  const auto live = dir.path() / "live" / "chat.db";
  MessagesDbBuilder db(live);
  const auto chat = db.addChat({.identifier = "+15550100101", .style = 45});
  for (int i = 0; i < 5; ++i) db.addMessage(chat, {.date = 100 + i, .text = "in the file"});
  db.exec("PRAGMA journal_mode=WAL");
  // Turns off automatic checkpoints, so the next seven rows stay in the -wal file: 5 rows in
  // chat.db and 7 in the log make 12. The builder must stay open, because closing the last
  // connection would move the log into the database and delete it.
  db.exec("PRAGMA wal_autocheckpoint=0");
  for (int i = 0; i < 7; ++i) db.addMessage(chat, {.date = 200 + i, .text = "only in the log"});
  // Copies made while the writer is open, as of a Messages folder copied while Messages runs.
  struct Case {
    const char* what;
    std::vector<const char*> suffixes;  // the files copied beside chat.db
    std::size_t rows;
  };
  const Case cases[] = {
      {"with its -wal", {"-wal"}, 12},
      {"with its -wal and a -shm", {"-wal", "-shm"}, 12},
      // A WAL database whose -wal was left behind reads as the file alone.
      {"without its -wal", {}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto folder = dir.path() / c.what;
    std::filesystem::create_directories(folder);
    const auto file = folder / "chat.db";
    std::filesystem::copy_file(live, file);
    for (const char* suffix : c.suffixes) std::filesystem::copy_file(live.string() + suffix, file.string() + suffix);
    // Taken after the copies are in place and before the reader exists, so files the reader adds
    // or alters in the folder can show up.
    const auto before = testing::folderDigest(folder);
    {
      MessagesDB reader(file.string());
      const auto chats = reader.chats();
      ASSERT_EQ(chats.size(), 1u);
      // The cast avoids comparing a signed count with an unsigned size.
      EXPECT_EQ(chats[0].messageCount, static_cast<std::int64_t>(c.rows));
      EXPECT_EQ(reader.messages(chats[0].id, 0).size(), c.rows);
    }
    EXPECT_EQ(testing::folderDigest(folder), before);
  }
}

TEST(MessagesDBOpen, specialFilesInPlaceOfTheDatabaseOrBesideItAreNeverOpened) {
  TempDir dir;
  const auto fifo = dir.path() / "fifo" / "chat.db";
  std::filesystem::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto device = dir.path() / "device.db";
  // Reading /dev/zero never reaches an end, and the symlink hides the device behind an ordinary
  // name.
  std::filesystem::create_symlink("/dev/zero", device);
  const auto wal = dir.path() / "wal" / "chat.db";
  {
    // The scope closes the builder, and with that last connection SQLite removes its own -wal
    // file. Otherwise the name would be taken and mkfifo would fail. The database header still
    // says WAL, so SQLite would look for that log.
    MessagesDbBuilder db(wal);
    db.addMessage(db.addChat(), {.text = "hello"});
    db.exec("PRAGMA journal_mode=WAL");
  }
  ASSERT_EQ(::mkfifo((wal.string() + "-wal").c_str(), 0600), 0);
  const auto journal = dir.path() / "journal" / "chat.db";
  {
    MessagesDbBuilder db(journal);
    db.addMessage(db.addChat(), {.text = "hello"});
  }
  // Here the database itself is an ordinary file, and the FIFO has the name where SQLite looks for
  // a rollback journal.
  ASSERT_EQ(::mkfifo((journal.string() + "-journal").c_str(), 0600), 0);
  // A FIFO opened to be read blocks until a writer comes: the child gives up after a while.
  const std::string errors = testing::inChild([&] {
    ::alarm(20);
    std::string out;
    // If an open blocks, the alarm ends the child and this string never arrives. The order
    // matters: the first two paths are not regular files and give the open message, the last two
    // have a special file beside them and give the privacy message.
    for (const auto& file : {fifo, device, wal, journal}) out += openError(file) + "|";
    return out;
  });
  EXPECT_EQ(errors,
            std::string(kOpenMessage) + "|" + kOpenMessage + "|" + kPrivacyMessage + "|" + kPrivacyMessage + "|");
}


}  // namespace
}  // namespace vantori
