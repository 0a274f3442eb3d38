// The "source" preference: where the controller reads the Messages history at start-up, in its
// reloads and in the automatic export, and how the user's choice is stored.
#include "app/app_state.h"

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "db/messages_source.h"
#include "sample/backup_builder.h"
#include "tests/app/app_fixture.h"
#include "tests/support/file_opens.h"

namespace vantori::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Adds to the fixture a history kept in an iPhone backup, and a look at the preference as it is
// stored on disk.
class SourceTest : public AppFixture {
 protected:
  // An iPhone backup, as idevicebackup2 leaves it, holding Jane's chat (its last message only in
  // the WAL) and an address book that knows her; returns the folder holding the device folder.
  fs::path writeJaneBackup(bool encrypted = false) {
    // The databases are built here as ordinary files and then stored into the backup. The
    // controller is only ever pointed at the backup.
    const fs::path scratch = home_.home() / "scratch";
    const fs::path backups = home_.home() / "iPhone";
    BackupBuilder backup(backups / "00008110-000A1B2C3D4E5F60", encrypted);
    {
      // Must outlive both store() calls below: when the last connection closes, SQLite checkpoints
      // the WAL and removes it, and the second message would move into sms.db.
      auto db = std::make_unique<MessagesDbBuilder>(scratch / "sms.db");
      db->exec("PRAGMA journal_mode=WAL");
      // Without automatic checkpoints, only the explicit one below moves rows into sms.db while
      // the database is open.
      db->exec("PRAGMA wal_autocheckpoint=0");
      const auto jane = db->addHandle("+15550104477");
      const auto chat = db->addChat({.guid = "iMessage;-;+15550104477", .identifier = "+15550104477", .style = 45});
      db->join(chat, jane);
      addMessage(*db, chat, jane, "Hello 0");
      // Moves the first message into sms.db and empties the WAL, so the next message is in the WAL
      // alone. A reader that skips the WAL finds 1 message, not 2.
      db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
      addMessage(*db, chat, jane, "Only in the WAL");
      // Copied while the writer is still open: the last row lives only in sms.db-wal.
      backup.store("HomeDomain", "Library/SMS/sms.db", scratch / "sms.db");
      backup.store("HomeDomain", "Library/SMS/sms.db-wal", scratch / "sms.db-wal");
    }
    // The number is written with spaces here and without them in the handle, so the name is found
    // only if both are brought to one form.
    writeAddressBook(scratch / "AddressBook.sqlitedb", {{.first = "Jane", .last = "Doe", .phones = {"+1 555 010 4477"}}});
    backup.store("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb", scratch / "AddressBook.sqlitedb");
    return backups;
  }

  std::string preferencesText() const {
    std::ifstream in(preferencesFile(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  std::string storedSource() const {
    // Parsing without exceptions turns missing or broken text into a discarded value. That is no
    // object, so it ends in "(none)" like an absent key.
    const auto json = nlohmann::json::parse(preferencesText(), nullptr, false);
    if (!json.is_object() || !json.contains("source") || !json["source"].is_string()) return "(none)";
    return json["source"].get<std::string>();
  }
};

TEST_F(SourceTest, theStoredSourceDrivesStartUpFromABackup) {
  const fs::path backup = writeJaneBackup();
  writePreferences(R"({"source":")" + backup.string() + R"("})");
  // Taken before the controller exists and compared at the end: loading must leave the backup byte
  // for byte as it was found.
  const auto before = folderDigest(backup);
  AppState state(home_.places(), seams());
  EXPECT_EQ(state.source(), backup);
  // The status leaves this text whether the load succeeds or fails, so the checks that follow have
  // to tell which it was.
  waitUntil([&] { return state.status() != "Loading chats…"; });
  EXPECT_FALSE(state.needsAccess());
  EXPECT_EQ(state.status(), "1 chat · 0 selected");
  ASSERT_EQ(state.chats().size(), 1u);
  EXPECT_EQ(state.chats()[0].messageCount, 2);  // the WAL's row too
  // Named from the backup's address book: this home has no vCard folder.
  EXPECT_EQ(state.titles().at(state.chats()[0].id), "Jane Doe");
  EXPECT_EQ(folderDigest(backup), before);
  // With no database in the default place, the chat can only have come from the backup.
  EXPECT_FALSE(fs::exists(home_.messagesDB()));
}

TEST_F(SourceTest, withoutAStoredSourceTheDefaultDatabaseIsReadAndNothingIsWritten) {
  writeJaneChat();
  AppState state(home_.places(), seams());
  EXPECT_EQ(state.source(), home_.messagesDB());
  waitUntil([&] { return state.status() != "Loading chats…"; });
  EXPECT_EQ(state.chats().size(), 1u);
  // Falling back to the default place must not store it as if the user had chosen it, and reading
  // it there leaves no cache folder.
  EXPECT_FALSE(fs::exists(preferencesFile()));
  EXPECT_FALSE(fs::exists(home_.home() / ".cache"));
}

TEST_F(SourceTest, aFailedReloadKeepsTheCauseAndPathForTheCard) {
  const fs::path backup = writeJaneBackup(true);
  writePreferences(R"({"source":")" + backup.string() + R"("})");
  AppState state(home_.places(), seams());
  waitUntil([&] { return state.status() != "Loading chats…"; });
  EXPECT_TRUE(state.needsAccess());
  EXPECT_EQ(state.status(), "Can't read the Messages history");
  ASSERT_TRUE(state.accessProblem());
  // The path is the device folder, one level below the stored source, so the card names the backup
  // that was refused.
  EXPECT_EQ(state.accessProblem()->path, backup / "00008110-000A1B2C3D4E5F60");
  EXPECT_EQ(state.accessProblem()->cause,
            "This iPhone backup is encrypted. Make an unencrypted backup (idevicebackup2 encryption off) and choose it "
            "again.");
  // The refusal comes before any copy is made in the cache.
  EXPECT_FALSE(fs::exists(home_.home() / ".cache"));
}

TEST_F(SourceTest, theAutomaticExportReadsTheStoredSource) {
  // Shortened before the controller is built, so that the automatic export comes round within the
  // wait.
  interval_ = 100ms;
  const fs::path backup = writeJaneBackup();
  writePreferences(R"({"source":")" + backup.string() + R"(","folder":")" + exportFolder().string() +
                   R"(","selected":["iMessage;-;+15550104477"],"autoSync":true})");
  AppState state(home_.places(), seams());
  ChangeLog log(state);
  waitUntil([&] { return !log.checks.empty(); });
  const fs::path file = exportFolder() / "Jane Doe (1) Vantori Wrapped.jsonl.txt";
  ASSERT_TRUE(fs::exists(file)) << state.status();
  std::ifstream in(file);
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  // One line for each message, so the one held only in the WAL was exported too.
  EXPECT_EQ(lines, 2);
}

TEST_F(SourceTest, choosingASourceStoresItAndReloadsFromIt) {
  AppState state(home_.places(), seams());
  waitUntil([&] { return state.needsAccess(); });
  EXPECT_EQ(state.accessProblem()->path, home_.messagesDB());
  EXPECT_EQ(state.accessProblem()->cause, "No such file or folder.");

  // Cancelled: nothing stored, nothing read.
  QCoro::waitFor(state.chooseSource());
  ASSERT_EQ(sourceChooser_->asked.size(), 1u);
  EXPECT_EQ(sourceChooser_->asked[0], home_.messagesDB().parent_path());
  EXPECT_FALSE(fs::exists(preferencesFile()));
  EXPECT_TRUE(state.needsAccess());

  const fs::path backup = writeJaneBackup();
  sourceChooser_->answer = backup;
  QCoro::waitFor(state.chooseSource());
  // The awaited task covers both the storing and the reload, so everything below can be checked
  // without another wait.
  EXPECT_EQ(state.source(), backup);
  EXPECT_EQ(storedSource(), backup.string());
  EXPECT_FALSE(state.needsAccess());
  EXPECT_EQ(state.accessProblem(), std::nullopt);
  ASSERT_EQ(state.chats().size(), 1u);
  EXPECT_EQ(state.titles().at(state.chats()[0].id), "Jane Doe");

  // The next controller starts from the stored choice.
  AppState next(home_.places(), seams());
  // The stored choice is known from construction on, before anything has loaded.
  EXPECT_EQ(next.source(), backup);
}

TEST_F(SourceTest, oneSyncNowFromABackupResolvesItOnce) {
  const fs::path backups = writeJaneBackup();
  const fs::path device = backups / "00008110-000A1B2C3D4E5F60";
  // With autoSync off, no automatic export is meant to open the backup while opens are being
  // counted.
  writePreferences(R"({"source":")" + backups.string() + R"(","folder":")" + exportFolder().string() +
                   R"(","selected":["iMessage;-;+15550104477"],"autoSync":false})");
  AppState state(home_.places(), seams());
  // Lets the start-up load finish first, so that its opens are not counted with those of the run.
  waitUntil([&] { return state.status() == "1 chat · 1 selected"; });
  // What one resolution of the backup opens, its private copy made already (as for the run).
  FileOpens opens(device);
  (void)MessagesSource::resolve(backups, home_.places().cacheFolder());
  const int plist = opens.of("Manifest.plist");
  const int index = opens.of("Manifest.db");
  // With a count of zero, the comparisons at the end would prove nothing.
  ASSERT_GT(plist, 0);
  ASSERT_GT(index, 0);
  opens.clear();

  // The run: its check, names, export, the signature after it and the chat list read afterwards.
  QCoro::waitFor(state.syncNow());
  EXPECT_EQ(state.status(), "Added 2 messages in 1 chat · 15:04");
  EXPECT_EQ(state.chats().size(), 1u);
  // Equal counts mean that all steps of the run shared one resolution; a second one would add its
  // own opens on top.
  EXPECT_EQ(opens.of("Manifest.plist"), plist);
  EXPECT_EQ(opens.of("Manifest.db"), index);
}

}  // namespace
}  // namespace vantori::testing

namespace vantori::testing {
namespace {

TEST_F(SourceTest, theChooserOpensInTheSourcesFolderOrTheHome) {
  const fs::path copies = home_.home() / "copies";
  fs::create_directories(copies);
  const fs::path backup = writeJaneBackup();
  struct Case {
    const char* name;
    fs::path source;
    fs::path start;
  };
  // A folder is its own starting point, a file gives its parent, and a parent that does not exist
  // gives the home. No file is created at copies/chat.db, so the parent folder is what decides.
  const Case cases[] = {
      {"a database file", copies / "chat.db", copies},
      {"a backup folder", backup, backup},
      {"a file in a folder that is gone", home_.home() / "gone" / "chat.db", home_.home()},
      {"the default place, not made yet", home_.home() / "Library" / "Messages" / "chat.db", home_.home()},
  };
  AppState state(AppState::preview, home_.places(), seams());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.setSource(c.source);
    // No answer is set, so every dialog counts as cancelled, and the source changes only through
    // setSource.
    QCoro::waitFor(state.chooseSource());
    ASSERT_FALSE(sourceChooser_->asked.empty());
    // `asked` grows over the cases, so the latest request is the last element.
    EXPECT_EQ(sourceChooser_->asked.back(), c.start);
  }
}

}  // namespace
}  // namespace vantori::testing
