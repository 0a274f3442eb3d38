/*
 * Checks how a controller reads, stores and announces its preferences, and how it asks for folders
 * and opens access settings. Most tests write a preferences file, build an AppState on the
 * temporary home, call its setters, then compare three views: the getters, the JSON on disk and
 * the recorded signals. Writes are counted by watching the file's folder, so that folder must
 * exist before the watch starts. Preview controllers serve where start-up work would disturb the
 * counts.
 */
#include "app/app_state.h"

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "export/output_folder.h"
#include "tests/app/app_fixture.h"
#include "tests/app/file_writes.h"

namespace vantori::testing {
namespace {

using AppStateTest = AppFixture;
using Field = AppState::Field;

// Parses the file afresh on each call, so a check sees the bytes now on disk. A missing or
// malformed file makes the parser throw, which fails the test.
nlohmann::json storedPreferences(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

TEST_F(AppStateTest, emptyStoreGivesDefaultsAndWritesNothing) {
  writeJaneChat();
  AppState state(home_.places(), seams());
  EXPECT_TRUE(state.selected().empty());
  EXPECT_TRUE(state.autoSync());
  EXPECT_EQ(state.outputFolder(), home_.home() / "Documents" / "Tolvenar");
  // The event loop has not turned since construction, so this is the constructor's own text and
  // not a result of loading.
  EXPECT_EQ(state.status(), "Loading chats…");
  EXPECT_FALSE(state.needsAccess());
  EXPECT_FALSE(state.isSyncing());
  EXPECT_TRUE(state.chats().empty());
  EXPECT_TRUE(state.titles().empty());
  EXPECT_FALSE(state.transferQR());
  EXPECT_FALSE(state.transferChatTitle());
  EXPECT_FALSE(state.transferFileName());
  EXPECT_FALSE(state.serverPort());
  EXPECT_TRUE(state.names().map.empty());
  // Loading has to finish first, or a write made during start-up would come after the check below.
  waitUntil([&] { return state.status() != "Loading chats…"; });
  EXPECT_FALSE(std::filesystem::exists(preferencesFile()));
}

TEST_F(AppStateTest, storedValuesAreReadAtConstruction) {
  // The repeated "b" collapses because the selection is a set: three stored entries give two
  // selected ones.
  writePreferences(R"({"selected":["b","a","b"],"autoSync":false,"folder":"/nowhere/at all"})");
  AppState state(home_.places(), seams());
  EXPECT_EQ(state.selected(), (std::set<std::string>{"a", "b"}));
  EXPECT_FALSE(state.autoSync());
  EXPECT_EQ(state.outputFolder(), std::filesystem::path("/nowhere/at all"));
}

TEST_F(AppStateTest, storedValuesOfAnotherTypeCountAsAbsent) {
  // One wrong element spoils the whole list: [1,"a"] gives an empty selection, not {"a"}. Each key
  // falls back to its own default.
  writePreferences(R"({"selected":[1,"a"],"autoSync":"no","folder":false})");
  AppState state(home_.places(), seams());
  EXPECT_TRUE(state.selected().empty());
  EXPECT_TRUE(state.autoSync());
  EXPECT_EQ(state.outputFolder(), home_.places().defaultOutputFolder());
}

TEST_F(AppStateTest, constructionAndStartUpWriteNothingBack) {
  writeJaneChat();
  writePreferences(R"({"selected":["x"],"autoSync":true})");
  const auto before = std::filesystem::last_write_time(preferencesFile());
  // Started after writePreferences, so the test's own write is not counted.
  FileWrites writes(preferencesFile());
  {
    // The inner scope destroys the controller before the writes are counted, so a write on the way
    // out would show up too.
    AppState state(home_.places(), seams());
    waitUntil([&] { return state.status() != "Loading chats…"; });
    // The stored "x" matches no chat in the database, yet it stays selected and is counted.
    EXPECT_EQ(state.status(), "1 chat · 1 selected");
  }
  EXPECT_EQ(writes.take(), 0);
  EXPECT_EQ(std::filesystem::last_write_time(preferencesFile()), before);
  EXPECT_EQ(storedPreferences(preferencesFile()), nlohmann::json::parse(R"({"selected":["x"],"autoSync":true})"));
}

TEST_F(AppStateTest, everyAssignmentOfAPreferenceWritesItOnce) {
  writePreferences("{}");
  // The call above also creates the folder this watch needs.
  FileWrites writes(preferencesFile());
  AppState state(home_.places(), seams());
  ChangeLog log(state);

  state.setSelected({"g2", "g1"});
  EXPECT_EQ(writes.take(), 1);
  // The set sorts its members, so the stored order is g1, g2 whatever order the caller gave.
  EXPECT_EQ(storedPreferences(preferencesFile()).at("selected"), nlohmann::json::array({"g1", "g2"}));
  // The same value again still costs one write: setters do not compare with the old value.
  state.setSelected({"g2", "g1"});
  EXPECT_EQ(writes.take(), 1);

  state.setAutoSync(false);
  EXPECT_EQ(writes.take(), 1);
  EXPECT_EQ(storedPreferences(preferencesFile()).at("autoSync"), false);
  state.setAutoSync(false);
  EXPECT_EQ(writes.take(), 1);

  state.setOutputFolder("/media/usb/Tolvenar");
  EXPECT_EQ(writes.take(), 1);
  EXPECT_EQ(storedPreferences(preferencesFile()).at("folder"), "/media/usb/Tolvenar");

  // Clearing the selection stores an empty array and does not drop the key.
  state.setSelected({});
  EXPECT_EQ(writes.take(), 1);
  EXPECT_EQ(storedPreferences(preferencesFile()).at("selected"), nlohmann::json::array());

  // Three assignments of the selection count, including the repeated one and the empty one.
  EXPECT_EQ(log.count(Field::selected), 3u);
  EXPECT_EQ(log.count(Field::autoSync), 2u);
  EXPECT_EQ(log.count(Field::outputFolder), 1u);
}

TEST_F(AppStateTest, everyAssignmentNotifiesOnceAlsoWhenUnchanged) {
  // A preview controller runs no start-up, so the log holds nothing but the changes made by the
  // setters below.
  AppState state(AppState::preview, home_.places(), seams());
  ChangeLog log(state);
  state.setChats({});
  state.setTitles({});
  state.setSelected({});
  state.setAutoSync(true);
  state.setOutputFolder(state.outputFolder());
  state.setStatus(state.status());
  state.setNeedsAccess(false);
  state.setTransferQR(std::nullopt);
  state.setTransferChatTitle(std::nullopt);
  // This tenth setter adds no entry of its own: the expected list ends with the chat title, at
  // nine.
  state.setTransferFileName(std::nullopt);
  const std::vector<Field> expected = {Field::chats,        Field::titles, Field::selected,    Field::autoSync,
                                       Field::outputFolder, Field::status, Field::needsAccess, Field::transferQR,
                                       Field::transferChatTitle};
  // Fatal on a mismatch, because the loop below indexes both lists by the same position.
  ASSERT_EQ(log.changes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(log.changes[i].field, expected[i]);
}

// The default is worked out at each call: the same places object gives Documents first and the
// cloud folder once that path exists. Building a controller creates no output folder.
TEST_F(AppStateTest, defaultFolderFollowsTheCloudDrive) {
  EXPECT_EQ(home_.places().defaultOutputFolder(), home_.home() / "Documents" / "Tolvenar");
  const auto cloud = home_.home() / "Library" / "Mobile Documents" / "com~apple~CloudDocs";
  std::filesystem::create_directories(cloud.parent_path());
  // Only existence counts: a plain file there is enough.
  std::ofstream(cloud) << "";
  EXPECT_EQ(home_.places().defaultOutputFolder(), cloud / "Tolvenar");
  AppState state(home_.places(), seams());
  EXPECT_EQ(state.outputFolder(), cloud / "Tolvenar");
  EXPECT_FALSE(std::filesystem::exists(cloud / "Tolvenar"));
}

// The preview gets values that differ from the stored ones, and then a real controller starts on
// the same home. If the preview had written, the real one would select "chat0" instead of "x"; if
// it had loaded chats, its status would have changed.
TEST_F(AppStateTest, previewReadsWritesAndSchedulesNothing) {
  writeJaneChat();
  writePreferences(R"({"selected":["x"],"autoSync":false,"folder":"/stored"})");
  FileWrites writes(preferencesFile());
  AppState preview(AppState::preview, home_.places(), seams());
  ChangeLog previewLog(preview);
  EXPECT_TRUE(preview.selected().empty());
  EXPECT_TRUE(preview.autoSync());
  EXPECT_EQ(preview.outputFolder(), home_.places().defaultOutputFolder());
  EXPECT_EQ(preview.status(), "Loading chats…");
  preview.setSelected({"chat0"});
  preview.setAutoSync(false);
  preview.setOutputFolder("/elsewhere");

  // A real controller made afterwards runs its whole start-up meanwhile.
  AppState real(home_.places(), seams());
  waitUntil([&] { return real.status() == "1 chat · 1 selected"; });
  EXPECT_EQ(preview.status(), "Loading chats…");
  EXPECT_TRUE(preview.chats().empty());
  EXPECT_EQ(previewLog.count(Field::status), 0u);
  EXPECT_FALSE(preview.serverPort());
  EXPECT_EQ(writes.take(), 0);
  EXPECT_EQ(real.selected(), std::set<std::string>{"x"});
}

TEST_F(AppStateTest, chooseFolderStartsAtParentAndStoresChoice) {
  const std::filesystem::path exports = home_.home() / "data" / "exports";
  std::filesystem::create_directories(exports);
  writePreferences(R"({"folder":")" + (exports / "Tolvenar").string() + R"("})");
  AppState state(home_.places(), seams());
  ChangeLog log(state);
  chooser_->answer = "/data/new place";
  state.chooseFolder();
  ASSERT_EQ(chooser_->asked.size(), 1u);
  // The chooser opens in the parent of the current output folder. The "Tolvenar" folder itself was
  // not created here.
  EXPECT_EQ(chooser_->asked[0], exports);
  EXPECT_EQ(state.outputFolder(), std::filesystem::path("/data/new place"));
  EXPECT_EQ(storedPreferences(preferencesFile()).at("folder"), "/data/new place");
  EXPECT_EQ(log.count(Field::outputFolder), 1u);

  // Choosing the same folder again still assigns and writes it. Its parent is not there: a
  // chooser would open wherever the program was started, so it opens in the home.
  FileWrites writes(preferencesFile());
  state.chooseFolder();
  EXPECT_EQ(chooser_->asked.back(), home_.home());
  EXPECT_EQ(writes.take(), 1);
  EXPECT_EQ(log.count(Field::outputFolder), 2u);
}

// An empty answer means the dialog was cancelled: it was asked once, but nothing is assigned,
// announced or written.
TEST_F(AppStateTest, cancelledChooserChangesNothing) {
  writePreferences("{}");
  FileWrites writes(preferencesFile());
  AppState state(home_.places(), seams());
  ChangeLog log(state);
  chooser_->answer = std::nullopt;
  state.chooseFolder();
  EXPECT_EQ(chooser_->asked.size(), 1u);
  EXPECT_EQ(chooser_->asked[0], home_.home());  // no Documents folder in this home yet
  EXPECT_EQ(state.outputFolder(), home_.home() / "Documents" / "Tolvenar");
  EXPECT_EQ(log.count(Field::outputFolder), 0u);
  EXPECT_EQ(writes.take(), 0);
}

TEST_F(AppStateTest, withoutDialogsAndAnOpenerChoosingAndOpeningDoNothing) {
  writePreferences(R"({"folder":"/data/exports/Tolvenar"})");
  FileWrites writes(preferencesFile());
  AppState state(home_.places(), AppSeams::defaults());
  ChangeLog log(state);
  state.chooseFolder();
  // chooseSource is a coroutine, so it has to be run to its end before its lack of effect can be
  // checked.
  QCoro::waitFor(state.chooseSource());
  state.openAccessSettings();
  EXPECT_EQ(state.outputFolder(), std::filesystem::path("/data/exports/Tolvenar"));
  EXPECT_EQ(state.source(), home_.messagesDB());
  EXPECT_EQ(log.count(Field::outputFolder) + log.count(Field::source), 0u);
  EXPECT_EQ(writes.take(), 0);
}

// The folder is looked up at each call. While Library/Messages is missing the URL points at the
// home, and once it exists the next call points there.
TEST_F(AppStateTest, accessSettingsOpenTheMessagesFolderOrHome) {
  AppState state(AppState::preview, home_.places(), seams());
  state.openAccessSettings();
  ASSERT_EQ(urls_->urls.size(), 1u);
  EXPECT_EQ(urls_->urls[0], "file://" + home_.home().string());
  home_.messagesDB();  // creates home/Library/Messages
  state.openAccessSettings();
  ASSERT_EQ(urls_->urls.size(), 2u);
  EXPECT_EQ(urls_->urls[1], "file://" + (home_.home() / "Library" / "Messages").string());
}

}  // namespace
}  // namespace vantori::testing
