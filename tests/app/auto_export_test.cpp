/*
 * Drives the automatic export with a short interval and checks when it runs, when it stays idle
 * and what it reports. Each test writes preferences and a Messages database, starts a controller
 * and waits for a number of autoExportChecked signals or for a status text. A check is signalled
 * also when no export follows, so idle behaviour is proved by letting several checks pass. Runs
 * are recognised by the "Syncing…" status or by changes of the busy flag, both taken from the
 * ChangeLog.
 */
#include "app/app_state.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "export/exporter.h"
#include "platform/files.h"

#include "tests/app/app_fixture.h"

namespace vantori::testing {
namespace {

using namespace std::chrono_literals;
using Field = AppState::Field;

// Replaces the fixture's one-hour interval with 150 ms, so several checks fit into a test. It is
// set in the constructor because seams() copies the interval when a controller is made.
class AutoExportTest : public AppFixture {
 protected:
  AutoExportTest() { interval_ = 150ms; }

  // The preferences must be on disk first, since AppState reads them while it is constructed.
  std::unique_ptr<AppState> controller(const std::string& preferencesJson) {
    writePreferences(preferencesJson);
    return std::make_unique<AppState>(home_.places(), seams());
  }

  // Gives one JSON member without braces, for callers to join with others inside an object.
  std::string folderJson() const { return R"("folder":")" + exportFolder().string() + R"(")"; }
};

// Index of the first status change reading `text`, or changes.size().
std::size_t firstStatus(const ChangeLog& log, const std::string& text, std::size_t from = 0) {
  // Returning the size for "not found" lets callers compare it with changes.size() and tell order
  // by index. A start beyond the end gives the size as well.
  for (std::size_t i = from; i < log.changes.size(); ++i) {
    if (log.changes[i].field == Field::status && log.changes[i].status == text) return i;
  }
  return log.changes.size();
}

TEST_F(AutoExportTest, runsOnlyWithAutoSyncSelectionAndAccess) {
  struct Case {
    const char* name;
    bool autoSync;
    bool selection;
    bool database;
  };
  // Each case takes away one of the three conditions and keeps the other two, so a run would show
  // that the missing one is not checked.
  const Case cases[] = {
      {"autoSync off", false, true, true},
      {"nothing selected", true, false, true},
      {"no access", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one home, so a database left by an earlier case would give the "no access"
    // case its access back.
    std::filesystem::remove(home_.messagesDB());
    if (c.database) writeJaneChat();
    const std::string selected = c.selection ? R"(["iMessage;-;+15550104477"])" : "[]";
    auto state = controller(std::string("{") + folderJson() + R"(,"autoSync":)" + (c.autoSync ? "true" : "false") +
                            R"(,"selected":)" + selected + "}");
    ChangeLog log(*state);
    // Three checks without a run show that the timer goes on while there is nothing to do.
    waitUntil([&] { return log.checks.size() >= 3; });
    EXPECT_EQ(firstStatus(log, "Syncing…"), log.changes.size());
    EXPECT_EQ(log.count(Field::isSyncing), 0u);
    EXPECT_FALSE(std::filesystem::exists(exportFolder()));
  }
}

TEST_F(AutoExportTest, firstRunComesAfterOneWaitAndWaitsCountFromTheEndOfEachRun) {
  writeJaneCard();
  auto db = writeJaneChat();
  auto state = controller(std::string("{") + folderJson() + R"(,"selected":["iMessage;-;+15550104477"]})");
  ChangeLog log(*state);
  // A new message after every check, so that every check has a run to make.
  QObject::connect(state.get(), &AppState::autoExportChecked, state.get(),
                   [&] { addMessage(*db, janeChat_, janeHandle_, "more"); });
  waitUntil([&] { return log.checks.size() >= 3; });

  const std::size_t summary = firstStatus(log, "1 chat · 1 selected");
  ASSERT_LT(summary, log.changes.size());
  const std::size_t firstRun = firstStatus(log, "Syncing…");
  ASSERT_LT(firstRun, log.changes.size());
  EXPECT_GT(firstRun, summary);
  // The first run is measured from the summary that ends loading, so at least 150 ms must lie
  // between the two.
  EXPECT_GE(log.changes[firstRun].at - log.changes[summary].at, interval_);
  EXPECT_LT(firstStatus(log, "Added 1 message in 1 chat · 15:04"), log.changes.size());

  // Each later run starts one full interval after the previous check, which ended with its run.
  std::size_t runs = 0;
  // Walks from one "Syncing…" to the next, beginning after the first run. Searching from next + 1
  // keeps a run from being found twice.
  for (std::size_t from = firstRun + 1;; ++runs) {
    const std::size_t next = firstStatus(log, "Syncing…", from);
    if (next == log.changes.size()) break;
    // Searching backwards finds the latest check no later than this run's start, which is the one
    // that ended the run before it.
    const auto previousCheck = std::find_if(log.checks.rbegin(), log.checks.rend(),
                                            [&](auto at) { return at <= log.changes[next].at; });
    ASSERT_NE(previousCheck, log.checks.rend());
    EXPECT_GE(log.changes[next].at - *previousCheck, interval_);
    from = next + 1;
  }
  // Without a later run the loop would have compared nothing and the test would pass empty.
  EXPECT_GE(runs, 1u);
}

TEST_F(AutoExportTest, checksWithNothingChangedMakeNoRunAndAnyChangeMakesOne) {
  writeJaneCard();
  auto db = writeJaneChat();
  auto state = controller(std::string("{") + folderJson() + R"(,"selected":["iMessage;-;+15550104477"]})");
  ChangeLog log(*state);
  // rfind with position 0 is a prefix test, so the time at the end of the text does not matter.
  waitUntil([&] { return state->status().rfind("Added 1 message in 1 chat · ", 0) == 0; });
  const std::size_t afterRun = log.checks.size();
  // Counts changes of the busy flag, not runs: one run makes two, on and off.
  const auto runs = [&] { return log.count(Field::isSyncing); };
  const std::size_t busy = runs();
  waitUntil([&] { return log.checks.size() >= afterRun + 3; });
  EXPECT_EQ(runs(), busy);

  // Each of these is something a run reads or leaves; after each, the next check runs.
  const std::filesystem::path card = home_.contactsFolder() / "personal" / "jane.vcf";
  struct Case {
    const char* label;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"a new message", [&] { addMessage(*db, janeChat_, janeHandle_, "new"); }},
      {"an address card rewritten",
       [&] {
         // The card gets the same bytes back in a newly created file, so a comparison of contents
         // alone would miss this change.
         const std::string bytes = *files::readAll(card);
         std::filesystem::remove(card);
         std::ofstream(card, std::ios::binary) << bytes;
       }},
      {"the export file removed",
       [&] {
         for (const auto& entry : std::filesystem::directory_iterator(exportFolder())) {
           std::filesystem::remove(entry.path());
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t before = runs();
    c.change();
    // Both parts are needed: the count shows that a run has begun, the flag that it has ended.
    waitUntil([&] { return runs() > before && !state->isSyncing(); });
    const std::size_t settled = log.checks.size();
    // Two more checks give a needless second run time to appear; it would raise the count from
    // before + 2 to before + 4.
    waitUntil([&] { return log.checks.size() >= settled + 2; });
    // The run itself leaves nothing for the checks after it.
    EXPECT_EQ(runs(), before + 2);
  }
}

TEST_F(AutoExportTest, switchingAutoSyncOnStartsRunsAtTheNextCheck) {
  writeJaneChat();
  auto state = controller(std::string("{") + folderJson() + R"(,"autoSync":false,"selected":["iMessage;-;+15550104477"]})");
  ChangeLog log(*state);
  // Lets one check pass with the switch off, so the later run can come from nothing but
  // setAutoSync.
  waitUntil([&] { return log.checks.size() >= 1; });
  EXPECT_EQ(firstStatus(log, "Syncing…"), log.changes.size());
  state->setAutoSync(true);
  waitUntil([&] { return state->status().rfind("Added 1 message in 1 chat · ", 0) == 0; });
}

// The selection is not empty but names a chat that the database lacks. The message is assigned
// again at each check, and the busy flag never changes, so no run begins.
TEST_F(AutoExportTest, staleSelectionAsksForAChatAtEveryCheck) {
  writeJaneChat();
  auto state = controller(std::string("{") + folderJson() + R"(,"selected":["gone;-;chat"]})");
  ChangeLog log(*state);
  waitUntil([&] { return log.checks.size() >= 2; });
  const auto statuses = log.statuses();
  EXPECT_GE(std::count(statuses.begin(), statuses.end(), "Select at least one chat"), 2);
  EXPECT_EQ(log.count(Field::isSyncing), 0u);
}

TEST_F(AutoExportTest, aTickWhileAnotherProcessExportsIsSkippedAndSaysSo) {
  writeJaneChat();
  // Another process (vantori-export, say) holds the export lock.
  const std::filesystem::path support = home_.home() / ".local/share/VantoriSync";
  std::filesystem::create_directories(support);
  // A flock belongs to the open file description, so this separate open shuts out the controller
  // although both live in one process.
  const int held = ::open((support / "export.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto state = controller(std::string("{") + folderJson() + R"(,"selected":["iMessage;-;+15550104477"]})");
  ChangeLog log(*state);
  waitUntil([&] { return log.checks.size() >= 2; });
  EXPECT_LT(firstStatus(log, "Another export is running · skipped this time"), log.changes.size());
  // A skipped run may leave the export folder missing or empty; both count as nothing exported.
  EXPECT_TRUE(!std::filesystem::exists(exportFolder()) || std::filesystem::is_empty(exportFolder()));
  // Once the other run is done, the next tick exports.
  ::close(held);
  waitUntil([&] { return state->status().rfind("Added 1 message in 1 chat · ", 0) == 0; });
}

TEST_F(AutoExportTest, aRecurringErrorIsAnnouncedOnceAndStaysUntilARunSucceeds) {
  auto db = writeJaneChat();
  // A non-empty folder where the chat's export file belongs cannot be appended to.
  const auto file = exportFolder() / Exporter::exportFileName("+15550104477", janeChat_);
  // The chat id in the file name is known once writeJaneChat has run. The child folder keeps the
  // path from being a file or an empty folder.
  std::filesystem::create_directories(file / "blocker");
  auto state = controller(std::string("{") + folderJson() + R"(,"selected":["iMessage;-;+15550104477"]})");
  std::vector<QString> announced;
  // The slot takes the first of the signal's arguments; Qt lets a slot accept fewer than the
  // signal sends.
  QObject::connect(state.get(), &AppState::autoExportFailed, [&](const QString& error) { announced.push_back(error); });
  ChangeLog log(*state);
  // Three checks give the same error the chance to be announced again; one announcement is
  // expected.
  waitUntil([&] { return log.checks.size() >= 3; });
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_TRUE(announced.front().startsWith(QStringLiteral("Error: +15550104477: "))) << announced.front().toStdString();
  ASSERT_TRUE(state->autoExportError().has_value());
  // After the first failure no run clears the line: no "Syncing…" until the error is mended.
  const std::size_t failed = firstStatus(log, announced.front().toStdString());
  ASSERT_LT(failed, log.changes.size());
  EXPECT_EQ(firstStatus(log, "Syncing…", failed), log.changes.size());

  // With the path free again the next run succeeds, which clears the stored error and makes no new
  // announcement.
  std::filesystem::remove_all(file);
  waitUntil([&] { return state->status().rfind("Added 1 message in 1 chat · ", 0) == 0; });
  EXPECT_FALSE(state->autoExportError().has_value());
  EXPECT_EQ(announced.size(), 1u);
}

}  // namespace
}  // namespace vantori::testing

namespace vantori::testing {
namespace {

// Each failure is caused after the chats have loaded, so it meets a controller that started
// normally. The second signal argument must name the remedy that fits: another folder for an
// unwritable export, the history for a missing database.
TEST_F(AutoExportTest, anAnnouncedFailureSaysWhereTheNextStepLies) {
  struct Case {
    const char* name;
    std::function<void()> breakIt;  // after the first chat list has loaded
    std::string nextStep;
  };
  const Case cases[] = {
      {"an export file that cannot be written",
       [this] {
         // janeChat_ is read when the function is called, so it holds the id from this case's
         // database.
         std::filesystem::create_directories(exportFolder() / Exporter::exportFileName("+15550104477", janeChat_) /
                                             "blocker");
       },
       "Open Vantori Sync to choose another folder."},
      {"the Messages history gone",
       [this] { std::filesystem::remove(home_.messagesDB()); },
       "Open Vantori Sync to choose the Messages history."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left behind, such as the blocker folder or a deleted database.
    std::filesystem::remove_all(exportFolder());
    std::filesystem::remove(home_.messagesDB());
    writeJaneChat();
    auto state = controller(std::string("{") + folderJson() + R"(,"selected":["iMessage;-;+15550104477"]})");
    waitUntil([&] { return state->chatsLoaded(); });
    c.breakIt();
    std::vector<std::pair<QString, QString>> announced;
    QObject::connect(state.get(), &AppState::autoExportFailed,
                     [&](const QString& error, const QString& step) { announced.emplace_back(error, step); });
    waitUntil([&] { return !announced.empty(); });
    EXPECT_TRUE(announced.front().first.startsWith(QStringLiteral("Error: "))) << announced.front().first.toStdString();
    EXPECT_EQ(announced.front().second.toStdString(), c.nextStep);
    EXPECT_TRUE(state->lastRunFailed());
  }
}

}  // namespace
}  // namespace vantori::testing
