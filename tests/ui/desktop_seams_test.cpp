/*
 * Checks the desktop's default seams, above all the folder chooser with its real Qt dialog.
 * choose() blocks while that modal dialog is open, so each dialog test first arms a timer through
 * whenDialogShows; its callback inspects and closes the dialog from within the nested event loop,
 * and the value choose() returns is checked afterwards.
 */
#include "ui/desktop_seams.h"

#include <QApplication>
#include <QFileDialog>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "tests/support/fixture_home.h"
#include "tests/ui/qt_app.h"

namespace vantori::testing {
namespace {

// A fresh home and the offscreen QApplication.
class DesktopSeamsTest : public ::testing::Test {
 protected:
  DesktopSeamsTest() { qtApp(); }
  FixtureHome home_;
};

// Runs `act` on the real folder dialog once it is showing.
void whenDialogShows(const std::function<void(QFileDialog&)>& act) {
  // The timer outlives this function and deletes itself once the dialog has appeared, so it must
  // be armed before choose() blocks.
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, poll, [poll, act] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr || !dialog->isVisible()) return;
    // Stopped before act runs, since closing the dialog may process further events and a second
    // tick must not act again.
    poll->stop();
    poll->deleteLater();
    act(*dialog);
  });
  poll->start(10);
}

TEST_F(DesktopSeamsTest, theDesktopsSeamsAreTheDefaultsWithTheRealDialogsAndOpener) {
  const AppSeams seams = desktopSeams();
  ASSERT_TRUE(seams.sourceChooser);
  ASSERT_TRUE(seams.folderChooser && seams.urlOpener && seams.clock && seams.addressLookup);
  EXPECT_EQ(seams.autoExportInterval, std::chrono::seconds(30));
  const auto now = std::chrono::system_clock::now();
  EXPECT_LE(std::chrono::abs(seams.clock->now() - now), std::chrono::seconds(5));
}

TEST_F(DesktopSeamsTest, folderDialogPicksFoldersStartingWhereAsked) {
  const auto start = home_.home() / "Documents";
  const auto target = start / "Exports";
  std::filesystem::create_directories(target);
  QFileDialog::FileMode mode{};
  // The start values are the opposite of those expected, so a callback that never ran cannot pass.
  bool dirsOnly = false;
  bool readOnly = true;
  std::filesystem::path shownAt;
  whenDialogShows([&](QFileDialog& dialog) {
    mode = dialog.fileMode();
    dirsOnly = dialog.testOption(QFileDialog::ShowDirsOnly);
    readOnly = dialog.testOption(QFileDialog::ReadOnly);
    shownAt = dialog.directory().absolutePath().toStdString();
    dialog.selectFile(QString::fromStdString(target.string()));
    static_cast<QDialog&>(dialog).accept();  // public in QDialog, overridden by QFileDialog
  });
  const auto chosen = desktopSeams().folderChooser->choose(start);
  EXPECT_EQ(mode, QFileDialog::Directory);
  EXPECT_TRUE(dirsOnly);
  EXPECT_FALSE(readOnly);  // new folders may be made
  EXPECT_EQ(shownAt, start);
  EXPECT_EQ(chosen, target);
}

TEST_F(DesktopSeamsTest, cancelledFolderDialogGivesNothing) {
  whenDialogShows([](QFileDialog& dialog) { dialog.reject(); });
  EXPECT_EQ(desktopSeams().folderChooser->choose(home_.home()), std::nullopt);
}

}  // namespace
}  // namespace vantori::testing
