#include "app/app_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "export/exporter.h"
#include "tests/app/app_fixture.h"

namespace vantori::testing {
namespace {

using namespace std::chrono_literals;
using Field = AppState::Field;

class AutoExportTest : public AppFixture {
 protected:
  AutoExportTest() { interval_ = 150ms; }

  std::unique_ptr<AppState> controller(const std::string& preferencesJson) {
    writePreferences(preferencesJson);
    return std::make_unique<AppState>(seams());
  }

  std::string folderJson() const { return R"("folder":")" + exportFolder().string() + R"(")"; }
};

// Index of the first status change reading `text`, or changes.size().
std::size_t firstStatus(const ChangeLog& log, const std::string& text, std::size_t from = 0) {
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
  const Case cases[] = {
      {"autoSync off", false, true, true},
      {"nothing selected", true, false, true},
      {"no access", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home_.messagesDB());
    if (c.database) writeJaneChat();
    const std::string selected = c.selection ? R"(["iMessage;-;+15550104477"])" : "[]";
    auto state = controller(std::string("{") + folderJson() + R"(,"autoSync":)" + (c.autoSync ? "true" : "false") +
                            R"(,"selected":)" + selected + "}");
    ChangeLog log(*state);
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
  waitUntil([&] { return log.checks.size() >= 3; });

  const std::size_t summary = firstStatus(log, "1 chats · 1 selected");
  ASSERT_LT(summary, log.changes.size());
  const std::size_t firstRun = firstStatus(log, "Syncing…");
  ASSERT_LT(firstRun, log.changes.size());
  EXPECT_GT(firstRun, summary);
  EXPECT_GE(log.changes[firstRun].at - log.changes[summary].at, interval_);
  EXPECT_LT(firstStatus(log, "Added 1 messages · 15:04"), log.changes.size());

  // Each later run starts one full interval after the previous check, which ended with its run.
  std::size_t runs = 0;
  for (std::size_t from = firstRun + 1;; ++runs) {
    const std::size_t next = firstStatus(log, "Syncing…", from);
    if (next == log.changes.size()) break;
    const auto previousCheck = std::find_if(log.checks.rbegin(), log.checks.rend(),
                                            [&](auto at) { return at <= log.changes[next].at; });
    ASSERT_NE(previousCheck, log.checks.rend());
    EXPECT_GE(log.changes[next].at - *previousCheck, interval_);
    from = next + 1;
  }
  EXPECT_GE(runs, 1u);
}

TEST_F(AutoExportTest, switchingAutoSyncOnStartsRunsAtTheNextCheck) {
  writeJaneChat();
  auto state = controller(std::string("{") + folderJson() + R"(,"autoSync":false,"selected":["iMessage;-;+15550104477"]})");
  ChangeLog log(*state);
  waitUntil([&] { return log.checks.size() >= 1; });
  EXPECT_EQ(firstStatus(log, "Syncing…"), log.changes.size());
  state->setAutoSync(true);
  waitUntil([&] { return state->status().rfind("Added 1 messages · ", 0) == 0; });
}

TEST_F(AutoExportTest, staleSelectionAsksForAChatAtEveryCheck) {
  writeJaneChat();
  auto state = controller(std::string("{") + folderJson() + R"(,"selected":["gone;-;chat"]})");
  ChangeLog log(*state);
  waitUntil([&] { return log.checks.size() >= 2; });
  const auto statuses = log.statuses();
  EXPECT_GE(std::count(statuses.begin(), statuses.end(), "Select at least one chat"), 2);
  EXPECT_EQ(log.count(Field::isSyncing), 0u);
}

TEST_F(AutoExportTest, aRecurringErrorIsAnnouncedOnceAndStaysUntilARunSucceeds) {
  auto db = writeJaneChat();
  // A non-empty folder where the chat's export file belongs cannot be appended to.
  const auto file = exportFolder() / Exporter::exportFileName("+15550104477", janeChat_);
  std::filesystem::create_directories(file / "blocker");
  auto state = controller(std::string("{") + folderJson() + R"(,"selected":["iMessage;-;+15550104477"]})");
  std::vector<QString> announced;
  QObject::connect(state.get(), &AppState::autoExportFailed, [&](const QString& error) { announced.push_back(error); });
  ChangeLog log(*state);
  waitUntil([&] { return log.checks.size() >= 3; });
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_TRUE(announced.front().startsWith(QStringLiteral("Error: +15550104477: "))) << announced.front().toStdString();
  ASSERT_TRUE(state->autoExportError().has_value());
  // After the first failure no run clears the line: no "Syncing…" until the error is mended.
  const std::size_t failed = firstStatus(log, announced.front().toStdString());
  ASSERT_LT(failed, log.changes.size());
  EXPECT_EQ(firstStatus(log, "Syncing…", failed), log.changes.size());

  std::filesystem::remove_all(file);
  waitUntil([&] { return state->status().rfind("Added 1 messages · ", 0) == 0; });
  EXPECT_FALSE(state->autoExportError().has_value());
  EXPECT_EQ(announced.size(), 1u);
}

}  // namespace
}  // namespace vantori::testing
