/*
 * Drives AppState::syncNow() from stored preferences to the text files it leaves in the export
 * folder. Each test fills a Messages database, builds a controller through loaded(), which returns
 * once the first chat load is over, and then waits for runs on the test thread. A ChangeLog
 * attached after loading records the notifications of the run alone, so the tests can check their
 * order and number as well as the final state. Chats, files and preferences belong to the
 * fixture's home folder, so they must be written before loaded() unless a test wants the
 * controller to meet a later change.
 */
#include "app/app_state.h"

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "export/exporter.h"
#include "tests/app/app_fixture.h"

namespace vantori::testing {
namespace {

using SyncNowTest = AppFixture;
using Field = AppState::Field;

// Counts a last line without a newline too. A file that cannot be opened gives 0, so an expected
// count above 0 also proves that the file exists.
std::size_t lineCount(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

class SyncNowFixture : public AppFixture {
 protected:
  // A loaded controller exporting into exportFolder() with `selected` stored.
  std::unique_ptr<AppState> loaded(const std::string& selectedJson) {
    // The folder path is pasted into the JSON unescaped, so it must hold no quotes or backslashes.
    // selectedJson has to be a complete JSON array, brackets included.
    writePreferences(R"({"folder":")" + exportFolder().string() + R"(","selected":)" + selectedJson + "}");
    auto state = std::make_unique<AppState>(home_.places(), seams());
    // Building the controller starts the load by itself. The wait ends at any other status, a
    // failed load included, so a test that needs the list must have written the database first.
    waitUntil([&] { return state->status() != "Loading chats…"; });
    return state;
  }
  // Right only after writeJaneCard(): without the card the chat is titled by its phone number, and
  // so is its file.
  std::filesystem::path janeFile() const { return exportFolder() / Exporter::exportFileName("Jane Doe", janeChat_); }
};

TEST_F(SyncNowFixture, nothingSelectedAsksForAChat) {
  writeJaneChat();
  struct Case {
    const char* selected;
  };
  // A stored guid that matches no listed chat counts as no selection, just like the empty list.
  const Case cases[] = {{"[]"}, {R"(["gone;-;chat"])"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selected);
    auto state = loaded(c.selected);
    ChangeLog log(*state);
    QCoro::waitFor(state->syncNow());
    EXPECT_EQ(log.statuses(), std::vector<std::string>{"Select at least one chat"});
    EXPECT_EQ(log.count(Field::isSyncing), 0u);
    EXPECT_FALSE(state->isSyncing());
    // The refusal comes before any file work, so not even the folder is created.
    EXPECT_FALSE(std::filesystem::exists(exportFolder()));
  }
}

TEST_F(SyncNowFixture, runReportsAddedMessagesThenUpToDate) {
  writeJaneCard();
  auto db = writeJaneChat(1);
  auto state = loaded(R"(["iMessage;-;+15550104477"])");
  ChangeLog log(*state);
  QCoro::waitFor(state->syncNow());
  // The exact time can be compared only because the controller takes it from the fixture and not
  // from the wall clock.
  EXPECT_EQ(log.statuses(), (std::vector<std::string>{"Syncing…", "Added 1 message in 1 chat · 15:04"}));
  EXPECT_EQ(state->status(), "Added 1 message in 1 chat · 15:04");
  EXPECT_EQ(lineCount(janeFile()), 1u);

  // isSyncing is raised before "Syncing…" and cleared before the outcome.
  std::vector<std::pair<std::string, bool>> statusWithBusy;
  for (const Change& change : log.changes) {
    if (change.field == Field::status) statusWithBusy.emplace_back(change.status, change.isSyncing);
  }
  EXPECT_EQ(statusWithBusy, (std::vector<std::pair<std::string, bool>>{{"Syncing…", true},
                                                                       {"Added 1 message in 1 chat · 15:04", false}}));
  // One change raises the flag and one clears it.
  EXPECT_EQ(log.count(Field::isSyncing), 2u);
  // The reload after the run refreshes the list and leaves the outcome line in place.
  EXPECT_EQ(log.count(Field::chats), 1u);
  EXPECT_EQ(log.count(Field::needsAccess), 1u);

  // The database stays open in db, so rows can be added between runs. The next run appends just
  // these two: 1 line before, 3 after, while the status counts only the 2 new ones.
  addMessage(*db, janeChat_, janeHandle_, "two");
  addMessage(*db, janeChat_, janeHandle_, "three");
  QCoro::waitFor(state->syncNow());
  EXPECT_EQ(state->status(), "Added 2 messages in 1 chat · 15:04");
  EXPECT_EQ(lineCount(janeFile()), 3u);
  EXPECT_EQ(state->chats().at(0).messageCount, 3);

  QCoro::waitFor(state->syncNow());
  EXPECT_EQ(state->status(), "Up to date · 15:04");
  EXPECT_FALSE(state->isSyncing());
}

TEST_F(SyncNowFixture, secondCallWhileRunningChangesNothing) {
  writeJaneChat();
  auto state = loaded(R"(["iMessage;-;+15550104477"])");
  ChangeLog log(*state);
  // The call runs up to its first suspension before it returns, so isSyncing is already set here.
  // The task is kept so that it can be awaited before the controller goes away.
  auto first = state->syncNow();
  ASSERT_TRUE(state->isSyncing());
  const std::size_t changesBefore = log.changes.size();
  auto second = state->syncNow();
  // Ready at once means the second call returned without suspending, and the unchanged log shows
  // it notified nobody.
  EXPECT_TRUE(second.isReady());
  EXPECT_EQ(log.changes.size(), changesBefore);
  QCoro::waitFor(first);
  EXPECT_EQ(log.statuses(), (std::vector<std::string>{"Syncing…", "Added 1 message in 1 chat · 15:04"}));
}

TEST_F(SyncNowFixture, onlyChatsInTheListAreExported) {
  auto db = writeJaneChat();
  const auto bob = db->addHandle("bob@example.com");
  const auto bobChat = db->addChat({.guid = "iMessage;-;bob@example.com", .identifier = "bob@example.com", .style = 45});
  db->join(bobChat, bob);
  addMessage(*db, bobChat, bob, "hi from bob");
  // Covers both mismatches: Bob is listed but not selected, and "gone;-;chat" is selected but not
  // listed. Neither is exported.
  auto state = loaded(R"(["iMessage;-;+15550104477","gone;-;chat"])");
  QCoro::waitFor(state->syncNow());
  EXPECT_EQ(state->status(), "Added 1 message in 1 chat · 15:04");
  EXPECT_TRUE(std::filesystem::exists(exportFolder() / Exporter::exportFileName("+15550104477", janeChat_)));
  EXPECT_FALSE(std::filesystem::exists(exportFolder() / Exporter::exportFileName("bob@example.com", bobChat)));
  // The unknown guid stays in the selection; a run does not prune it.
  EXPECT_EQ(state->selected().size(), 2u);
}

TEST_F(SyncNowFixture, oneFailingChatShowsOnlyTheFirstError) {
  writeJaneCard();
  auto db = writeJaneChat();
  const auto bob = db->addHandle("bob@example.com");
  const auto bobChat = db->addChat({.guid = "iMessage;-;bob@example.com", .identifier = "bob@example.com", .style = 45});
  db->join(bobChat, bob);
  addMessage(*db, bobChat, bob, "hi from bob");
  // A non-empty folder where Jane's export file belongs cannot be appended to.
  std::filesystem::create_directories(janeFile() / "blocker");
  auto state = loaded(R"(["iMessage;-;+15550104477","iMessage;-;bob@example.com"])");
  QCoro::waitFor(state->syncNow());
  // rfind with position 0 is a prefix test. The rest of the text is the cause of the failure and
  // is not pinned down.
  EXPECT_EQ(state->status().rfind("Error: Jane Doe: ", 0), 0u) << state->status();
  // Jane's failure does not stop the run: Bob's chat is still exported.
  EXPECT_EQ(lineCount(exportFolder() / Exporter::exportFileName("bob@example.com", bobChat)), 1u);
  EXPECT_FALSE(state->isSyncing());
}

TEST_F(SyncNowFixture, failedReloadAfterRunShowsNeedsAccess) {
  writeJaneChat();
  auto state = loaded(R"(["iMessage;-;+15550104477"])");
  // Removed after the load, so the run starts with a valid list and selection and meets the
  // missing database only then.
  std::filesystem::remove(home_.messagesDB());
  QCoro::waitFor(state->syncNow());
  EXPECT_EQ(state->status(), "Can't read the Messages history");
  EXPECT_TRUE(state->needsAccess());
  // The failed reload keeps the list from the last good load.
  EXPECT_EQ(state->chats().size(), 1u);
}

TEST_F(SyncNowFixture, directRunWhileNeedingAccessStillTriesAndItsReloadClearsTheFlag) {
  writeJaneChat();
  auto state = loaded(R"(["iMessage;-;+15550104477"])");
  const std::filesystem::path saved = home_.home() / "saved.db";
  std::filesystem::rename(home_.messagesDB(), saved);
  QCoro::waitFor(state->reloadChats());
  ASSERT_TRUE(state->needsAccess());
  // The database is back, but nothing has reloaded yet, so needsAccess is still set when syncNow()
  // starts.
  std::filesystem::rename(saved, home_.messagesDB());
  QCoro::waitFor(state->syncNow());
  EXPECT_FALSE(state->needsAccess());
  EXPECT_EQ(state->status(), "Added 1 message in 1 chat · 15:04");
}

}  // namespace
}  // namespace vantori::testing
