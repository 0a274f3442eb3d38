#include <ZXing/DecodeHints.h>
#include <ZXing/ImageView.h>
#include <ZXing/ReadBarcode.h>

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <QApplication>

#include "app/app_state.h"
#include "sample/temp_dir.h"
#include "tests/support/fixture_home.h"
#include "tests/ui/qt_app.h"
#include "tests/ui/run_program.h"
#include "ui/content_view.h"
#include "ui/snapshot.h"
#include "ui/toolkit.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;
using testing::FixtureHome;
using testing::qtApp;
using testing::runProgram;
using testing::TempDir;
using testing::vantoriSyncExecutable;

const char* const kFiles[] = {"dropdown-list.png", "dropdown-qr.png", "dropdown-access.png"};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

QImage load(const fs::path& path) { return QImage(QString::fromStdString(path.string())).convertToFormat(QImage::Format_RGB32); }

testing::ProgramResult snapshot(const fs::path& folder) {
  return runProgram({vantoriSyncExecutable(), "--snapshot", folder.string()});
}

// The palette as drawn, in 8 bits.
const QRgb kCanvas = qRgb(0x00, 0x00, 0x00);
const QRgb kCard = qRgb(0x11, 0x0D, 0x0F);
const QRgb kRaised = qRgb(0x1E, 0x17, 0x1B);
const QRgb kCream = qRgb(0xF4, 0xED, 0xE2);
const QRgb kCoral = qRgb(0xF1, 0x73, 0x5E);

// The rows (in pixels) of `image` in column `x` from `top` to `bottom` whose colour is `color`.
int countInColumn(const QImage& image, int x, int top, int bottom, QRgb color) {
  int count = 0;
  for (int y = top; y < bottom; ++y) count += (image.pixel(x, y) & 0xFFFFFF) == (color & 0xFFFFFF) ? 1 : 0;
  return count;
}

// The heights (in pixels) of the runs of row and field fill (raised or card) in column `x`, top to
// bottom; runs shorter than a few pixels (edges, text) are left out.
std::vector<int> fillRuns(const QImage& image, int x) {
  std::vector<int> runs;
  int run = 0;
  for (int y = 0; y <= image.height(); ++y) {
    const QRgb pixel = y < image.height() ? image.pixel(x, y) & 0xFFFFFF : 0xFFFFFFFF;
    if (pixel == (kRaised & 0xFFFFFF) || pixel == (kCard & 0xFFFFFF)) {
      ++run;
      continue;
    }
    if (run >= 8) runs.push_back(run);
    run = 0;
  }
  return runs;
}

TEST(Snapshot, writesThreeImagesOfTheRightSizesIntoANewFolderWithParents) {
  FixtureHome home;
  const fs::path folder = home.home() / "not" / "there" / "yet";
  const auto result = snapshot(folder);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output, "");  // nothing printed
  const QSize sizes[] = {{800, 1200}, {800, 1320}, {800, 1200}};
  for (std::size_t i = 0; i < std::size(kFiles); ++i) {
    SCOPED_TRACE(kFiles[i]);
    ASSERT_TRUE(fs::is_regular_file(folder / kFiles[i]));
    EXPECT_EQ(readFile(folder / kFiles[i]).substr(1, 3), "PNG");
    EXPECT_EQ(load(folder / kFiles[i]).size(), sizes[i]);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 3);
}

TEST(Snapshot, onAnEmptyHomeItWritesNothingButItsThreeImages) {
  FixtureHome home;
  const fs::path folder = home.home() / "shots";
  ASSERT_EQ(snapshot(folder).exitCode, 0);
  std::vector<std::string> written;
  for (const auto& entry : fs::recursive_directory_iterator(home.home())) {
    written.push_back(fs::relative(entry.path(), home.home()).string());
  }
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"shots", "shots/dropdown-access.png", "shots/dropdown-list.png",
                                               "shots/dropdown-qr.png"}));
  EXPECT_FALSE(fs::exists(home.home() / ".local/share/VantoriSync/pairing.json"));
}

TEST(Snapshot, runningTwiceReplacesTheImages) {
  FixtureHome home;
  const fs::path folder = home.home() / "shots";
  ASSERT_EQ(snapshot(folder).exitCode, 0);
  for (const char* name : kFiles) std::ofstream(folder / name, std::ios::trunc) << "old";
  ASSERT_EQ(snapshot(folder).exitCode, 0);
  for (const char* name : kFiles) {
    SCOPED_TRACE(name);
    EXPECT_NE(readFile(folder / name), "old");
    EXPECT_FALSE(load(folder / name).isNull());
  }
}

TEST(Snapshot, uncreatableFolderWritesNothingAndStillExitsZero) {
  FixtureHome home;
  const fs::path blocker = home.home() / "a-file";
  std::ofstream(blocker) << "not a folder";
  const fs::path folder = blocker / "inside";
  const auto result = snapshot(folder);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output, "");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(readFile(blocker), "not a folder");
}

TEST(Snapshot, leavesThePreferencesUntouched) {
  FixtureHome home;
  const fs::path store = home.home() / ".config" / "VantoriSync" / "VantoriSync.json";
  // Without a store, none is made.
  ASSERT_EQ(snapshot(home.home() / "one").exitCode, 0);
  EXPECT_FALSE(fs::exists(store));

  fs::create_directories(store.parent_path());
  const std::string stored = R"({"autoSync":false,"folder":"/srv/exports","selected":["chat7","chat9"]})";
  std::ofstream(store) << stored;
  const auto before = fs::last_write_time(store);
  ASSERT_EQ(snapshot(home.home() / "two").exitCode, 0);
  EXPECT_EQ(readFile(store), stored);
  EXPECT_EQ(fs::last_write_time(store), before);
}

TEST(Snapshot, qrImageDecodesToTheSampleAddress) {
  FixtureHome home;
  const fs::path folder = home.home() / "shots";
  ASSERT_EQ(snapshot(folder).exitCode, 0);
  const QImage image = load(folder / "dropdown-qr.png").convertToFormat(QImage::Format_Grayscale8);
  ASSERT_FALSE(image.isNull());
  const ZXing::ImageView view(image.constBits(), image.width(), image.height(), ZXing::ImageFormat::Lum,
                              static_cast<int>(image.bytesPerLine()));
  const ZXing::Result result = ZXing::ReadBarcode(view, ZXing::DecodeHints().setFormats(ZXing::BarcodeFormat::QRCode));
  ASSERT_TRUE(result.isValid());
  EXPECT_EQ(result.text(), Snapshot::kSampleAddress);
  EXPECT_EQ(std::string(Snapshot::kSampleAddress).size(), 27u);
  EXPECT_EQ(std::string(Snapshot::kSampleAddress).rfind("https://", 0), 0u);
  EXPECT_TRUE(std::string(Snapshot::kSampleAddress).ends_with("/example"));
}

TEST(Snapshot, sampledColoursMatchThePalette) {
  FixtureHome home;
  const fs::path folder = home.home() / "shots";
  ASSERT_EQ(snapshot(folder).exitCode, 0);
  const QImage list = load(folder / "dropdown-list.png");
  const QImage qr = load(folder / "dropdown-qr.png");
  const QImage access = load(folder / "dropdown-access.png");
  ASSERT_FALSE(list.isNull() || qr.isNull() || access.isNull());

  // Canvas: the panel's margin, in every image.
  for (const QImage* image : {&list, &qr, &access}) {
    EXPECT_EQ(image->pixel(8, 8) & 0xFFFFFF, kCanvas & 0xFFFFFF);
    EXPECT_EQ(image->pixel(image->width() - 8, image->height() - 8) & 0xFFFFFF, kCanvas & 0xFFFFFF);
  }
  // Card: the access card below its buttons; unselected rows in the list. Raised: the selected row.
  EXPECT_EQ(access.pixel(400, 900) & 0xFFFFFF, kCard & 0xFFFFFF);
  EXPECT_GT(countInColumn(list, 44, 256, 1000, kCard), 300);
  EXPECT_GT(countInColumn(list, 44, 256, 400, kRaised), 40);
  // The coral selection mark of the first row (10 points across, 35 points from the left edge).
  EXPECT_GT(countInColumn(list, 70, 256, 400, kCoral), 8);
  EXPECT_EQ(countInColumn(list, 70, 400, 900, kCoral), 0);  // no other row is selected
  // The cream tile behind the QR code: 264 points across, so a column through it near its left
  // edge is cream for most of its height.
  EXPECT_GT(countInColumn(qr, 148, 0, qr.height(), kCream), 480);
  EXPECT_LT(countInColumn(list, 148, 0, list.height(), kCream), 100);  // text only
}

TEST(Snapshot, listRowsKeepTheHeightTheyHaveInTheLivePanel) {
  FixtureHome home;
  const fs::path folder = home.home() / "shots";
  ASSERT_EQ(snapshot(folder).exitCode, 0);
  const QImage shot = load(folder / "dropdown-list.png");
  ASSERT_FALSE(shot.isNull());

  qtApp();
  AppState app(AppState::preview, testing::processPlaces());
  Snapshot::state(app);
  app.setSelected({"chat0"});
  ContentView live(app);
  live.setAttribute(Qt::WA_DontShowOnScreen);
  live.show();
  QApplication::processEvents();
  const QImage liveImage = ui::render(live, 2).convertToFormat(QImage::Format_RGB32);

  // A column right of every text: the search field, then one run per row.
  const int x = 680;
  const std::vector<int> shotRuns = fillRuns(shot, x);
  const std::vector<int> liveRuns = fillRuns(liveImage, x);
  SCOPED_TRACE(::testing::PrintToString(shotRuns) + " " + ::testing::PrintToString(liveRuns));
  ASSERT_EQ(shotRuns.size(), 7u);  // the field and all six rows
  ASSERT_GE(liveRuns.size(), 6u);  // the field and at least five whole rows in the scroll area
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(shotRuns[i], liveRuns[i]);
  }
  EXPECT_EQ(shotRuns[6], liveRuns[2]);  // the last row, unselected like the second
}

TEST(Snapshot, secondSnapshotArgumentIsTakenAsTheFolderUnderTheWorkingDirectory) {
  FixtureHome home;
  TempDir work;
  const auto result = runProgram({vantoriSyncExecutable(), "--snapshot", "--snapshot"}, work.path());
  EXPECT_EQ(result.exitCode, 0);
  for (const char* name : kFiles) EXPECT_TRUE(fs::exists(work.path() / "--snapshot" / name)) << name;
}

TEST(Snapshot, relativeFolderIsResolvedAgainstTheWorkingDirectoryAndLaterArgumentsIgnored) {
  FixtureHome home;
  TempDir work;
  const auto result = runProgram({vantoriSyncExecutable(), "-v", "--snapshot", "out/images", "--other", "x"}, work.path());
  EXPECT_EQ(result.exitCode, 0);
  for (const char* name : kFiles) EXPECT_TRUE(fs::exists(work.path() / "out" / "images" / name)) << name;
  EXPECT_FALSE(fs::exists(work.path() / "x"));
}

}  // namespace
}  // namespace vantori
