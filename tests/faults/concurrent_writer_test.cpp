// The Messages database in WAL mode, written by another process while export runs read it: the
// read-only reader sees what is still in the WAL, every run ends in a result, and across runs no
// message row is skipped.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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

constexpr const char* kTitle = "Writers";

// A WAL-mode database with one chat of `count` messages, closed again; returns the chat's row id.
std::int64_t walHistory(const testing::FixtureHome& home, int count) {
  testing::MessagesDbBuilder builder(home.messagesDB());
  const std::int64_t chat = builder.addChat({.displayName = kTitle, .identifier = "chat-w", .style = 43});
  {
    testing::MessagesDbBuilder::Bulk bulk(builder);
    for (int i = 0; i < count; ++i) {
      builder.addMessage(chat, {.date = 600'000'000 + i, .fromMe = true, .text = "before " + std::to_string(i)});
    }
  }
  builder.exec("PRAGMA journal_mode=WAL");
  return chat;
}

// "wrote A B" as the writer prints it.
std::pair<std::int64_t, std::int64_t> wrote(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  std::int64_t a = 0, b = 0;
  in >> word >> a >> b;
  EXPECT_EQ(word, "wrote") << line;
  return {a, b};
}

std::set<std::string> idsInFile(const fs::path& file, std::size_t* lines = nullptr) {
  const testing::LinesCheck check = testing::checkLines(file);
  EXPECT_TRUE(check.endsWithLineFeed);
  EXPECT_TRUE(check.badLines.empty());
  if (lines != nullptr) *lines = check.lines;
  return {check.ids.begin(), check.ids.end()};
}

TEST(ConcurrentWriter, readOnlyReaderSeesRowsStillInTheWriteAheadLog) {
  testing::FixtureHome home;
  const std::int64_t chat = walHistory(home, 10);
  const fs::path database = home.messagesDB();
  const auto mainSize = fs::file_size(database);

  testing::ChildProcess writer({VANTORI_FAULT_DB, "write", database.string(), std::to_string(chat), "300"});
  const auto line = writer.readLine(30s);
  ASSERT_TRUE(line.has_value());
  const auto [first, last] = wrote(*line);
  // The writer is still connected and never checkpointed: the new rows live only in the WAL.
  ASSERT_TRUE(fs::exists(database.string() + "-wal"));
  EXPECT_GT(fs::file_size(database.string() + "-wal"), 0u);
  EXPECT_EQ(fs::file_size(database), mainSize);

  const std::vector<MessageRow> rows = MessagesDB(testing::messagesPath()).messages(chat, 0);
  ASSERT_EQ(rows.size(), 310u);
  EXPECT_EQ(rows.back().rowID, last);
  EXPECT_EQ(rows[10].rowID, first);

  const fs::path folder = home.home() / "export";
  EXPECT_EQ(Exporter::sync(ExportStore(testing::supportFolder()), testing::messagesPath(), MessagesDB(testing::messagesPath()).chats(), ContactNames{}, folder), (SyncResult{310, 1, {}}));
  const auto expected = testing::recordIDsInDatabase(database);
  ASSERT_EQ(expected.size(), 1u);
  EXPECT_EQ(idsInFile(folder / ExportStore(testing::supportFolder()).loadState().chats.begin()->second.fileName), expected.begin()->second);

  writer.closeInput();
  EXPECT_EQ(writer.wait(), 0);
}

TEST(ConcurrentWriter, aReaderKeepsReadingRightWhileTheWriterCheckpointsAndRewritesTheLog) {
  testing::FixtureHome home;
  const std::int64_t chat = walHistory(home, 10);
  const fs::path database = home.messagesDB();
  testing::ChildProcess writer({VANTORI_FAULT_DB, "write", database.string(), std::to_string(chat), "400"});
  ASSERT_TRUE(writer.readLine(30s).has_value());

  const MessagesDB db(testing::messagesPath());
  ASSERT_EQ(db.messages(chat, 0).size(), 410u);
  // The writer moves every frame into the database and writes new ones from the start of the log,
  // over the frames this reader found there when it opened.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(writer.writeLine("again 300"));
    const auto line = writer.readLine(30s);
    ASSERT_TRUE(line.has_value());
    const auto [first, last] = wrote(*line);
    std::vector<MessageRow> rows;
    ASSERT_NO_THROW(rows = db.messages(chat, 0));
    ASSERT_EQ(rows.size(), 410u + 300u * static_cast<std::size_t>(round));
    EXPECT_EQ(rows.back().rowID, last);
    EXPECT_EQ(rows[rows.size() - 300].rowID, first);
    EXPECT_EQ(rows[rows.size() - 1].text, "written while exporting " + std::to_string(400 + 300 * round));
  }
  writer.closeInput();
  EXPECT_EQ(writer.wait(), 0);
}

TEST(ConcurrentWriter, runsDuringAppendsEndInAResultAndSkipNoRow) {
  testing::FixtureHome home;
  const std::int64_t chat = walHistory(home, 50);
  const fs::path database = home.messagesDB();
  const fs::path folder = home.home() / "export";
  const fs::path stop = home.home() / "stop";
  const std::vector<ChatInfo> chats = MessagesDB(testing::messagesPath()).chats();
  ASSERT_EQ(chats.size(), 1u);

  testing::ChildProcess writer({VANTORI_FAULT_DB, "loop", database.string(), std::to_string(chat), stop.string()});
  int runsThatAdded = 0;
  std::vector<std::string> errors;
  const auto until = std::chrono::steady_clock::now() + 3s;
  for (int run = 0; run < 40 && std::chrono::steady_clock::now() < until; ++run) {
    const SyncResult result = Exporter::sync(ExportStore(testing::supportFolder()), testing::messagesPath(), chats, ContactNames{}, folder);
    if (result.added > 0) ++runsThatAdded;
    errors.insert(errors.end(), result.errors.begin(), result.errors.end());
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + run % 20));
  }
  testing::writeFile(stop, "");
  const auto line = writer.readLine(30s);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(writer.wait(), 0);
  const auto [written, last] = wrote(*line);
  ASSERT_GT(written, 0);
  // The runs really met a growing database.
  EXPECT_GE(runsThatAdded, 3);

  // A run may fail while the writer works, but only with a reported text.
  for (const std::string& error : errors) {
    SCOPED_TRACE(error);
    EXPECT_TRUE(error.starts_with(std::string(kTitle) + ": ") ||
                error == "Messages database is locked by macOS privacy settings.");
  }

  const SyncResult final = Exporter::sync(ExportStore(testing::supportFolder()), testing::messagesPath(), chats, ContactNames{}, folder);
  EXPECT_EQ(final.errors, std::vector<std::string>{});
  const ChatState entry = ExportStore(testing::supportFolder()).loadState().chats.at(chats[0].guid);
  EXPECT_EQ(entry.lastRowID, last);
  std::size_t lines = 0;
  const auto ids = idsInFile(folder / entry.fileName, &lines);
  EXPECT_EQ(ids, testing::recordIDsInDatabase(database).at(chats[0].guid));
  // Failed runs write nothing, so every row is there exactly once.
  EXPECT_EQ(lines, ids.size());
  EXPECT_EQ(entry.messages, static_cast<std::int64_t>(lines));
}

}  // namespace
}  // namespace vantori
