#include "ui/vantori_sync_app.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLocalServer>
#include <QLockFile>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fixture_home.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/qt_app.h"
#include "tests/ui/run_program.h"
#include "ui/content_view.h"
#include "ui/look.h"
#include "ui/toolkit.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;
using testing::FixtureHome;
using testing::qtApp;
using testing::runProgram;
using testing::vantoriSyncExecutable;

TEST(Entry, snapshotSwitchNeedsAnExactMatchFollowedByAFolder) {
  const fs::path cwd = fs::current_path();
  struct Case {
    std::vector<std::string> arguments;
    std::optional<fs::path> folder;
  };
  const Case cases[] = {
      {{"vantori-sync"}, std::nullopt},
      {{"vantori-sync", "--snapshot"}, std::nullopt},                   // last: ignored
      {{"vantori-sync", "-x", "--snapshot"}, std::nullopt},             // last: ignored
      {{"vantori-sync", "--snapshot=/tmp/a"}, std::nullopt},            // only begins with it
      {{"vantori-sync", "--SNAPSHOT", "/tmp/a"}, std::nullopt},         // other case
      {{"vantori-sync", "--snapshot", "/tmp/a"}, fs::path("/tmp/a")},
      {{"vantori-sync", "--snapshot", "/tmp/a", "--snapshot", "/tmp/b"}, fs::path("/tmp/a")},  // first match
      {{"vantori-sync", "--snapshot", "--snapshot"}, cwd / "--snapshot"},  // whatever follows
      {{"vantori-sync", "--snapshot", "shots"}, cwd / "shots"},             // relative to the working folder
      {{"vantori-sync", "--snapshot", "/tmp/a", "extra"}, fs::path("/tmp/a")},
      {{"--snapshot", "/tmp/p"}, fs::path("/tmp/p")},  // the scan starts at the program path
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.arguments) joined += a + " ";
    SCOPED_TRACE(joined);
    EXPECT_EQ(VantoriSyncApp::snapshotFolder(c.arguments), c.folder);
  }
}

TEST(Entry, panelSitsNextToTheTrayIconInsideTheScreen) {
  const QRect screen(0, 0, 1920, 1080);
  const QSize panel(400, 600);
  struct Case {
    const char* name;
    QRect anchor;
    QPoint expected;
  };
  const Case cases[] = {
      {"top bar, middle", QRect(900, 0, 24, 24), QPoint(711, 28)},
      {"top bar, right corner", QRect(1890, 2, 24, 24), QPoint(1520, 30)},
      {"bottom bar, right corner", QRect(1880, 1050, 24, 24), QPoint(1520, 446)},
      {"bottom bar, left corner", QRect(0, 1050, 24, 24), QPoint(0, 446)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QPoint at = VantoriSyncApp::panelPosition(c.anchor, panel, screen);
    EXPECT_EQ(at, c.expected);
    EXPECT_TRUE(screen.contains(QRect(at, panel)));
  }
  // A screen smaller than the panel: the top-left corner stays visible.
  EXPECT_EQ(VantoriSyncApp::panelPosition(QRect(10, 10, 20, 20), panel, QRect(0, 0, 300, 500)), QPoint(0, 0));
}

TEST(Entry, trayTemplateIsRecolouredKeepingItsShape) {
  QImage image(4, 2, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  image.setPixel(1, 0, qRgba(0, 0, 0, 255));
  image.setPixel(2, 1, qRgba(0, 0, 0, 128));
  const QImage icon = VantoriSyncApp::monochrome(image, QColor(200, 100, 50)).convertToFormat(QImage::Format_ARGB32);
  EXPECT_EQ(icon.pixel(1, 0), qRgba(200, 100, 50, 255));
  EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0);
  EXPECT_NEAR(qAlpha(icon.pixel(2, 1)), 128, 1);
  EXPECT_NEAR(qRed(icon.pixel(2, 1)), 200, 2);
}

TEST(Entry, trayShowsTheMenuBarImageOrElseTheTextBubble) {
  qtApp();
  const QColor color(0xF4, 0xED, 0xE2);
  const QImage fallback = VantoriSyncApp::trayImage(std::nullopt, color);
  EXPECT_EQ(fallback, ui::iconImage(QStringLiteral("text.bubble"), 64, color));
  ASSERT_TRUE(Look::menuBarImage().has_value());
  const QImage image = VantoriSyncApp::trayImage(Look::menuBarImage(), color);
  EXPECT_EQ(image.size(), Look::menuBarImage()->size());
  EXPECT_NE(image, fallback);
  // Monochrome: every visible pixel has the one colour.
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb pixel = image.convertToFormat(QImage::Format_ARGB32).pixel(x, y);
      if (qAlpha(pixel) == 255) {
        EXPECT_EQ(pixel, color.rgb());
      }
    }
  }
}

TEST(Entry, instanceDependsOnTheHome) {
  FixtureHome first;
  const QString a = VantoriSyncApp::instancePath();
  EXPECT_EQ(VantoriSyncApp::instancePath(), a);
  FixtureHome second;
  EXPECT_NE(VantoriSyncApp::instancePath(), a);
}

// One environment variable set (or unset) for a scope, the earlier value restored after.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* earlier = std::getenv(name)) earlier_ = earlier;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (earlier_) {
      ::setenv(name_, earlier_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> earlier_;
};

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

TEST(Entry, instanceLivesInTheRuntimeFolderOrElseAPrivateFolderOfOursInTheCache) {
  FixtureHome home;
  ScopedVariable runtime("XDG_RUNTIME_DIR", std::nullopt);
  ScopedVariable cache("XDG_CACHE_HOME", std::nullopt);
  const fs::path ours = home.home() / ".cache" / "VantoriSync";
  const QString inCache = VantoriSyncApp::instancePath();
  EXPECT_EQ(fs::path(inCache.toStdString()).parent_path(), ours);
  EXPECT_EQ(modeOf(ours), 0700u);

  // Found wider, it is narrowed again.
  fs::permissions(ours, fs::perms::all);
  EXPECT_EQ(VantoriSyncApp::instancePath(), inCache);
  EXPECT_EQ(modeOf(ours), 0700u);

  const fs::path otherCache = home.home() / "cache-elsewhere";
  {
    ScopedVariable moved("XDG_CACHE_HOME", otherCache.string());
    EXPECT_EQ(fs::path(VantoriSyncApp::instancePath().toStdString()).parent_path(), otherCache / "VantoriSync");
    EXPECT_EQ(modeOf(otherCache / "VantoriSync"), 0700u);
  }

  // A private runtime folder is used; a shared one (like /tmp) is not.
  const fs::path privateRuntime = home.home() / "run";
  fs::create_directory(privateRuntime);
  fs::permissions(privateRuntime, fs::perms::owner_all);
  {
    ScopedVariable set("XDG_RUNTIME_DIR", privateRuntime.string());
    EXPECT_EQ(fs::path(VantoriSyncApp::instancePath().toStdString()).parent_path(), privateRuntime);
  }
  const fs::path sharedRuntime = home.home() / "shared";
  fs::create_directory(sharedRuntime);
  fs::permissions(sharedRuntime, fs::perms::all | fs::perms::sticky_bit);
  {
    ScopedVariable set("XDG_RUNTIME_DIR", sharedRuntime.string());
    EXPECT_EQ(VantoriSyncApp::instancePath(), inCache);
    EXPECT_EQ(modeOf(sharedRuntime), 01777u);
  }

  // Our folder replaced by a link to somewhere else: no private place, so no lock at all.
  fs::remove_all(ours);
  fs::create_directory(sharedRuntime / "target");
  fs::create_directory_symlink(sharedRuntime / "target", ours);
  EXPECT_EQ(VantoriSyncApp::instancePath(), QString());
  EXPECT_TRUE(fs::is_empty(sharedRuntime / "target"));
}

TEST(Entry, aLockAndSocketPlantedByAnotherUserAreIgnoredNotObeyed) {
  if (::getuid() != 0) GTEST_SKIP() << "planting files of another owner needs root";
  qtApp();
  FixtureHome home;
  ScopedVariable runtime("XDG_RUNTIME_DIR", std::nullopt);
  ScopedVariable cache("XDG_CACHE_HOME", std::nullopt);
  constexpr uid_t kOther = 4242;
  const QString path = VantoriSyncApp::instancePath();
  ASSERT_FALSE(path.isEmpty());
  const std::string lockPath = path.toStdString() + ".lock";

  // A live lock and a listening socket, as a running instance of another user would hold them.
  QLockFile plantedLock(QString::fromStdString(lockPath));
  ASSERT_TRUE(plantedLock.tryLock(0));
  QLocalServer plantedServer;
  ASSERT_TRUE(plantedServer.listen(path));
  ASSERT_EQ(::chown(lockPath.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chown(path.toStdString().c_str(), kOther, kOther), 0);

  auto scene = std::make_unique<VantoriSyncApp>();
  EXPECT_TRUE(scene->start());
  QCoreApplication::processEvents();
  EXPECT_FALSE(plantedServer.hasPendingConnections());
  struct stat info {};
  ASSERT_EQ(::lstat(lockPath.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, ::getuid());
  ASSERT_EQ(::lstat(path.toStdString().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, ::getuid());
  scene.reset();

  // Our cache folder owned by another: not ours to use, so the program runs without a lock.
  const fs::path ours = home.home() / ".cache" / "VantoriSync";
  ASSERT_EQ(::chown(ours.c_str(), kOther, kOther), 0);
  EXPECT_EQ(VantoriSyncApp::instancePath(), QString());
  auto unguarded = std::make_unique<VantoriSyncApp>();
  EXPECT_TRUE(unguarded->start());
}

// A running first instance in this process, on the offscreen platform (no tray: an ordinary window).
class RunningInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    qtApp();
    scene_ = std::make_unique<VantoriSyncApp>();
    ASSERT_TRUE(scene_->start());
  }
  void TearDown() override { scene_.reset(); }

  FixtureHome home_;
  std::unique_ptr<VantoriSyncApp> scene_;
};

TEST_F(RunningInstance, withoutATrayThePanelIsAnOrdinaryWindowTitledVantoriSync) {
  EXPECT_FALSE(scene_->usesTray());
  EXPECT_TRUE(scene_->panel().isVisible());
  EXPECT_EQ(scene_->panel().windowTitle(), QStringLiteral("Vantori Sync"));
  EXPECT_EQ(scene_->panel().size(), QSize(400, 600));
}

TEST_F(RunningInstance, secondStartShowsTheFirstPanelAndExits) {
  scene_->panel().hide();
  const auto second = runProgram({vantoriSyncExecutable()});
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return scene_->panel().isVisible(); }, 5000));
}

TEST_F(RunningInstance, snapshotAsTheLastArgumentStartsNormally) {
  // A normal start meets the running instance, shows its panel and leaves.
  scene_->panel().hide();
  const auto second = runProgram({vantoriSyncExecutable(), "--snapshot"});
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return scene_->panel().isVisible(); }, 5000));
}

TEST_F(RunningInstance, snapshotIsNotBlockedByARunningInstance) {
  const fs::path folder = home_.home() / "shots";
  const auto result = runProgram({vantoriSyncExecutable(), "--snapshot", folder.string()});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(fs::exists(folder / "dropdown-list.png"));
  EXPECT_TRUE(fs::exists(folder / "dropdown-qr.png"));
  EXPECT_TRUE(fs::exists(folder / "dropdown-access.png"));
}

TEST_F(RunningInstance, thePanelKeepsItsSearchWhenClosedAndReopened) {
  auto& panel = scene_->panel();
  QTest::keyClicks(panel.searchField(), QStringLiteral("mom"));
  panel.hide();
  scene_->showPanel();
  EXPECT_TRUE(panel.isVisible());
  EXPECT_EQ(panel.search(), QStringLiteral("mom"));
  EXPECT_EQ(&scene_->panel(), &panel);
}

}  // namespace
}  // namespace vantori
