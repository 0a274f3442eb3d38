// A Messages database that is garbage, cut short, missing, unreadable or locked by another process:
// the reader throws the documented texts, an export run reports them and touches nothing, and
// nothing crashes.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "contacts/contact_names.h"
#include "db/messages_db.h"
#include "export/export_state.h"
#include "export/exporter.h"
#include "sample/messages_db_builder.h"
#include "tests/faults/fault_support.h"
#include "tests/support/fixture_home.h"
#include "sample/messages_db_builder.h"
#include "export/export_store.h"
#include "storage/paths.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kCantOpen = "Can't open the Messages database.";
constexpr const char* kLocked = "Messages database is locked by macOS privacy settings.";
// How long the readers of these tests wait for a lock: long enough for SQLite to retry, short enough
// that no test waits out the program's own timeout.
constexpr std::chrono::milliseconds kShortWait{50};

std::string stillLocked(const fs::path& database) {
  return "The Messages database stayed locked by another program: " + database.string();
}

// Two chats with enough messages to fill many pages, exported once. The reader's path is fixed
// for the process, so every case builds afresh at the same place.
struct Exported {
  explicit Exported(const testing::FixtureHome& home) : database(home.messagesDB()), folder(home.home() / "export") {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove_all(database.string() + suffix);
    fs::remove_all(folder);
    fs::remove(stateFile());
    {
      testing::MessagesDbBuilder builder(database);
      const auto club = builder.addChat({.displayName = "Book Club", .identifier = "chat-club", .style = 43});
      const auto ada = builder.addChat({.identifier = "ada@example.com", .style = 45});
      testing::MessagesDbBuilder::Bulk bulk(builder);
      for (int i = 0; i < 3000; ++i) {
        builder.addMessage(i % 3 == 0 ? ada : club,
                           {.date = 600'000'000 + i, .fromMe = i % 2 == 0, .text = "text " + std::string(100, 'a' + i % 26)});
      }
    }
    chats = MessagesDB(testing::messagesPath()).chats();
    const SyncResult first = Exporter::sync(ExportStore(testing::supportFolder()), testing::messagesPath(), chats, ContactNames{}, folder);
    EXPECT_EQ(first.errors, std::vector<std::string>{});
    snapshot = take();
  }

  // The state file and every export file, as bytes with their modification times.
  struct Snapshot {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::int64_t> times;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot take() const {
    Snapshot out;
    std::vector<fs::path> paths{stateFile()};
    for (const auto& entry : fs::directory_iterator(folder)) paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
      out.files.emplace_back(path.filename().string(), testing::readFile(path));
      struct stat info{};
      ::stat(path.c_str(), &info);
      out.times.push_back(static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec);
    }
    return out;
  }
  fs::path stateFile() const { return fs::path(std::getenv("XDG_DATA_HOME")) / "VantoriSync" / "state.json"; }

  SyncResult run() const { return Exporter::sync(ExportStore(testing::supportFolder()), testing::messagesPath(), chats, ContactNames{}, folder); }

  // The run with a reader that waits `wait` for locks, reported as the run reports a reader that
  // cannot open.
  SyncResult run(std::chrono::milliseconds wait) const {
    try {
      const MessagesDB db(testing::messagesPath(), wait);
      return Exporter::sync(ExportStore(testing::supportFolder()), db, chats, ContactNames{}, folder);
    } catch (const DBError& error) {
      return SyncResult{0, 0, {error.message}};
    }
  }

  fs::path database;
  fs::path folder;
  std::vector<ChatInfo> chats;
  Snapshot snapshot;
};

// The reader's error for the database, or nothing when it opens and reads.
std::optional<std::string> readerError() {
  try {
    MessagesDB db(testing::messagesPath(), kShortWait);
    for (const auto& chat : db.chats()) db.messages(chat.id, 0);
    return std::nullopt;
  } catch (const DBError& error) {
    return error.message;
  }
}

std::string randomBytes(std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string out(count, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xFF);
  return out;
}

TEST(BrokenDatabase, unopenableOrUnprobeableDatabaseGivesTheDocumentedTextAndTouchesNothing) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> breakIt;
    const char* text;
  };
  const Case cases[] = {
      {"random bytes", [](const fs::path& db) { testing::writeFile(db, randomBytes(fs::file_size(db), 7)); }, kLocked},
      {"empty file", [](const fs::path& db) { testing::writeFile(db, ""); }, kLocked},
      {"cut to half", [](const fs::path& db) { fs::resize_file(db, fs::file_size(db) / 2); }, kLocked},
      {"header only",
       [](const fs::path& db) { testing::writeFile(db, testing::readFile(db).substr(0, 100)); }, kLocked},
      {"missing", [](const fs::path& db) { fs::remove(db); }, kCantOpen},
      {"a folder in its place",
       [](const fs::path& db) {
         fs::remove(db);
         fs::create_directory(db);
       },
       kCantOpen},
  };
  testing::FixtureHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Exported exported(home);
    c.breakIt(exported.database);
    EXPECT_EQ(readerError(), c.text);
    EXPECT_EQ(exported.run(), (SyncResult{0, 0, {c.text}}));
    EXPECT_EQ(exported.take(), exported.snapshot);
    EXPECT_FALSE(fs::exists(exported.database.string() + "-journal"));
  }
}

// Overwrites the pages of every b-tree of `table` (the table and its indexes) with random bytes.
void scribbleOverTable(const fs::path& database, const std::string& table) {
  std::vector<std::int64_t> roots;
  std::int64_t pageSize = 0;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, ("SELECT rootpage FROM sqlite_master WHERE tbl_name = '" + table + "'").c_str(), -1, &stmt,
                       nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) roots.push_back(sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &stmt, nullptr);
    if (sqlite3_step(stmt) == SQLITE_ROW) pageSize = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  ASSERT_GT(pageSize, 0);
  ASSERT_FALSE(roots.empty());
  std::string bytes = testing::readFile(database);
  for (const std::int64_t root : roots) {
    const std::string garbage = randomBytes(static_cast<std::size_t>(pageSize), static_cast<std::uint32_t>(root));
    bytes.replace(static_cast<std::size_t>((root - 1) * pageSize), garbage.size(), garbage);
  }
  testing::writeFile(database, bytes);
}

TEST(BrokenDatabase, damagedTablesGiveSQLitesTextForEveryChatAndKeepFilesAndState) {
  testing::FixtureHome home;
  Exported exported(home);
  const ExportState stateBefore = ExportStore(testing::supportFolder()).loadState();
  // The probe reads the message table, which stays whole; the chats' joins do not.
  scribbleOverTable(exported.database, "chat_message_join");

  EXPECT_EQ(readerError(), "database disk image is malformed");
  EXPECT_EQ(exported.run(), (SyncResult{0, 0, {"Book Club: database disk image is malformed",
                                              "ada@example.com: database disk image is malformed"}}));
  EXPECT_EQ(ExportStore(testing::supportFolder()).loadState(), stateBefore);
  const auto after = exported.take();
  // The state file is rewritten (unchanged); the export files are not touched at all.
  ASSERT_EQ(after.files.size(), exported.snapshot.files.size());
  for (std::size_t i = 0; i < after.files.size(); ++i) {
    SCOPED_TRACE(after.files[i].first);
    EXPECT_EQ(after.files[i], exported.snapshot.files[i]);
    if (after.files[i].first != "state.json") {
      EXPECT_EQ(after.times[i], exported.snapshot.times[i]);
    }
  }
}

TEST(BrokenDatabase, pagesOverwrittenAnywhereGiveAResultNeverACrash) {
  testing::FixtureHome home;
  std::mt19937 random(99);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Exported exported(home);
    std::string bytes = testing::readFile(exported.database);
    // A few runs of garbage somewhere past the header.
    for (int run = 0; run < 4; ++run) {
      const std::size_t at = 100 + random() % (bytes.size() - 1200);
      const std::string garbage = randomBytes(1 + random() % 1000, static_cast<std::uint32_t>(random()));
      bytes.replace(at, garbage.size(), garbage);
    }
    testing::writeFile(exported.database, bytes);
    // Without the state every row is read again, damaged or not.
    fs::remove(exported.stateFile());

    // In a child, so that a crash is a failure of this case and not the end of the test.
    const std::string outcome = testing::inChild([&exported] {
      (void)readerError();
      return testing::joined(exported.run());
    });
    EXPECT_NE(outcome, "child ended abnormally");
    EXPECT_FALSE(outcome.starts_with("exception"));
    // Either the documented texts or per-chat texts naming the chat.
    const std::vector<std::string> errors = [&] {
      std::vector<std::string> out;
      std::size_t at = outcome.find('|');
      while (at != std::string::npos) {
        const std::size_t next = outcome.find('|', at + 1);
        out.push_back(outcome.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
        at = next;
      }
      return out;
    }();
    for (const auto& error : errors) {
      SCOPED_TRACE(error);
      EXPECT_TRUE(error == kLocked || error == kCantOpen || error.starts_with("Book Club: ") ||
                  error.starts_with("ada@example.com: "));
    }
    // Whatever a damaged database yields, the files stay whole.
    for (const auto& entry : fs::directory_iterator(exported.folder)) {
      const testing::LinesCheck check = testing::checkLines(entry.path(), /*records=*/false);
      EXPECT_TRUE(check.endsWithLineFeed);
      EXPECT_TRUE(check.badLines.empty());
    }
  }
}

TEST(BrokenDatabase, databaseLockedByAnotherProcess) {
  struct Case {
    const char* what;
    const char* lock;
    bool wal;
    std::optional<std::string> text;  // nothing: reads go on as usual
  };
  const Case cases[] = {
      {"exclusive lock", "exclusive", false, "stillLocked"},
      {"write transaction in progress", "write", false, std::nullopt},
      {"exclusive lock in WAL mode", "exclusive", true, std::nullopt},
  };
  testing::FixtureHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Exported exported(home);
    if (c.wal) {
      sqlite3* db = nullptr;
      sqlite3_open_v2(exported.database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
      ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    }
    testing::ChildProcess locker({VANTORI_FAULT_DB, "lock", exported.database.string(), c.lock});
    ASSERT_EQ(locker.readLine(30s), "locked");

    const std::optional<std::string> text = c.text ? std::optional(stillLocked(exported.database)) : std::nullopt;
    EXPECT_EQ(readerError(), text);
    const SyncResult result = exported.run(kShortWait);
    if (text) {
      EXPECT_EQ(result, (SyncResult{0, 0, {*text}}));
      EXPECT_EQ(exported.take(), exported.snapshot);
    } else {
      EXPECT_EQ(result, (SyncResult{0, 0, {}}));
    }
    locker.closeInput();
    EXPECT_EQ(locker.wait(), 0);
    EXPECT_EQ(readerError(), std::nullopt);
  }
}

TEST(BrokenDatabase, lockTakenAfterTheReaderOpenedNamesTheDatabase) {
  testing::FixtureHome home;
  Exported exported(home);
  MessagesDB db(testing::messagesPath(), kShortWait);
  testing::ChildProcess locker({VANTORI_FAULT_DB, "lock", exported.database.string(), "exclusive"});
  ASSERT_EQ(locker.readLine(30s), "locked");

  const auto threw = [](const std::function<void()>& body) -> std::string {
    try {
      body();
      return "no error";
    } catch (const DBError& error) {
      return error.message;
    }
  };
  // SQLite names the file as it resolved it.
  const std::string text = stillLocked(fs::canonical(exported.database));
  EXPECT_EQ(threw([&] { db.chats(); }), text);
  EXPECT_EQ(threw([&] { db.messages(exported.chats[0].id, 0); }), text);
  EXPECT_EQ(Exporter::sync(ExportStore(testing::supportFolder()), db, exported.chats, ContactNames{}, exported.folder),
            (SyncResult{0, 0, {"Book Club: " + text, "ada@example.com: " + text}}));
  locker.closeInput();
  EXPECT_EQ(locker.wait(), 0);
  EXPECT_EQ(db.chats().size(), 2u);
}

TEST(BrokenDatabase, aWriterThatHoldsTheDatabaseForASecondIsWaitedFor) {
  testing::FixtureHome home;
  Exported exported(home);
  // Without the state and the files, the run reads and writes every message again.
  fs::remove_all(exported.folder);
  fs::remove(exported.stateFile());
  testing::ChildProcess locker({VANTORI_FAULT_DB, "lock", exported.database.string(), "exclusive", "1000"});
  ASSERT_EQ(locker.readLine(30s), "locked");
  // The lock bites: a reader that does not wait is refused.
  EXPECT_THROW(MessagesDB(testing::messagesPath(), std::chrono::milliseconds(0)), DBBusyError);

  EXPECT_EQ(exported.run(), (SyncResult{3000, 2, {}}));
  locker.closeInput();
  EXPECT_EQ(locker.wait(), 0);
  const auto ids = testing::recordIDsInDatabase(exported.database);
  std::size_t records = 0;
  for (const auto& entry : fs::directory_iterator(exported.folder)) records += testing::checkLines(entry.path()).lines;
  EXPECT_EQ(records, ids.at(exported.chats[0].guid).size() + ids.at(exported.chats[1].guid).size());
}

TEST(BrokenDatabase, unreadableFileCannotBeOpened) {
  testing::FixtureHome home;
  Exported exported(home);
  fs::permissions(exported.database, fs::perms::none);
  const std::string outcome = testing::inChild([&exported] {
    testing::shedPermissionOverrides();
    return readerError().value_or("no error") + "|" + testing::joined(exported.run());
  });
  EXPECT_EQ(outcome, std::string(kCantOpen) + "|0/0|" + kCantOpen);
  EXPECT_EQ(exported.take(), exported.snapshot);
}

}  // namespace
}  // namespace vantori
