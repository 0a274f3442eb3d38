#pragma once

#include <QApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_seams.h"
#include "app/app_state.h"
#include "sample/messages_db_builder.h"
#include "tests/support/fixture_home.h"

namespace vantori::testing {

// A chooser (of folders, or of sources) that answers as told and remembers where it was asked to
// start.
template <typename Chooser>
class Scripted final : public Chooser {
 public:
  std::optional<std::filesystem::path> choose(const std::filesystem::path& initialFolder) override {
    asked.push_back(initialFolder);
    return answer;
  }
  std::optional<std::filesystem::path> answer;
  std::vector<std::filesystem::path> asked;
};
using ScriptedChooser = Scripted<FolderChooser>;
using ScriptedSourceChooser = Scripted<SourceChooser>;

// A URL opener that keeps the URLs instead of handing them to the desktop.
class KeptUrls final : public UrlOpener {
 public:
  void open(const std::string& url) override { urls.push_back(url); }
  std::vector<std::string> urls;
};

// A clock that always reads the same instant.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point at) : at_(at) {}
  std::chrono::system_clock::time_point now() const override { return at_; }

 private:
  std::chrono::system_clock::time_point at_;
};

// A local address that tests choose: loopback, so that links stay on this machine, or none.
class FixedAddress final : public AddressLookup {
 public:
  explicit FixedAddress(std::optional<std::string> address) : address_(std::move(address)) {}
  std::optional<std::string> localIPv4() const override { return address_; }

 private:
  std::optional<std::string> address_;
};

// 2024-06-01 15:04:00 UTC: reads "15:04" in a 24-hour locale.
inline constexpr std::chrono::sys_seconds kFixedNow{std::chrono::seconds(1'717'254'240)};

// Every assignment the controller announced, with the status text and busy flag at that moment.
struct Change {
  AppState::Field field;
  std::string status;
  bool isSyncing;
  std::chrono::steady_clock::time_point at;
};

// Records changed() and autoExportChecked() of one controller.
class ChangeLog {
 public:
  explicit ChangeLog(AppState& state);
  ~ChangeLog();
  ChangeLog(const ChangeLog&) = delete;
  ChangeLog& operator=(const ChangeLog&) = delete;
  std::vector<Change> changes;
  std::vector<std::chrono::steady_clock::time_point> checks;

  // The status texts assigned so far, in order.
  std::vector<std::string> statuses() const;
  std::size_t count(AppState::Field field) const;

 private:
  QMetaObject::Connection changed_;
  QMetaObject::Connection checked_;
};

// A fresh home (HOME, XDG_*), an offscreen QApplication in a 24-hour locale and UTC, and seams
// that tests read back. Each test case is its own process.
class AppFixture : public ::testing::Test {
 protected:
  AppFixture();
  ~AppFixture() override;

  // The seams with this fixture's chooser, URL opener, clock, address and interval.
  AppSeams seams() const;

  // The address book: one card for Jane Doe, +1 555 010 4477.
  void writeJaneCard() const;

  // A Messages database with one one-to-one chat with Jane (no display name) holding `messages`
  // messages; returns the builder for more rows.
  std::unique_ptr<MessagesDbBuilder> writeJaneChat(int messages = 1);

  // Adds one message to `chatID` from `handleID`.
  void addMessage(MessagesDbBuilder& db, std::int64_t chatID, std::int64_t handleID, const std::string& text);

  // Writes the preferences file as given (a JSON object text) before any controller reads it.
  void writePreferences(const std::string& json) const;

  // The preferences file.
  std::filesystem::path preferencesFile() const;

  // Runs the event loop until `done` holds; fails the test after `timeout`.
  static bool waitUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // The export folder used by tests that export (stored as "folder").
  std::filesystem::path exportFolder() const { return home_.home() / "Exports"; }

  FixtureHome home_;
  std::unique_ptr<QApplication> app_;
  std::shared_ptr<ScriptedChooser> chooser_ = std::make_shared<ScriptedChooser>();
  std::shared_ptr<ScriptedSourceChooser> sourceChooser_ = std::make_shared<ScriptedSourceChooser>();
  std::shared_ptr<KeptUrls> urls_ = std::make_shared<KeptUrls>();
  std::optional<std::string> address_ = "127.0.0.1";
  std::chrono::milliseconds interval_ = std::chrono::hours(1);
  std::int64_t janeHandle_ = 0;
  std::int64_t janeChat_ = 0;
  std::string janeGuid_;
};

}  // namespace vantori::testing
