/*
 * Tests how the application starts and presents itself: command-line switches, tray icon and panel
 * placement, the autostart entry, and the lock and socket that tie one instance to a home. Rules
 * that need no running app are called directly on VantoriSyncApp or Autostart and checked against
 * tables, while command-line behaviour is judged by the exit code and output of the built program.
 * The file tests work in a FixtureHome and ask processPlaces() again after the environment
 * changes, because the expected paths follow from it. RunningInstance keeps a first instance alive
 * in this process for other programs to meet.
 */
#include "ui/vantori_sync_app.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLocalServer>
#include <QLockFile>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <QPainter>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "sample/temp_dir.h"
#include "tests/support/fixture_home.h"
#include "tests/ui/qt_app.h"
#include "tests/ui/run_program.h"
#include "ui/autostart.h"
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

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Entry, snapshotSwitchNeedsAnExactMatchFollowedByAFolder) {
  // Relative folders are expected back as absolute paths: with /work as the working folder,
  // "shots" must come out as /work/shots.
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

TEST(Entry, helpAndVersionAnswerOnStandardOutput) {
  const auto help = runProgram({vantoriSyncExecutable(), "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.err, "");
  // rfind with start position 0 can match only at the very beginning, so it serves as a prefix
  // test here and further down.
  EXPECT_EQ(help.out.rfind("Usage: vantori-sync", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("--snapshot FOLDER"), std::string::npos);

  const auto version = runProgram({vantoriSyncExecutable(), "--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(version.out.rfind("vantori-sync ", 0), 0u) << version.out;
  EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1);
}

TEST(Entry, badArgumentsExitTwoWithTheProgramNameAndAHint) {
  // One of each sort that must be refused: an unknown long switch, an unknown short one, a stray
  // word, and the = form that snapshotFolder passes over as no match. Standard output stays empty,
  // so the complaint goes to standard error alone.
  for (const char* bad : {"--bogus", "-x", "stray", "--snapshot=/tmp/a"}) {
    SCOPED_TRACE(bad);
    const auto result = runProgram({vantoriSyncExecutable(), bad});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("vantori-sync: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(bad), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("\nTry 'vantori-sync --help'"), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2);
  }
}

TEST(Entry, withoutADisplayItSaysSoInOneLineAndExitsOne) {
  FixtureHome home;
  // QT_QPA_PLATFORM is listed beside the two display variables because an inherited value such as
  // offscreen would let Qt start without any display, and the message would not appear.
  const auto result = runProgram({vantoriSyncExecutable()}, {},
                                 {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
                                  {"QT_QPA_PLATFORM", std::nullopt}});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind("vantori-sync: no display", 0), 0u) << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

TEST(Entry, panelSitsNextToTheTrayIconInsideTheScreen) {
  const QRect screen(0, 0, 1920, 1080);
  const QSize panel(400, 600);
  struct Case {
    const char* name;
    QRect anchor;
    QPoint expected;
  };
  // The expected points centre the panel on the icon with a gap of 4, then keep it on the screen.
  // The middle icon spans 900 to 923, its centre rounds down to 911, and 911 - 200 gives x = 711;
  // y is 0 + 24 + 4 = 28. At the right corner x stops at 1920 - 400 = 1520. An icon at 1050 leaves
  // no room below, so the panel goes above it: 1050 - 600 - 4 = 446.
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
  // A colour stored multiplied by its alpha loses a little on the way back to plain ARGB: 200 *
  // 128 / 255 rounds to 100, and 100 * 255 / 128 gives 199. Hence the small tolerances here.
  EXPECT_NEAR(qAlpha(icon.pixel(2, 1)), 128, 1);
  EXPECT_NEAR(qRed(icon.pixel(2, 1)), 200, 2);
}

// WCAG relative luminance of an opaque colour.
double luminance(QRgb rgb) {
  // Undoes the sRGB curve for one channel: dark values lie on a straight segment, the others on a
  // power curve. 10 gives 0.039 and takes the first branch, 11 gives 0.043 and takes the second.
  // The three weights below sum to 1, so black ends at 0 and white at 1.
  const auto channel = [](int value) {
    const double c = value / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(qRed(rgb)) + 0.7152 * channel(qGreen(rgb)) + 0.0722 * channel(qBlue(rgb));
}

double contrast(QRgb a, QRgb b) {
  // The lighter colour is divided by the darker, so the order of the arguments does not matter.
  // White against black gives 1.05 / 0.05 = 21, and a colour against itself gives 1. The added
  // 0.05 also keeps black from causing a division by zero.
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The share of the icon's visible pixels that, drawn on `background`, stand out from it by 3:1.
double legibleShare(const QImage& icon, const QColor& background) {
  // The icon is drawn first because contrast depends on the blended colour that reaches the panel.
  // Visibility is read from the icon itself, as an RGB32 canvas keeps no alpha.
  QImage onPanel(icon.size(), QImage::Format_RGB32);
  onPanel.fill(background);
  QPainter painter(&onPanel);
  painter.drawImage(0, 0, icon);
  painter.end();
  const QImage alpha = icon.convertToFormat(QImage::Format_ARGB32);
  int visible = 0, legible = 0;
  for (int y = 0; y < icon.height(); ++y) {
    for (int x = 0; x < icon.width(); ++x) {
      // Faint pixels, such as smoothed edges, count neither for nor against. With 200 visible
      // pixels, 50 legible ones give 0.25, just enough for the tray test.
      if (qAlpha(alpha.pixel(x, y)) < 128) continue;
      ++visible;
      if (contrast(onPanel.pixel(x, y), background.rgb()) >= 3.0) ++legible;
    }
  }
  // An icon with nothing visible scores 0, so a blank picture fails the test instead of dividing
  // by zero.
  return visible == 0 ? 0 : static_cast<double>(legible) / visible;
}

TEST(Entry, trayIconStandsOutOnLightAndDarkPanels) {
  qtApp();
  // Without the image, the first row of icons would hold nullopt like the second and test the same
  // case twice, and the dereference at the end of this test would have no value to read.
  ASSERT_TRUE(Look::menuBarImage().has_value());
  const struct {
    const char* name;
    std::optional<QImage> shape;
  } icons[] = {{"menu-bar image", Look::menuBarImage()}, {"text.bubble", std::nullopt}};
  // White and light grey panels (GNOME, KDE Breeze), dark grey and black ones.
  const QColor panels[] = {QColor(0xFF, 0xFF, 0xFF), QColor(0xEF, 0xF0, 0xF1), QColor(0x30, 0x30, 0x30),
                           QColor(0x00, 0x00, 0x00)};
  using State = VantoriSyncApp::TrayState;
  const struct {
    const char* name;
    State state;
  } states[] = {{"idle", State::idle}, {"syncing", State::syncing}, {"error", State::error}};
  for (const auto& icon : icons) {
    std::vector<QImage> variants;
    for (const auto& state : states) {
      const QImage image = VantoriSyncApp::trayImage(icon.shape, state.state);
      ASSERT_FALSE(image.isNull());
      for (const QColor& panel : panels) {
        SCOPED_TRACE(std::string(icon.name) + ", " + state.name + ", on " + panel.name().toStdString());
        // Enough of the bubble to read as its shape: its edge on light panels, its body on dark ones.
        EXPECT_GE(legibleShare(image, panel), 0.25);
      }
      variants.push_back(image.convertToFormat(QImage::Format_ARGB32));
    }
    // Each state reads as its own picture: a badge of a tenth of the icon or more tells them apart.
    for (std::size_t a = 0; a < variants.size(); ++a) {
      for (std::size_t b = a + 1; b < variants.size(); ++b) {
        SCOPED_TRACE(std::string(icon.name) + ": " + states[a].name + " against " + states[b].name);
        ASSERT_EQ(variants[a].size(), variants[b].size());
        int differing = 0;
        for (int y = 0; y < variants[a].height(); ++y) {
          for (int x = 0; x < variants[a].width(); ++x) differing += variants[a].pixel(x, y) != variants[b].pixel(x, y);
        }
        // Integer division rounds the limit down: an icon of 22 by 22 has 484 pixels and needs 48
        // that differ.
        EXPECT_GE(differing, variants[a].width() * variants[a].height() / 10);
      }
    }
  }
  // The plain recolouring of the template, by contrast, vanishes on one of them.
  const QImage plain = VantoriSyncApp::monochrome(*Look::menuBarImage(), QColor(0x20, 0x1C, 0x1E));
  // This tint has a luminance of about 0.012, which against black gives 0.062 / 0.05, or roughly
  // 1.25:1, far short of 3:1. It shows that the limit used above can tell a legible icon from a
  // lost one.
  EXPECT_LT(legibleShare(plain, QColor(0x00, 0x00, 0x00)), 0.25);
}

TEST(Entry, theTrayShowsAnErrorBeforeARunAndItsTooltipTheStatusLine) {
  using State = VantoriSyncApp::TrayState;
  struct Case {
    bool isSyncing;
    bool needsAccess;
    bool lastRunFailed;
    State state;
  };
  // Trouble outranks activity: a run in progress still shows the error while access is missing or
  // the last run failed. Only with both of those clear does isSyncing decide the state.
  const Case cases[] = {
      {false, false, false, State::idle},  {true, false, false, State::syncing},
      {false, true, false, State::error},  {false, false, true, State::error},
      {true, false, true, State::error},   {true, true, false, State::error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "syncing " << c.isSyncing << ", needs access " << c.needsAccess
                                      << ", last run failed " << c.lastRunFailed);
    EXPECT_EQ(VantoriSyncApp::trayState(c.isSyncing, c.needsAccess, c.lastRunFailed), c.state);
  }
  EXPECT_EQ(VantoriSyncApp::trayToolTip("Up to date \u00B7 15:04"), QStringLiteral("Vantori Sync\nUp to date \u00B7 15:04"));
  EXPECT_EQ(VantoriSyncApp::trayToolTip(""), QStringLiteral("Vantori Sync"));
  // The note drops the leading "Error: " from the status text, since its summary already tells of
  // the failure, and puts the hint on a second line.
  const auto [summary, body] = VantoriSyncApp::failureNote(QStringLiteral("Error: Mom: Permission denied"),
                                                           QStringLiteral("Open Vantori Sync to choose another folder."));
  EXPECT_EQ(summary, QStringLiteral("The automatic export failed"));
  EXPECT_EQ(body, QStringLiteral("Mom: Permission denied\nOpen Vantori Sync to choose another folder."));
}

TEST(Entry, startAtLoginWritesAndRemovesTheAutostartEntry) {
  FixtureHome home;
  const fs::path config = home.home() / "elsewhere";
  // Points outside the usual .config folder, so the paths below prove that XDG_CONFIG_HOME is
  // followed.
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  EXPECT_EQ(Autostart::entryPath(testing::processPlaces().config), config / "autostart" / "app.vantori.VantoriSync.desktop");
  EXPECT_EQ(Autostart::earlierEntryPath(testing::processPlaces().config), config / "autostart" / "vantori-sync.desktop");
  EXPECT_FALSE(Autostart::isEnabled(testing::processPlaces().config));
  ASSERT_TRUE(Autostart::setEnabled(testing::processPlaces().config, true, "/opt/Vantori Sync/bin/vantori-sync"));
  const std::string text = readText(Autostart::entryPath(testing::processPlaces().config));
  // This path holds a space, so it must be quoted; the paths without one are expected bare in the
  // table further down. The newlines on both sides tie the match to a whole line.
  EXPECT_NE(text.find("\nExec=\"/opt/Vantori Sync/bin/vantori-sync\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=app.vantori.VantoriSync\n"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\n", 0), 0u);
  EXPECT_TRUE(Autostart::isEnabled(testing::processPlaces().config));
  ASSERT_TRUE(Autostart::setEnabled(testing::processPlaces().config, false, ""));
  EXPECT_FALSE(fs::exists(Autostart::entryPath(testing::processPlaces().config)));
  EXPECT_FALSE(Autostart::isEnabled(testing::processPlaces().config));
  EXPECT_TRUE(Autostart::setEnabled(testing::processPlaces().config, false, ""));  // nothing to remove is fine
}

// The autostart folder as an earlier version and the user may have left it: an entry under the
// old name, ours, either switched off with Hidden=true, or missing.
enum class Planted { none, on, hidden };

void plantEntry(const fs::path& path, Planted entry, const std::string& program) {
  // Returns before making the folder, so the functions under test can also meet a home where no
  // autostart folder was planted.
  if (entry == Planted::none) return;
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "[Desktop Entry]\nType=Application\nName=Vantori Sync\nExec=" << program << "\n"
                      << (entry == Planted::hidden ? "Hidden=true\n" : "");
}

TEST(Entry, anEarlierVersionsAutostartEntryGivesWayToOurs) {
  enum class Step { turnOn, turnOff, replaceEarlier };
  struct Case {
    const char* name;
    Planted earlier;
    Planted ours;
    Step step;
    // An entry under either name counts as enabled, provided it is not hidden.
    bool enabledBefore;
    std::optional<std::string> oursAfter;  // the Exec line left in our entry; none when it is gone
  };
  const std::string program = "/usr/bin/vantori-sync";
  // Differs from program, so the Exec line tells an untouched entry from a rewritten one.
  const std::string kept = "Exec=/old/vantori-sync";  // what a planted entry says
  // An active earlier entry leads to one of ours naming the current program, even where ours was
  // hidden; a hidden earlier entry on its own is removed and nothing is written. Where ours was on
  // beside a hidden earlier one, ours stays but its Exec line is rewritten, so "kept" in that
  // title means the entry and not its text. With no earlier entry, replaceEarlier leaves ours
  // alone, Hidden=true included.
  const Case cases[] = {
      {"earlier on, turned on", Planted::on, Planted::none, Step::turnOn, true, "Exec=" + program},
      {"earlier hidden, turned on", Planted::hidden, Planted::none, Step::turnOn, false, "Exec=" + program},
      {"earlier on, turned off", Planted::on, Planted::none, Step::turnOff, true, std::nullopt},
      {"both on, turned off", Planted::on, Planted::on, Step::turnOff, true, std::nullopt},
      {"earlier on, replaced at start", Planted::on, Planted::none, Step::replaceEarlier, true, "Exec=" + program},
      {"earlier on, ours hidden, replaced", Planted::on, Planted::hidden, Step::replaceEarlier, true, "Exec=" + program},
      {"earlier hidden, removed at start", Planted::hidden, Planted::none, Step::replaceEarlier, false, std::nullopt},
      {"earlier hidden, ours on, kept", Planted::hidden, Planted::on, Step::replaceEarlier, true, "Exec=" + program},
      {"only ours, left as it is", Planted::none, Planted::on, Step::replaceEarlier, true, kept},
      {"only ours hidden, left as it is", Planted::none, Planted::hidden, Step::replaceEarlier, false, kept},
      {"nothing, nothing written", Planted::none, Planted::none, Step::replaceEarlier, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureHome home;
    plantEntry(Autostart::earlierEntryPath(testing::processPlaces().config), c.earlier, "/old/vantori-sync");
    plantEntry(Autostart::entryPath(testing::processPlaces().config), c.ours, "/old/vantori-sync");
    EXPECT_EQ(Autostart::isEnabled(testing::processPlaces().config), c.enabledBefore);
    bool done = false;
    switch (c.step) {
      case Step::turnOn: done = Autostart::setEnabled(testing::processPlaces().config, true, program); break;
      case Step::turnOff: done = Autostart::setEnabled(testing::processPlaces().config, false, program); break;
      case Step::replaceEarlier: done = Autostart::replaceEarlierEntry(testing::processPlaces().config, program); break;
    }
    EXPECT_TRUE(done);
    // symlink_status does not follow links, so even a dangling link left under the old name would
    // be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Autostart::earlierEntryPath(testing::processPlaces().config))));
    if (c.oursAfter) {
      const std::string text = readText(Autostart::entryPath(testing::processPlaces().config));
      EXPECT_NE(text.find("\n" + *c.oursAfter + "\n"), std::string::npos) << text;
      // An entry still marked Hidden=true must read as switched off, and one without the mark as
      // on.
      EXPECT_EQ(Autostart::isEnabled(testing::processPlaces().config), text.find("Hidden=true") == std::string::npos);
    } else {
      EXPECT_FALSE(fs::exists(Autostart::entryPath(testing::processPlaces().config)));
      EXPECT_FALSE(Autostart::isEnabled(testing::processPlaces().config));
    }
  }
}

TEST(Entry, startingReplacesAnEarlierVersionsAutostartEntry) {
  qtApp();
  FixtureHome home;
  // The entry has to lie there before start(), which does the replacing. The app runs inside the
  // test process, so the path written is that of the test program and not of vantori-sync.
  plantEntry(Autostart::earlierEntryPath(testing::processPlaces().config), Planted::on, "/old/vantori-sync");
  auto scene = std::make_unique<VantoriSyncApp>();
  ASSERT_TRUE(scene->start());
  EXPECT_FALSE(fs::exists(Autostart::earlierEntryPath(testing::processPlaces().config)));
  EXPECT_EQ(readText(Autostart::entryPath(testing::processPlaces().config)), Autostart::entryText(QCoreApplication::applicationFilePath().toStdString()));
  EXPECT_TRUE(Autostart::isEnabled(testing::processPlaces().config));
}

TEST(Entry, instanceDependsOnTheHome) {
  FixtureHome first;
  // The path must be stable for one home, or a second start could not find the first, and must
  // differ between homes, so that their instances never meet.
  const QString a = VantoriSyncApp::instancePath(testing::processPlaces());
  EXPECT_EQ(VantoriSyncApp::instancePath(testing::processPlaces()), a);
  FixtureHome second;
  EXPECT_NE(VantoriSyncApp::instancePath(testing::processPlaces()), a);
}

// One environment variable set (or unset) for a scope, the earlier value restored after.
class ScopedVariable {
 public:
  // Copies the earlier value into a string, because the pointer from getenv may no longer be valid
  // once the variable changes. An unset variable is kept apart from an empty one, so the
  // destructor can restore either.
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
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> earlier_;
};

mode_t modeOf(const fs::path& path) {
  // lstat looks at the path itself, so a link is not mistaken for the folder behind it. The mask
  // keeps the sticky and set-id bits, which lets 01777 be told from 0777. A failed lookup gives 0,
  // which equals none of the modes expected below.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

TEST(Entry, instanceLivesInTheRuntimeFolderOrElseAPrivateFolderOfOursInTheCache) {
  FixtureHome home;
  // Both variables are removed so that the defaults apply. Locals are destroyed in reverse order,
  // so the earlier values are back before the home goes.
  ScopedVariable runtime("XDG_RUNTIME_DIR", std::nullopt);
  ScopedVariable cache("XDG_CACHE_HOME", std::nullopt);
  const fs::path ours = home.home() / ".cache" / "VantoriSync";
  const QString inCache = VantoriSyncApp::instancePath(testing::processPlaces());
  EXPECT_EQ(fs::path(inCache.toStdString()).parent_path(), ours);
  EXPECT_EQ(modeOf(ours), 0700u);

  // Found wider, it is narrowed again.
  fs::permissions(ours, fs::perms::all);
  EXPECT_EQ(VantoriSyncApp::instancePath(testing::processPlaces()), inCache);
  EXPECT_EQ(modeOf(ours), 0700u);

  const fs::path otherCache = home.home() / "cache-elsewhere";
  {
    ScopedVariable moved("XDG_CACHE_HOME", otherCache.string());
    EXPECT_EQ(fs::path(VantoriSyncApp::instancePath(testing::processPlaces()).toStdString()).parent_path(), otherCache / "VantoriSync");
    EXPECT_EQ(modeOf(otherCache / "VantoriSync"), 0700u);
  }

  // A private runtime folder is used; a shared one (like /tmp) is not.
  const fs::path privateRuntime = home.home() / "run";
  fs::create_directory(privateRuntime);
  // A new folder gets whatever the umask leaves, often 0755, so the private mode is set outright.
  fs::permissions(privateRuntime, fs::perms::owner_all);
  {
    ScopedVariable set("XDG_RUNTIME_DIR", privateRuntime.string());
    EXPECT_EQ(fs::path(VantoriSyncApp::instancePath(testing::processPlaces()).toStdString()).parent_path(), privateRuntime);
  }
  const fs::path sharedRuntime = home.home() / "shared";
  fs::create_directory(sharedRuntime);
  fs::permissions(sharedRuntime, fs::perms::all | fs::perms::sticky_bit);
  {
    ScopedVariable set("XDG_RUNTIME_DIR", sharedRuntime.string());
    EXPECT_EQ(VantoriSyncApp::instancePath(testing::processPlaces()), inCache);
    // The refused folder must keep its mode; narrowing applies to our own cache folder, not to one
    // that others share.
    EXPECT_EQ(modeOf(sharedRuntime), 01777u);
  }

  // Our folder replaced by a link to somewhere else: no private place, so no lock at all.
  fs::remove_all(ours);
  fs::create_directory(sharedRuntime / "target");
  fs::create_directory_symlink(sharedRuntime / "target", ours);
  EXPECT_EQ(VantoriSyncApp::instancePath(testing::processPlaces()), QString());
  // An empty target shows that the link was not followed to put a lock or socket there.
  EXPECT_TRUE(fs::is_empty(sharedRuntime / "target"));
}

TEST(Entry, aLockAndSocketPlantedByAnotherUserAreIgnoredNotObeyed) {
  if (::getuid() != 0) GTEST_SKIP() << "planting files of another owner needs root";
  qtApp();
  FixtureHome home;
  ScopedVariable runtime("XDG_RUNTIME_DIR", std::nullopt);
  ScopedVariable cache("XDG_CACHE_HOME", std::nullopt);
  constexpr uid_t kOther = 4242;
  const QString path = VantoriSyncApp::instancePath(testing::processPlaces());
  ASSERT_FALSE(path.isEmpty());
  const std::string lockPath = path.toStdString() + ".lock";

  // A live lock and a listening socket, as a running instance of another user would hold them.
  QLockFile plantedLock(QString::fromStdString(lockPath));
  ASSERT_TRUE(plantedLock.tryLock(0));
  QLocalServer plantedServer;
  ASSERT_TRUE(plantedServer.listen(path));
  // Ownership changes only after locking and listening, so both are live while seeming to belong
  // to someone else.
  ASSERT_EQ(::chown(lockPath.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chown(path.toStdString().c_str(), kOther, kOther), 0);

  auto scene = std::make_unique<VantoriSyncApp>();
  EXPECT_TRUE(scene->start());
  // The planted server learns of a connection through the event loop; without this turn, the check
  // below could pass even if the app had connected.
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
  // Root could still write in this folder, so the empty path comes from its owner and not from
  // denied access.
  EXPECT_EQ(VantoriSyncApp::instancePath(testing::processPlaces()), QString());
  auto unguarded = std::make_unique<VantoriSyncApp>();
  EXPECT_TRUE(unguarded->start());
}

// A running first instance in this process, on the offscreen platform (no tray: an ordinary window).
class RunningInstance : public ::testing::Test {
 protected:
  // ASSERT_TRUE returns from the function it stands in, which a constructor does not allow, so the
  // start happens here. home_ is already built by then, and the app starts in the fixture home.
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
  // The request is handled by this process's event loop, so a check straight after runProgram
  // could come too early; qWaitFor keeps events running for up to 5 seconds.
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
  // A plain second start exits with 0 as well, so it is the pictures that prove the snapshot was
  // taken.
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(fs::exists(folder / "dropdown-list.png"));
  EXPECT_TRUE(fs::exists(folder / "dropdown-qr.png"));
  EXPECT_TRUE(fs::exists(folder / "dropdown-access.png"));
}

TEST_F(RunningInstance, thePanelKeepsItsSearchWhenClosedAndReopened) {
  auto& panel = scene_->panel();
  QTest::keyClicks(panel.searchField(), QStringLiteral("mom"));
  // Hiding stands for closing the panel. The equal addresses at the end show that showPanel()
  // brings back the same widget instead of building a new one, so the typed text is still in it.
  panel.hide();
  scene_->showPanel();
  EXPECT_TRUE(panel.isVisible());
  EXPECT_EQ(panel.search(), QStringLiteral("mom"));
  EXPECT_EQ(&scene_->panel(), &panel);
}

}  // namespace
}  // namespace vantori
