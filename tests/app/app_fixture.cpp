/*
 * Sets up a Qt application test and records what a controller signals while it runs. The fixture
 * prepares the environment, starts the application and hands out seams that share the chooser and
 * URL objects with the test body. Tests write their input files, build a controller from those
 * seams, then let waitUntil turn the event loop.
 */
#include "tests/app/app_fixture.h"

#include <QTest>

#include <cstdlib>
#include <fstream>

namespace vantori::testing {
namespace {

// QApplication keeps references to these, so they must live as long as it does.
int gArgc = 1;
char gName[] = "vantori_app_tests";
char* gArgv[] = {gName, nullptr};

}  // namespace

ChangeLog::ChangeLog(AppState& state) {
  changed_ = QObject::connect(&state, &AppState::changed, &state, [this, &state](AppState::Field field) {
    changes.push_back({field, state.status(), state.isSyncing(), std::chrono::steady_clock::now()});
  });
  checked_ = QObject::connect(&state, &AppState::autoExportChecked, &state,
                              [this] { checks.push_back(std::chrono::steady_clock::now()); });
}

// The slots hold this log's address while the state may outlive it, so a signal after destruction
// would write into dead vectors.
ChangeLog::~ChangeLog() {
  QObject::disconnect(changed_);
  QObject::disconnect(checked_);
}

std::vector<std::string> ChangeLog::statuses() const {
  std::vector<std::string> out;
  for (const Change& change : changes) {
    if (change.field == AppState::Field::status) out.push_back(change.status);
  }
  return out;
}

std::size_t ChangeLog::count(AppState::Field field) const {
  std::size_t n = 0;
  for (const Change& change : changes) n += change.field == field ? 1 : 0;
  return n;
}

// The variables come before QApplication, which picks its platform plugin and locale while it is
// constructed.
AppFixture::AppFixture() {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  setenv("TZ", "UTC", 1);
  app_ = std::make_unique<QApplication>(gArgc, gArgv);
}

AppFixture::~AppFixture() = default;

// Clock and address are made anew from the current members, so a test must change address_ or
// interval_ before this call.
AppSeams AppFixture::seams() const {
  AppSeams seams;
  seams.folderChooser = chooser_;
  seams.sourceChooser = sourceChooser_;
  seams.urlOpener = urls_;
  seams.clock = std::make_shared<FixedClock>(kFixedNow);
  seams.addressLookup = std::make_shared<FixedAddress>(address_);
  seams.autoExportInterval = interval_;
  return seams;
}

void AppFixture::writeJaneCard() const {
  const auto folder = home_.contactsFolder() / "personal";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "jane.vcf", std::ios::binary)
      << "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe;Jane;;;\r\nFN:Jane Doe\r\nTEL;TYPE=CELL:+1 555 010 4477\r\nEND:VCARD\r\n";
}

std::unique_ptr<MessagesDbBuilder> AppFixture::writeJaneChat(int messages) {
  auto db = std::make_unique<MessagesDbBuilder>(home_.messagesDB());
  janeHandle_ = db->addHandle("+15550104477");
  janeChat_ = db->addChat({.guid = "iMessage;-;+15550104477", .identifier = "+15550104477", .style = 45});
  janeGuid_ = "iMessage;-;+15550104477";
  db->join(janeChat_, janeHandle_);
  for (int i = 0; i < messages; ++i) addMessage(*db, janeChat_, janeHandle_, "Hello " + std::to_string(i));
  return db;
}

void AppFixture::addMessage(MessagesDbBuilder& db, std::int64_t chatID, std::int64_t handleID,
                            const std::string& text) {
  // Shared by all calls in the process, so dates keep rising even across databases: the first
  // message gets 738,936,060, the second 738,936,120.
  static std::int64_t date = 738'936'000;
  date += 60;
  db.addMessage(chatID, {.date = date, .handleID = handleID, .text = text});
}

void AppFixture::writePreferences(const std::string& json) const {
  std::filesystem::create_directories(preferencesFile().parent_path());
  std::ofstream(preferencesFile(), std::ios::binary) << json;
}

std::filesystem::path AppFixture::preferencesFile() const {
  return home_.home() / ".config" / "VantoriSync" / "VantoriSync.json";
}

// A timeout is a non-fatal failure, so the caller runs on unless it tests the result.
bool AppFixture::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const bool ok = QTest::qWaitFor(done, static_cast<int>(timeout.count()));
  EXPECT_TRUE(ok) << "timed out";
  return ok;
}

}  // namespace vantori::testing
