/*
 * Follows the controller from construction through its first load of the chats and into later
 * reloads. Loading is asynchronous: a test builds the controller and runs the event loop until the
 * status changes, or awaits reloadChats(). A change log attached right after construction shows
 * which fields were assigned and in what order. A database that cannot be read must raise
 * needsAccess and leave chats that were already loaded in place. Whatever the first load should
 * see has to be on disk before the controller is built.
 */
#include "app/app_state.h"

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/app/app_fixture.h"

namespace vantori::testing {
namespace {

using StartUpTest = AppFixture;
using Field = AppState::Field;

// Removing the old file first means that a new one is created, not that the old one is overwritten
// in place under a connection still holding it. A file that does not exist is fine, as remove()
// then does nothing.
void breakDatabase(const std::filesystem::path& file) {
  std::filesystem::remove(file);
  std::ofstream(file, std::ios::binary) << "this is not an SQLite database, just text long enough to read";
}

TEST_F(StartUpTest, loadsChatsThenShowsSummary) {
  writeJaneCard();
  writeJaneChat(3);
  AppState state(home_.places(), seams());
  // Attached before the event loop runs, so it catches every change the load makes.
  ChangeLog log(state);
  EXPECT_EQ(state.status(), "Loading chats…");
  waitUntil([&] { return log.count(Field::status) > 0; });
  // The loading text is not in the log, as it was in place before the log was attached.
  EXPECT_EQ(log.statuses(), std::vector<std::string>{"1 chat · 0 selected"});
  // Assignment order of a successful reload.
  ASSERT_EQ(log.changes.size(), 4u);
  EXPECT_EQ(log.changes[0].field, Field::needsAccess);
  EXPECT_EQ(log.changes[1].field, Field::chats);
  EXPECT_EQ(log.changes[2].field, Field::titles);
  // The status comes last, so a test that waits for it finds the chats and titles already set.
  // Many tests here rely on this order.
  EXPECT_EQ(log.changes[3].field, Field::status);
  EXPECT_FALSE(state.needsAccess());
  ASSERT_EQ(state.chats().size(), 1u);
  EXPECT_EQ(state.chats()[0].guid, janeGuid_);
  EXPECT_EQ(state.chats()[0].messageCount, 3);
  EXPECT_EQ(state.titles(), (std::map<std::int64_t, std::string>{{janeChat_, "Jane Doe"}}));
  EXPECT_EQ(state.names().name("+15550104477"), "Jane Doe");
}

TEST_F(StartUpTest, summaryCountsStaleSelectedGuids) {
  writeJaneChat();
  // The second guid belongs to no chat in the database. Loading does not prune the selection, so
  // the line counts 1 chat but 2 selected.
  writePreferences(R"({"selected":["iMessage;-;+15550104477","gone;-;chat"]})");
  AppState state(home_.places(), seams());
  waitUntil([&] { return state.status() != "Loading chats…"; });
  EXPECT_EQ(state.status(), "1 chat · 2 selected");
  EXPECT_EQ(state.selected().size(), 2u);
}

TEST_F(StartUpTest, withoutAddressBookTitlesFallBackToHandles) {
  writeJaneChat();
  AppState state(home_.places(), seams());
  waitUntil([&] { return state.status() != "Loading chats…"; });
  EXPECT_EQ(state.titles().at(janeChat_), "+15550104477");
}

// A French number saved as dialled at home names the international handle only where the region
// is France: the "region" preference first, else the telephone locale (LC_ALL, else LC_TELEPHONE,
// else LANG).
TEST_F(StartUpTest, titlesNameNumbersSavedTheLocalWayInTheUsersRegion) {
  const auto folder = home_.contactsFolder();
  std::filesystem::create_directories(folder);
  // The number is in its national form. Read as French, 06 12 34 56 78 loses its leading 0 and
  // gains +33, which gives +33612345678, the handle stored below.
  std::ofstream(folder / "camille.vcf", std::ios::binary)
      << "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Camille Martin\r\nTEL:06 12 34 56 78\r\nEND:VCARD\r\n";
  std::int64_t chatID = 0;
  {
    // The inner scope closes the database before the first controller reads it.
    MessagesDbBuilder db(home_.messagesDB());
    const auto handle = db.addHandle("+33612345678");
    chatID = db.addChat({.guid = "iMessage;-;+33612345678", .identifier = "+33612345678", .style = 45});
    db.join(chatID, handle);
    addMessage(db, chatID, handle, "Salut");
  }
  struct Case {
    std::string preferences;
    const char* lcAll;
    const char* lcTelephone;
    std::string title;
  };
  // The preference works in either letter case. "Frankreich" is no region code, and neither it nor
  // the German locale makes the number French. "ES" is a code, so it wins over the French
  // telephone locale.
  const Case cases[] = {
      {R"({"region":"FR"})", "de_DE.UTF-8", nullptr, "Camille Martin"},
      {R"({"region":"fr"})", nullptr, nullptr, "Camille Martin"},
      {R"({})", nullptr, "fr_FR.UTF-8", "Camille Martin"},
      {R"({})", "de_DE.UTF-8", "fr_FR.UTF-8", "+33612345678"},  // LC_ALL rules: Germany
      {R"({"region":"Frankreich"})", "de_DE.UTF-8", nullptr, "+33612345678"},
      {R"({"region":"ES"})", nullptr, "fr_FR.UTF-8", "+33612345678"},
  };
  // The other tests of this process read the locale as the fixture left it.
  struct Restore {
    // nullopt records a variable that was not set. It has to be unset again, since an empty value
    // is not the same as none.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    // Being a destructor, this also runs when a check or an exception ends the test early.
    ~Restore() {
      for (const auto& [name, value] : saved) {
        if (value) {
          setenv(name.c_str(), value->c_str(), 1);
        } else {
          unsetenv(name.c_str());
        }
      }
    }
  } restore;
  for (const char* name : {"LC_ALL", "LC_TELEPHONE", "LANG"}) {
    const char* value = std::getenv(name);
    // The value is copied at once, because a later setenv or unsetenv may invalidate the pointer
    // from getenv.
    restore.saved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preferences + " LC_ALL=" + (c.lcAll ? c.lcAll : "") +
                 " LC_TELEPHONE=" + (c.lcTelephone ? c.lcTelephone : ""));
    writePreferences(c.preferences);
    for (const auto& [name, value] : {std::pair{"LC_ALL", c.lcAll}, std::pair{"LC_TELEPHONE", c.lcTelephone}}) {
      if (value != nullptr) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    }
    // Cleared for every case, so the locale of the machine running the tests cannot decide one.
    unsetenv("LANG");
    // A new controller for each case, built once its file and environment are in place.
    AppState state(home_.places(), seams());
    waitUntil([&] { return state.status() != "Loading chats…"; });
    EXPECT_EQ(state.titles().at(chatID), c.title);
  }
}

TEST_F(StartUpTest, missingDatabaseNeedsAccess) {
  AppState state(home_.places(), seams());
  ChangeLog log(state);
  waitUntil([&] { return log.count(Field::status) > 0; });
  EXPECT_EQ(state.status(), "Can't read the Messages history");
  EXPECT_TRUE(state.needsAccess());
  EXPECT_TRUE(state.chats().empty());
  // Only two changes: a failed load assigns neither chats nor titles.
  ASSERT_EQ(log.changes.size(), 2u);
  EXPECT_EQ(log.changes[0].field, Field::needsAccess);
  EXPECT_EQ(log.changes[1].field, Field::status);
}

TEST_F(StartUpTest, unreadableDatabaseNeedsAccess) {
  // The file exists but is not a database, and the outcome must be the same as for a missing one.
  breakDatabase(home_.messagesDB());
  AppState state(home_.places(), seams());
  waitUntil([&] { return state.status() != "Loading chats…"; });
  EXPECT_EQ(state.status(), "Can't read the Messages history");
  EXPECT_TRUE(state.needsAccess());
}

TEST_F(StartUpTest, laterSuccessfulReloadClearsNeedsAccess) {
  AppState state(home_.places(), seams());
  waitUntil([&] { return state.needsAccess(); });
  writeJaneChat();
  // waitFor returns when the reload has finished, so the results can be checked at once.
  QCoro::waitFor(state.reloadChats());
  EXPECT_FALSE(state.needsAccess());
  EXPECT_EQ(state.status(), "1 chat · 0 selected");
  EXPECT_EQ(state.chats().size(), 1u);
}

TEST_F(StartUpTest, failingReloadKeepsPreviousChats) {
  writeJaneCard();
  writeJaneChat();
  AppState state(home_.places(), seams());
  waitUntil([&] { return state.status() != "Loading chats…"; });
  // These are copies, so the comparison after the failed reload is with the old values and not
  // with the same objects.
  const auto chats = state.chats();
  const auto titles = state.titles();
  ASSERT_EQ(chats.size(), 1u);
  breakDatabase(home_.messagesDB());
  // Attached only after the first load, so its counts cover the failing reload alone.
  ChangeLog log(state);
  QCoro::waitFor(state.reloadChats());
  EXPECT_TRUE(state.needsAccess());
  EXPECT_EQ(state.status(), "Can't read the Messages history");
  EXPECT_EQ(state.chats(), chats);
  EXPECT_EQ(state.titles(), titles);
  // Equal values would not show whether the lists had been assigned again; the counts do.
  EXPECT_EQ(log.count(Field::chats), 0u);
  EXPECT_EQ(log.count(Field::titles), 0u);
}

TEST_F(StartUpTest, aJournalSetAsideAtStartIsShownOnceOnTheStatusLine) {
  writeJaneChat();
  // A folder where a killed run's journal would be: never acted on, set aside at start.
  const std::filesystem::path support = home_.places().supportFolder();
  std::filesystem::create_directories(support / "export-journal.json");
  AppState state(home_.places(), seams());
  ChangeLog log(state);
  waitUntil([&] { return log.count(Field::status) > 0; });
  const std::string expected = "Error: Can't finish the interrupted export: " + (support / "export-journal.json").string() +
                               " is not a regular file; set aside as export-journal.rejected-";
  // The load's summary comes first and the message about the journal then replaces it, so it is
  // the text left showing.
  ASSERT_EQ(log.statuses().size(), 2u);
  EXPECT_EQ(log.statuses()[0], "1 chat · 0 selected");
  // Only the beginning can be written down here, as the rest of the new name is not known in
  // advance. It is compared below with what is found in the folder.
  EXPECT_EQ(log.statuses()[1].rfind(expected, 0), 0u) << log.statuses()[1];
  EXPECT_EQ(state.status(), log.statuses()[1]);
  EXPECT_EQ(state.chats().size(), 1u);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(support)) names.push_back(entry.path().filename().string());
  // Besides proving that one entry was set aside, this stops the test before the find_if result
  // below is dereferenced without a match.
  ASSERT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& name) { return name.starts_with("export-journal.rejected-"); }),
            1);
  EXPECT_TRUE(state.status().ends_with(*std::find_if(names.begin(), names.end(), [](const std::string& name) {
    return name.starts_with("export-journal.rejected-");
  })));
  EXPECT_FALSE(std::filesystem::exists(support / "export-journal.json"));

  // Said once: the next status replaces it, and the next start has nothing to say.
  QCoro::waitFor(state.reloadChats());
  EXPECT_EQ(state.status(), "1 chat · 0 selected");
  // The entry set aside is still in the folder, but under its new name it raises no message.
  AppState next(home_.places(), seams());
  waitUntil([&] { return next.status() != "Loading chats…"; });
  EXPECT_EQ(next.status(), "1 chat · 0 selected");
}

TEST_F(StartUpTest, destroyingControllerDuringStartUpIsSafe) {
  writeJaneChat();
  {
    AppState state(home_.places(), seams());
    QCoreApplication::processEvents();  // start-up begins and waits on a worker
  }
  // The workers finish and their results find no controller.
  AppState other(home_.places(), seams());
  // Waiting for a second controller keeps the event loop running, so late results of the destroyed
  // one can arrive during the test. A use of the dead object would show here.
  waitUntil([&] { return other.status() == "1 chat · 0 selected"; });
}

}  // namespace
}  // namespace vantori::testing
