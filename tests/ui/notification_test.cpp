// Desktop notifications on a real notification daemon (dunst) on a private D-Bus session, watched
// with dbus-monitor: the call the program makes is the call the daemon answers.

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "export/exporter.h"
#include "sample/messages_db_builder.h"
#include "tests/support/fixture_home.h"
#include "tests/ui/qt_app.h"
#include "app/app_state.h"
#include "ui/desktop_notifier.h"
#include "ui/vantori_sync_app.h"

namespace vantori {
namespace {

using testing::FixtureHome;
using testing::qtApp;

const char* const kTools[] = {"dbus-daemon", "dbus-monitor", "Xvfb", "dunst"};

// The first tool of kTools that is not installed, or none.
std::optional<std::string> missingTool() {
  for (const char* tool : kTools) {
    if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) return tool;
  }
  return std::nullopt;
}

// A child process that ends with the test.
class Child {
 public:
  Child(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment) {
    process_.setProcessEnvironment(environment);
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.start(program, arguments);
  }
  ~Child() {
    process_.terminate();
    if (!process_.waitForFinished(5000)) process_.kill();
    process_.waitForFinished(5000);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() { return process_.waitForStarted(10000); }
  bool running() const { return process_.state() == QProcess::Running; }
  // Everything the child has written to standard output so far.
  const QByteArray& output() {
    output_ += process_.readAllStandardOutput();
    return output_;
  }
  // The first line of standard output, waiting for it up to `timeout`.
  QByteArray firstLine(std::chrono::milliseconds timeout) {
    // The line read is the outcome: a timeout gives what came so far.
    static_cast<void>(
        QTest::qWaitFor([&] { return output().contains('\n') || !running(); }, static_cast<int>(timeout.count())));
    return output().left(output().indexOf('\n')).trimmed();
  }
  QString errors() { return QString::fromLocal8Bit(process_.readAllStandardError()); }

 private:
  QProcess process_;
  QByteArray output_;
};

// A private D-Bus session bus, with this process connected to it by name.
class PrivateSession : public ::testing::Test {
 protected:
  void SetUp() override {
    qtApp();
    if (const auto missing = missingTool()) {
      GTEST_SKIP() << missing->c_str() << " is missing (scripts/install-deps test installs it)";
    }
    environment_ = QProcessEnvironment::systemEnvironment();
    bus_ = std::make_unique<Child>(QStringLiteral("dbus-daemon"),
                                   QStringList{QStringLiteral("--session"), QStringLiteral("--nofork"),
                                               QStringLiteral("--print-address=1")},
                                   environment_);
    ASSERT_TRUE(bus_->started()) << "dbus-daemon did not start";
    address_ = QString::fromUtf8(bus_->firstLine(std::chrono::seconds(20)));
    ASSERT_FALSE(address_.isEmpty()) << "dbus-daemon printed no address: " << bus_->errors().toStdString();
    environment_.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address_);
    connection_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address_, kConnection));
    ASSERT_TRUE(connection_->isConnected()) << connection_->lastError().message().toStdString();
  }

  void TearDown() override {
    connection_.reset();
    QDBusConnection::disconnectFromBus(kConnection);
  }

  // Starts dunst on an X server of its own and waits until it owns the notifications name.
  void startDaemon() {
    xvfb_ = std::make_unique<Child>(
        QStringLiteral("Xvfb"),
        QStringList{QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                    QStringLiteral("640x480x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")},
        environment_);
    ASSERT_TRUE(xvfb_->started()) << "Xvfb did not start";
    const QByteArray display = xvfb_->firstLine(std::chrono::seconds(30));
    ASSERT_FALSE(display.isEmpty()) << "Xvfb gave no display: " << xvfb_->errors().toStdString();
    QProcessEnvironment daemonEnvironment = environment_;
    daemonEnvironment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":") + QString::fromLatin1(display));
    daemonEnvironment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    daemon_ = std::make_unique<Child>(QStringLiteral("dunst"), QStringList(), daemonEnvironment);
    ASSERT_TRUE(daemon_->started()) << "dunst did not start";
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return !daemon_->running() ||
                 connection_->interface()->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications")).value();
        },
        30000));
    ASSERT_TRUE(daemon_->running()) << "dunst ended: " << daemon_->errors().toStdString();
  }

  // Starts dbus-monitor on the bus, watching Notify calls, and waits until it listens.
  void startMonitor() {
    monitor_ = std::make_unique<Child>(
        QStringLiteral("dbus-monitor"),
        QStringList{QStringLiteral("--address"), address_,
                    QStringLiteral("type='method_call',interface='org.freedesktop.Notifications',member='Notify'")},
        environment_);
    ASSERT_TRUE(monitor_->started()) << "dbus-monitor did not start";
    // It has become a monitor once it loses its own name.
    ASSERT_TRUE(QTest::qWaitFor([&] { return monitor_->output().contains("member=NameLost") || !monitor_->running(); },
                                20000));
    ASSERT_TRUE(monitor_->running()) << "dbus-monitor ended: " << monitor_->errors().toStdString();
  }

  static constexpr const char* kConnection = "vantori-test-session";
  QProcessEnvironment environment_;
  QString address_;
  std::unique_ptr<Child> bus_;
  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> daemon_;
  std::unique_ptr<Child> monitor_;
  std::unique_ptr<QDBusConnection> connection_;
};

TEST_F(PrivateSession, aFailingAutomaticRunReachesTheDaemonWithItsNextStep) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_NO_FATAL_FAILURE(startMonitor());

  // One chat, selected, whose export file is blocked by a folder in its place.
  FixtureHome home;
  std::int64_t chat = 0;
  {
    testing::MessagesDbBuilder db(home.messagesDB());
    const auto handle = db.addHandle("+15550001");
    chat = db.addChat({.guid = "iMessage;-;+15550001", .identifier = "+15550001", .style = 45});
    db.join(chat, handle);
    db.addMessage(chat, {.date = 700000000, .handleID = handle, .text = "Hi"});
  }
  const std::filesystem::path exports = home.home() / "Exports";
  std::filesystem::create_directories(exports / Exporter::exportFileName("+15550001", chat) / "blocker");
  std::filesystem::create_directories(home.home() / ".config" / "VantoriSync");
  std::ofstream(home.home() / ".config" / "VantoriSync" / "VantoriSync.json")
      << R"({"folder":")" << exports.string() << R"(","selected":["iMessage;-;+15550001"]})";

  VantoriSyncApp::Options options;
  options.seams.autoExportInterval = std::chrono::milliseconds(100);
  options.bus = *connection_;
  VantoriSyncApp scene(home.places(), options);
  ASSERT_TRUE(scene.start());
  EXPECT_FALSE(scene.usesTray());  // offscreen: no tray, and the note goes out all the same
  ASSERT_TRUE(QTest::qWaitFor([&] { return scene.lastNotification().has_value(); }, 30000))
      << scene.app().status();
  EXPECT_GT(*scene.lastNotification(), 0u);  // dunst's id for it
  EXPECT_EQ(scene.shownTrayState(), VantoriSyncApp::TrayState::error);

  ASSERT_TRUE(QTest::qWaitFor([&] { return monitor_->output().contains("member=Notify"); }, 10000));
  const std::string call = monitor_->output().toStdString();
  // app_name, replaces_id, app_icon, summary, body, in that order.
  const std::string expected = std::string("   string \"Vantori Sync\"\n   uint32 0\n") +
                               "   string \"app.vantori.VantoriSync\"\n" +
                               "   string \"The automatic export failed\"\n   string \"+15550001: ";
  EXPECT_NE(call.find(expected), std::string::npos) << call;
  EXPECT_NE(call.find("\nOpen Vantori Sync to choose another folder.\"\n"), std::string::npos) << call;
  // Said once: the error recurs at every check, the note does not.
  int checks = 0;
  QObject::connect(&scene.app(), &AppState::autoExportChecked, [&] { ++checks; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return checks >= 3; }, 20000));
  EXPECT_EQ(monitor_->output().count("member=Notify"), 1) << monitor_->output().toStdString();
}

TEST_F(PrivateSession, withoutADaemonTheNotifierReportsThatNoNoteWasShown) {
  DesktopNotifier notifier(*connection_);
  std::optional<std::optional<quint32>> outcome;
  notifier.notify(QStringLiteral("Summary"), QStringLiteral("Body"), [&](std::optional<quint32> id) { outcome = id; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 20000));
  EXPECT_EQ(*outcome, std::nullopt);
}

}  // namespace
}  // namespace vantori
