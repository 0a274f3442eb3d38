/*
 * Drives a real ContentView through mouse, key and accessibility events and checks both what the
 * panel shows and what its AppState then holds. Data flows both ways: a test sets state on the
 * controller and reads the widgets, or works a widget and reads the controller, and nothing but
 * the controller carries the selection between them. The PanelTest cases start from the same four
 * hand-made chats, while the standalone cases build their own home, and three of those run a
 * normal AppState, the real dialogs or the snapshot layout. Runs and reloads finish in the event
 * loop, so their results are awaited with qWaitFor before anything is checked. The environment,
 * the application object and Look::snapshotting are shared by the whole process, so the cases
 * cannot run in parallel threads.
 */
#include "ui/content_view.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QFileDialog>
#include <QLineEdit>
#include <QTimer>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

#include "app/app_seams.h"
#include "app/app_state.h"
#include "export/exporter.h"
#include "qr/qr.h"
#include "sample/messages_db_builder.h"
#include "tests/support/fixture_home.h"
#include "tests/ui/qt_app.h"
#include "ui/desktop_seams.h"
#include "ui/look.h"

namespace vantori {
namespace {

using testing::FixtureHome;
using testing::qtApp;

// 2025-01-05 12:00:00 UTC in seconds since 2001-01-01.
constexpr AbsoluteTime kJan5 = 1736078400.0 - kReferenceToUnixSeconds;

// Builds a chat as the controller would list it. The display name is just the identifier, so any
// friendlier row title has to come from setTitles, which is keyed by the numeric id, whereas
// selections are keyed by the guid.
ChatInfo chat(std::int64_t id, std::string guid, std::string identifier, bool isGroup, std::int64_t count,
              std::optional<AbsoluteTime> lastDate) {
  ChatInfo info;
  info.id = id;
  info.guid = std::move(guid);
  info.identifier = std::move(identifier);
  info.displayName = info.identifier;
  info.isGroup = isGroup;
  info.messageCount = count;
  info.lastDate = lastDate;
  return info;
}

// A shown panel over a sample controller in a fresh home, in an English locale and UTC.
class PanelTest : public ::testing::Test {
 protected:
  // Runs after home_ has been constructed, so processPlaces() already resolves to the temporary
  // folders. The locale and time zone are set before the controller and view exist because the
  // expected texts, such as "2,203" and "Jan 5, 2025", depend on them.
  void SetUp() override {
    setenv("LC_ALL", "en_US.UTF-8", 1);
    setenv("TZ", "UTC", 1);
    qtApp();
    app_ = std::make_unique<AppState>(AppState::preview, testing::processPlaces());
    // The order given here is the order of the rows, and the arrow, range and title checks rely on
    // it. 259200 seconds is three days, so the second chat's last date is noon on Jan 2; the last
    // two chats have no date at all.
    app_->setChats({chat(1, "chat-milo", "+15550001", false, 2203, kJan5),
                    chat(2, "chat-weekend", "chat123", true, 4485, kJan5 - 259200),
                    chat(3, "chat-mom", "mom@example.com", false, 1310, std::nullopt),
                    chat(4, "chat-unnamed", "+15550009", false, 1, std::nullopt)});
    // Chat 4 is left without a title, which makes its row fall back to the identifier and keeps it
    // out of search results.
    app_->setTitles({{1, "Milo \u2764\uFE0F"}, {2, "The Weekend People"}, {3, "Mom"}});
    app_->setStatus("3 chats \u00B7 0 selected");
    view_ = std::make_unique<ContentView>(*app_);
    view_->show();
    // Clicks need visible widgets, so the case stops here if the window never appears. A fatal
    // failure in SetUp also keeps the test body from running.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
  }

  // Titles of the rows now listed, top to bottom, so one comparison checks both the filtering and
  // the order.
  QStringList rowTitles() const {
    QStringList titles;
    for (ChatRow* row : view_->rows()) titles << row->title();
    return titles;
  }

  // Looks only among the rows now listed: a chat the search filters out gives nullptr, just like
  // one that does not exist. Tests look the row up again for each step rather than keep the
  // pointer across changes.
  ChatRow* row(const QString& title) const {
    for (ChatRow* r : view_->rows()) {
      if (r->title() == title) return r;
    }
    return nullptr;
  }

  // A null or hidden widget fails the test here instead of crashing or clicking nothing. The
  // ASSERT macros return from this helper only, so the calling test goes on after such a failure.
  void click(QWidget* widget) {
    ASSERT_NE(widget, nullptr);
    ASSERT_TRUE(widget->isVisible());
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
  }

  // Clears the field before typing, so a second call replaces the earlier search instead of adding
  // to it. The text arrives as key presses, the way a user enters it.
  void search(const QString& text) {
    view_->searchField()->clear();
    QTest::keyClicks(view_->searchField(), text);
  }

  // Declared first so that it is destroyed last: the view goes, then the controller it refers to,
  // and only then is the home removed and the environment restored.
  FixtureHome home_;
  std::unique_ptr<AppState> app_;
  std::unique_ptr<ContentView> view_;
};

// The spaces are ignored for matching but kept in the stored search text, so the field does not
// change under the user while typing.
TEST_F(PanelTest, searchWithSpacesAroundMomFindsMom) {
  search(QStringLiteral("  mom  "));
  EXPECT_EQ(view_->search(), QStringLiteral("  mom  "));
  EXPECT_EQ(rowTitles(), QStringList{QStringLiteral("Mom")});
}

TEST_F(PanelTest, searchOfOnlySpacesShowsEveryChat) {
  search(QStringLiteral("   "));
  EXPECT_EQ(rowTitles().size(), 4);
}

// The selection does not depend on the filter: the selected chat has no row on screen, yet the
// button still offers a code for it.
TEST_F(PanelTest, searchMatchingNothingShowsNoRowsAndKeepsTheQrButton) {
  app_->setSelected({"chat-mom"});
  search(QStringLiteral("nobody"));
  EXPECT_TRUE(view_->rows().empty());
  EXPECT_TRUE(view_->qrButton()->isVisible());
  EXPECT_EQ(view_->qrButton()->text(), QStringLiteral("Create Vantori QR"));
}

// Search compares titles only. The fourth chat is shown by its identifier, but neither part of
// that identifier nor its guid finds it.
TEST_F(PanelTest, chatWithoutTitleIsListedUnderItsIdentifierAndNeverFound) {
  EXPECT_EQ(rowTitles(), (QStringList{QStringLiteral("Milo \u2764\uFE0F"), QStringLiteral("The Weekend People"),
                                      QStringLiteral("Mom"), QStringLiteral("+15550009")}));
  for (const char* query : {"+1555", "5550009", "chat-unnamed"}) {
    SCOPED_TRACE(query);
    search(QString::fromLatin1(query));
    EXPECT_EQ(row(QStringLiteral("+15550009")), nullptr);
  }
}

// Starts with another chat selected, so the first click has to replace the selection and not just
// add to it. The mark and the row background are checked separately because each has its own pair
// of colours.
TEST_F(PanelTest, clickingARowSelectsItAloneAndClickingItAgainDeselects) {
  app_->setSelected({"chat-milo"});
  click(row(QStringLiteral("Mom")));
  EXPECT_EQ(app_->selected(), std::set<std::string>{"chat-mom"});
  EXPECT_TRUE(row(QStringLiteral("Mom"))->drawnSelected());
  EXPECT_FALSE(row(QStringLiteral("Milo \u2764\uFE0F"))->drawnSelected());
  EXPECT_EQ(row(QStringLiteral("Mom"))->mark().fill(), Look::coral());
  EXPECT_EQ(row(QStringLiteral("Milo \u2764\uFE0F"))->mark().fill(), Look::raised());
  EXPECT_EQ(row(QStringLiteral("Mom"))->fill(), Look::raised());
  EXPECT_EQ(row(QStringLiteral("Milo \u2764\uFE0F"))->fill(), Look::card());
  EXPECT_EQ(view_->qrButton()->text(), QStringLiteral("Create Vantori QR"));
  EXPECT_TRUE(view_->qrButton()->isEnabled());

  // The second click leaves nothing selected, which disables both buttons: a code needs exactly
  // one chat, and a sync needs at least one.
  click(row(QStringLiteral("Mom")));
  EXPECT_TRUE(app_->selected().empty());
  EXPECT_FALSE(row(QStringLiteral("Mom"))->drawnSelected());
  EXPECT_EQ(view_->qrButton()->text(), QStringLiteral("Pick one chat"));
  EXPECT_FALSE(view_->qrButton()->isEnabled());
  EXPECT_FALSE(view_->syncNowButton()->isEnabled());
}

// Two chats are too many for a code but fine for a sync, so the two buttons must differ here.
TEST_F(PanelTest, storedSelectionOfTwoChatsDisablesTheQrButtonButNotSyncNow) {
  app_->setSelected({"chat-milo", "chat-mom"});
  EXPECT_EQ(view_->qrButton()->text(), QStringLiteral("Pick one chat"));
  EXPECT_FALSE(view_->qrButton()->isEnabled());
  EXPECT_TRUE(view_->syncNowButton()->isEnabled());
  // A click on a selected row removes only that chat.
  click(row(QStringLiteral("Milo \u2764\uFE0F")));
  EXPECT_EQ(app_->selected(), std::set<std::string>{"chat-mom"});
}

// Sync now needs both a selection and access. The selection is set once and outlives the loss of
// access, so the button comes back without picking the chat again.
TEST_F(PanelTest, syncNowIsDisabledWithoutSelectionOrAccess) {
  EXPECT_FALSE(view_->syncNowButton()->isEnabled());
  app_->setSelected({"chat-mom"});
  EXPECT_TRUE(view_->syncNowButton()->isEnabled());
  app_->setNeedsAccess(true);
  EXPECT_FALSE(view_->syncNowButton()->isEnabled());
  EXPECT_FALSE(view_->qrButton()->isEnabled());
  app_->setNeedsAccess(false);
  EXPECT_TRUE(view_->syncNowButton()->isEnabled());
}

TEST_F(PanelTest, whileARunIsInProgressOnlyQrAndSyncNowAreDisabled) {
  app_->setOutputFolder(home_.home() / "exports");
  app_->setSelected({"chat-mom"});
  // The result is dropped on purpose of the check: only the state between the start of the run and
  // its first wait matters here, and the assertions up to the next qWaitFor are made before the
  // event loop can finish the run.
  static_cast<void>(app_->prepareTransfer());  // runs until its first wait with isSyncing set
  ASSERT_TRUE(app_->isSyncing());
  EXPECT_FALSE(view_->qrButton()->isEnabled());
  EXPECT_FALSE(view_->syncNowButton()->isEnabled());
  EXPECT_TRUE(view_->changeButton()->isEnabled());
  EXPECT_TRUE(view_->autoSyncSwitch()->isEnabled());
  EXPECT_TRUE(view_->quitButton()->isEnabled());
  // The selection can still be changed during a run; the click replaces Mom with Milo, and that is
  // the selection that enables Sync now once the run is over.
  click(row(QStringLiteral("Milo \u2764\uFE0F")));
  EXPECT_EQ(app_->selected(), std::set<std::string>{"chat-milo"});
  // No Messages database in this home: the run ends with an error and the buttons come back.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app_->isSyncing(); }, 20000));
  EXPECT_TRUE(view_->syncNowButton()->isEnabled());
}

TEST_F(PanelTest, needsAccessShowsTheAccessCardAndTryAgainReloads) {
  // The path lies inside the temporary home, so the card is expected to shorten it to a tilde
  // path, while the cause is shown word for word.
  app_->setAccessProblem(AppState::AccessProblem{home_.home() / "Library/Messages/chat.db", "No such file or folder."});
  app_->setNeedsAccess(true);
  app_->setStatus("Can't read the Messages history");
  EXPECT_EQ(view_->shownArea(), panel::MainArea::access);
  EXPECT_EQ(view_->subtitleText(), QStringLiteral("Needs a copy of your Messages."));
  EXPECT_EQ(view_->statusText(), QStringLiteral("Can't read the Messages history"));
  EXPECT_EQ(view_->accessCauseText(), QStringLiteral("No such file or folder."));
  EXPECT_EQ(view_->accessPathText(), QStringLiteral("~/Library/Messages/chat.db"));
  EXPECT_TRUE(view_->tryAgainButton()->isVisible());
  EXPECT_TRUE(view_->chooseSourceButton()->isVisible());
  EXPECT_FALSE(view_->qrButton()->isVisible());
  EXPECT_EQ(view_->height(), 600);
  EXPECT_FALSE(view_->syncNowButton()->isEnabled());

  // Access granted: a readable database appears, and "Try again" brings the chat list back.
  {
    // The builder lives in its own block so that it is destroyed, and done with the database,
    // before the reload reads the file.
    testing::MessagesDbBuilder db(home_.messagesDB());
    const auto handle = db.addHandle("+15550123");
    const auto id = db.addChat({.guid = "iMessage;-;+15550123", .identifier = "+15550123", .style = 45});
    db.join(id, handle);
    db.addMessage(id, {.date = 700000000, .handleID = handle, .text = "Hi"});
  }
  click(view_->tryAgainButton());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app_->needsAccess(); }, 20000));
  EXPECT_EQ(view_->shownArea(), panel::MainArea::chatList);
  EXPECT_EQ(view_->subtitleText(), QStringLiteral("Keep chats exported, send one to your iPhone."));
  // The reload replaces the four chats from SetUp with what the database holds. No contact gives
  // this handle a name, so the row is titled with the number.
  EXPECT_EQ(rowTitles(), QStringList{QStringLiteral("+15550123")});
}

// The search "m" matches Milo and Mom but not "The Weekend People", so the rows listed after Done
// show that the filter, and not just the field's text, survived the card.
TEST_F(PanelTest, transferCardIs660HighAndDoneReturnsTo600KeepingTheSearch) {
  search(QStringLiteral("m"));
  app_->setTransferFileName("Mom.jsonl");
  app_->setTransferChatTitle("Mom");
  // Setting the code is what switches the panel to the transfer card; the file name and title set
  // before it only fill the card. The image is made at 320 and shown at 240 by 240.
  app_->setTransferQR(QR::image("https://vantori.app/example", 320));
  EXPECT_EQ(view_->shownArea(), panel::MainArea::transfer);
  EXPECT_EQ(view_->height(), 660);
  EXPECT_EQ(view_->width(), 400);
  EXPECT_EQ(view_->subtitleText(), QStringLiteral("Point your iPhone at the code."));
  EXPECT_EQ(view_->transferTitleText(), QStringLiteral("Mom"));
  EXPECT_FALSE(view_->qrImage()->image().isNull());
  EXPECT_EQ(view_->qrImage()->size(), QSize(240, 240));
  EXPECT_FALSE(view_->searchField()->isVisible());

  click(view_->doneButton());
  // Done clears all three transfer values on the controller, so a later code without a title
  // cannot pick up the old one.
  EXPECT_FALSE(app_->transferQR().has_value());
  EXPECT_FALSE(app_->transferFileName().has_value());
  EXPECT_FALSE(app_->transferChatTitle().has_value());
  EXPECT_EQ(view_->shownArea(), panel::MainArea::chatList);
  EXPECT_EQ(view_->height(), 600);
  EXPECT_EQ(view_->search(), QStringLiteral("m"));
  EXPECT_EQ(view_->searchField()->text(), QStringLiteral("m"));
  EXPECT_EQ(rowTitles(), (QStringList{QStringLiteral("Milo \u2764\uFE0F"), QStringLiteral("Mom")}));
}

// With a code but no chat title the card uses a general wording instead of an empty line.
TEST_F(PanelTest, transferCardWithoutTitleReadsThisChat) {
  app_->setTransferQR(QR::image("https://vantori.app/example", 320));
  EXPECT_EQ(view_->transferTitleText(), QStringLiteral("This chat"));
}

// Two separate rules meet here: access decides which card is shown, while the presence of a code
// alone decides between 600 and 660.
TEST_F(PanelTest, accessCardWinsOverTheTransferCardButTheHeightFollowsTheCode) {
  app_->setTransferQR(QR::image("https://vantori.app/example", 320));
  app_->setNeedsAccess(true);
  EXPECT_EQ(view_->shownArea(), panel::MainArea::access);
  EXPECT_EQ(view_->height(), 660);
}

// Covers a folder below the home, the home itself, which has no slash after the tilde, and a
// folder outside it, which stays whole.
TEST_F(PanelTest, outputFolderShowsTheHomeFolderAsTilde) {
  app_->setOutputFolder(home_.home() / "Documents" / "Tolvenar");
  EXPECT_EQ(view_->folderText(), QStringLiteral("~/Documents/Tolvenar"));
  app_->setOutputFolder(home_.home());
  EXPECT_EQ(view_->folderText(), QStringLiteral("~"));
  app_->setOutputFolder("/srv/exports");
  EXPECT_EQ(view_->folderText(), QStringLiteral("/srv/exports"));
}

// Counts are grouped by thousands, a single message takes the singular, and a chat without a date
// loses the whole "last" part along with its comma.
TEST_F(PanelTest, detailLineShowsCountAndLastDateWhenThereIsOne) {
  EXPECT_EQ(row(QStringLiteral("Milo \u2764\uFE0F"))->detail(), QStringLiteral("2,203 messages, last Jan 5, 2025"));
  EXPECT_EQ(row(QStringLiteral("The Weekend People"))->detail(), QStringLiteral("4,485 messages, last Jan 2, 2025"));
  EXPECT_EQ(row(QStringLiteral("+15550009"))->detail(), QStringLiteral("1 message"));
}

TEST_F(PanelTest, groupsCarryTheTwoPeopleIcon) {
  EXPECT_TRUE(row(QStringLiteral("The Weekend People"))->showsGroupIcon());
  EXPECT_FALSE(row(QStringLiteral("Mom"))->showsGroupIcon());
}

// The status is the controller's own text, not counted from the rows: it says 3 chats although
// four are listed.
TEST_F(PanelTest, statusLineAndSubtitleShowTheController) {
  EXPECT_EQ(view_->statusText(), QStringLiteral("3 chats \u00B7 0 selected"));
  EXPECT_EQ(view_->subtitleText(), QStringLiteral("Keep chats exported, send one to your iPhone."));
  app_->setStatus("Up to date \u00B7 9:41 AM");
  EXPECT_EQ(view_->statusText(), QStringLiteral("Up to date \u00B7 9:41 AM"));
}

// The click tests the way from switch to controller and setAutoSync the way back. The start value
// is asserted because the first click must turn it off.
TEST_F(PanelTest, switchAssignsAutoSyncBothWays) {
  ASSERT_TRUE(app_->autoSync());
  EXPECT_TRUE(view_->autoSyncSwitch()->isChecked());
  click(view_->autoSyncSwitch());
  EXPECT_FALSE(app_->autoSync());
  EXPECT_FALSE(view_->autoSyncSwitch()->isChecked());
  app_->setAutoSync(true);
  EXPECT_TRUE(view_->autoSyncSwitch()->isChecked());
}

TEST_F(PanelTest, quitAsksTheApplicationToEnd) {
  int quits = 0;
  // The counter takes the place of the quit action, so the click can be observed while the test
  // process keeps running.
  view_->setQuitAction([&] { ++quits; });
  click(view_->quitButton());
  EXPECT_EQ(quits, 1);
}

// The key goes to the search field and not to the button, since Return is meant to work while
// typing. The spy counts real clicked signals, so a disabled button must give none.
TEST_F(PanelTest, returnPressesTheQrButtonOnlyWhileItIsEnabled) {
  QSignalSpy pressed(view_->qrButton(), &QAbstractButton::clicked);
  view_->searchField()->setFocus();
  QTest::keyClick(view_->searchField(), Qt::Key_Return);
  EXPECT_EQ(pressed.count(), 0);  // "Pick one chat" is disabled

  app_->setOutputFolder(home_.home() / "exports");
  app_->setSelected({"chat-mom"});
  QTest::keyClick(view_->searchField(), Qt::Key_Return);
  EXPECT_EQ(pressed.count(), 1);
  EXPECT_TRUE(app_->isSyncing());  // the transfer preparation started
  // Lets the started run end before the fixture destroys the controller and the home it works in.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app_->isSyncing(); }, 20000));
}

TEST_F(PanelTest, tabMovesThroughTheControlsInOrderWithOneStopForTheList) {
  // The selection does two jobs: it makes Mom's row the list's tab stop, and it enables the QR and
  // Sync now buttons, which Tab would otherwise pass over.
  app_->setSelected({"chat-mom"});
  // Focus is only reported for the active window, so without this QApplication::focusWidget()
  // could be null and the key presses would have no target.
  QApplication::setActiveWindow(view_.get());
  view_->searchField()->setFocus(Qt::TabFocusReason);
  // The list's stop is its selected row; the other rows are reached with the arrows.
  const std::vector<QWidget*> expected = {row(QStringLiteral("Mom")), view_->qrButton(), view_->changeButton(),
                                          view_->autoSyncSwitch(), view_->syncNowButton(), view_->quitButton()};
  for (QWidget* next : expected) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), next) << next->accessibleName().toStdString();
  }
}

TEST_F(PanelTest, arrowsMoveInsideTheListAndTabLeavesItFromTheRowLastReached) {
  QApplication::setActiveWindow(view_.get());
  view_->searchField()->setFocus(Qt::TabFocusReason);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), view_->rows().front());  // nothing selected: the first row
  struct Step {
    Qt::Key key;
    const char* focused;
  };
  // Starts from Milo's row. Down on the last row and Up on the first stay put instead of wrapping
  // round, and Page Down reaches the end because the list has only four rows.
  const Step steps[] = {
      {Qt::Key_Down, "The Weekend People"}, {Qt::Key_Down, "Mom"},  {Qt::Key_Up, "The Weekend People"},
      {Qt::Key_End, "+15550009"},           {Qt::Key_Down, "+15550009"}, {Qt::Key_Home, "Milo \u2764\uFE0F"},
      {Qt::Key_Up, "Milo \u2764\uFE0F"},    {Qt::Key_PageDown, "+15550009"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.focused);
    QTest::keyClick(QApplication::focusWidget(), step.key);
    EXPECT_EQ(QApplication::focusWidget(), row(QString::fromUtf8(step.focused)));
  }
  EXPECT_TRUE(app_->selected().empty());  // moving selects nothing
  // From the last row, Up moves to Mom, so the row that Backtab must return to is neither the
  // first nor the last one and cannot be hit by a default.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), view_->changeButton());  // past the disabled QR button
  // Back again: the stop is the row last reached.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  EXPECT_EQ(QApplication::focusWidget(), row(QStringLiteral("Mom")));
}

TEST_F(PanelTest, controlShiftAndSpaceSelectSeveralChats) {
  // Hides the fixture's click because these steps need modifiers. The row is looked up by title on
  // each call, and a missing one fails before it is used.
  const auto click = [&](const QString& title, Qt::KeyboardModifiers modifiers = {}) {
    ChatRow* target = row(title);
    ASSERT_NE(target, nullptr);
    QTest::mouseClick(target, Qt::LeftButton, modifiers, target->rect().center());
  };
  using Set = std::set<std::string>;
  click(QStringLiteral("The Weekend People"));
  EXPECT_EQ(app_->selected(), Set{"chat-weekend"});
  // The plain click set the start of the range at row 2, so Shift on row 4 takes rows 2 to 4.
  click(QStringLiteral("+15550009"), Qt::ShiftModifier);
  EXPECT_EQ(app_->selected(), (Set{"chat-weekend", "chat-mom", "chat-unnamed"}));
  click(QStringLiteral("Mom"), Qt::ControlModifier);
  EXPECT_EQ(app_->selected(), (Set{"chat-weekend", "chat-unnamed"}));
  EXPECT_FALSE(row(QStringLiteral("Mom"))->drawnSelected());
  EXPECT_TRUE(row(QStringLiteral("+15550009"))->drawnSelected());
  // The range starts where the last toggle was.
  click(QStringLiteral("Milo \u2764\uFE0F"), Qt::ShiftModifier);
  // Ctrl-click on Mom moved the start to row 3, so the range is now rows 1 to 3. It replaces the
  // selection rather than adding to it, which is why the unnamed chat in row 4 drops out.
  EXPECT_EQ(app_->selected(), (Set{"chat-milo", "chat-weekend", "chat-mom"}));
  // Space toggles the row that has the focus, like Ctrl-click.
  ChatRow* unnamed = row(QStringLiteral("+15550009"));
  unnamed->setFocus(Qt::OtherFocusReason);
  QTest::keyClick(unnamed, Qt::Key_Space);
  EXPECT_EQ(app_->selected(), (Set{"chat-milo", "chat-weekend", "chat-mom", "chat-unnamed"}));
  QTest::keyClick(unnamed, Qt::Key_Space);
  EXPECT_EQ(app_->selected(), (Set{"chat-milo", "chat-weekend", "chat-mom"}));
  EXPECT_EQ(view_->qrButton()->text(), QStringLiteral("Pick one chat"));
  EXPECT_FALSE(view_->qrButton()->isEnabled());
  EXPECT_TRUE(view_->syncNowButton()->isEnabled());
  // A plain click still means one chat.
  click(QStringLiteral("+15550009"));
  EXPECT_EQ(app_->selected(), Set{"chat-unnamed"});
}

// Escape undoes one thing at a time: a search on screen is cleared and the panel stays, and only
// the next press dismisses it. The counter stands in for the dismissal, so the same view can be
// used throughout.
TEST_F(PanelTest, escapeClearsTheSearchFirstAndThenDismisses) {
  int dismissed = 0;
  view_->setDismissAction([&] { ++dismissed; });
  QApplication::setActiveWindow(view_.get());
  view_->searchField()->setFocus();
  QTest::keyClicks(view_->searchField(), QStringLiteral("mom"));
  ASSERT_EQ(view_->rows().size(), 1u);
  QTest::keyClick(view_->searchField(), Qt::Key_Escape);
  EXPECT_EQ(view_->search(), QString());
  EXPECT_EQ(view_->rows().size(), 4u);
  EXPECT_EQ(dismissed, 0);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  EXPECT_EQ(dismissed, 1);
  // From a row too.
  view_->rows().front()->setFocus(Qt::OtherFocusReason);
  QTest::keyClick(view_->rows().front(), Qt::Key_Escape);
  EXPECT_EQ(dismissed, 2);
  // A search the transfer card hides is not what Escape undoes: the panel goes, the search stays.
  QTest::keyClicks(view_->searchField(), QStringLiteral("mo"));
  app_->setTransferQR(QR::image("https://vantori.app/example", 320));
  // Sent to the panel itself, because the search field is hidden while the transfer card is up.
  QTest::keyClick(view_.get(), Qt::Key_Escape);
  EXPECT_EQ(dismissed, 3);
  EXPECT_EQ(view_->search(), QStringLiteral("mo"));
}

// The row, the field and the code carry explicit accessible names, while the switch and the button
// are checked through their own text.
TEST_F(PanelTest, customControlsHaveAccessibleNames) {
  EXPECT_EQ(row(QStringLiteral("Mom"))->accessibleName(), QStringLiteral("Mom"));
  EXPECT_EQ(view_->autoSyncSwitch()->text(), QStringLiteral("Keep the export fresh every 30 seconds"));
  EXPECT_EQ(view_->syncNowButton()->text(), QStringLiteral("Sync now"));
  EXPECT_EQ(view_->searchField()->accessibleName(), QStringLiteral("Find a chat"));
  EXPECT_EQ(view_->qrImage()->accessibleName(), QStringLiteral("Transfer QR code"));
}

TEST_F(PanelTest, rowsAreListItemsWhoseSelectedStateFollowsTheMark) {
  // The same interface is kept through the whole case, so its state has to be read from the row on
  // each call and not fixed when it is created.
  QAccessibleInterface* mom = QAccessible::queryAccessibleInterface(row(QStringLiteral("Mom")));
  ASSERT_NE(mom, nullptr);
  EXPECT_EQ(mom->role(), QAccessible::ListItem);
  EXPECT_EQ(mom->text(QAccessible::Name), QStringLiteral("Mom"));
  EXPECT_EQ(mom->text(QAccessible::Description), QStringLiteral("1,310 messages"));
  EXPECT_TRUE(mom->state().selectable);
  EXPECT_FALSE(mom->state().selected);
  app_->setSelected({"chat-mom"});
  EXPECT_TRUE(mom->state().selected);
  // Its actions are the panel's gestures: toggle adds, press selects alone.
  QAccessibleActionInterface* actions = mom->actionInterface();
  ASSERT_NE(actions, nullptr);
  QAccessibleInterface* milo = QAccessible::queryAccessibleInterface(row(QStringLiteral("Milo \u2764\uFE0F")));
  // Toggle adds Milo to the selected Mom, where a plain click would have replaced her.
  milo->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  EXPECT_EQ(app_->selected(), (std::set<std::string>{"chat-milo", "chat-mom"}));
  EXPECT_TRUE(milo->state().selected);
  // Mom is one of two selected chats, so pressing her row takes just her out and leaves Milo, the
  // same result as a plain click on a selected row.
  actions->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(app_->selected(), std::set<std::string>{"chat-milo"});
  EXPECT_FALSE(mom->state().selected);
}

// Also reads the buttons of the access and transfer cards while the chat list is shown, so those
// widgets must exist before their card is first needed.
TEST_F(PanelTest, everyTextOfTheChatListIsExact) {
  EXPECT_EQ(view_->searchField()->placeholderText(), QStringLiteral("Find a chat"));
  EXPECT_EQ(view_->changeButton()->text(), QStringLiteral("Change"));
  EXPECT_EQ(view_->quitButton()->text(), QStringLiteral("Quit"));
  EXPECT_EQ(view_->doneButton()->text(), QStringLiteral("Done"));
  EXPECT_EQ(view_->tryAgainButton()->text(), QStringLiteral("Try again"));
  EXPECT_EQ(view_->chooseSourceButton()->text(), QStringLiteral("Choose Backup or Database…"));
  EXPECT_EQ(view_->width(), 400);
  EXPECT_EQ(view_->height(), 600);
}

// Answers the source chooser with a fixed path.
class FixedSourceChooser final : public SourceChooser {
 public:
  // Takes the path by value and moves it in, so the chooser owns its answer and can outlive the
  // caller's variable.
  explicit FixedSourceChooser(std::filesystem::path answer) : answer_(std::move(answer)) {}
  // Ignores the start folder and gives the same answer on each call, with no dialog opened, so the
  // click that leads here cannot block the test.
  std::optional<std::filesystem::path> choose(const std::filesystem::path&) override { return answer_; }

 private:
  std::filesystem::path answer_;
};

TEST(PanelAccessCard, theChooserStoresTheSourceAndTheChatsReload) {
  FixtureHome home;
  setenv("LC_ALL", "en_US.UTF-8", 1);
  qtApp();
  // Lies outside the default Messages location, so the first load finds nothing there and only the
  // chooser can lead to this database.
  const std::filesystem::path copy = home.home() / "From the Mac" / "chat.db";
  {
    testing::MessagesDbBuilder db(copy);
    const auto handle = db.addHandle("+15550123");
    const auto id = db.addChat({.guid = "iMessage;-;+15550123", .identifier = "+15550123", .style = 45});
    db.join(id, handle);
    db.addMessage(id, {.date = 700000000, .handleID = handle, .text = "Hi"});
  }
  AppSeams seams = AppSeams::defaults();
  seams.sourceChooser = std::make_shared<FixedSourceChooser>(copy);
  // An hour is far longer than the waits below, so no automatic run can start and change the state
  // in between.
  seams.autoExportInterval = std::chrono::hours(1);
  // Built without the preview tag, so it tries to load the chats by itself; the wait below is for
  // that attempt to fail.
  AppState app(testing::processPlaces(), seams);
  ContentView view(app);
  view.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return app.needsAccess(); }, 20000));
  EXPECT_EQ(view.shownArea(), panel::MainArea::access);
  EXPECT_EQ(view.accessPathText(), QStringLiteral("~/Library/Messages/chat.db"));
  EXPECT_EQ(view.accessCauseText(), QStringLiteral("No such file or folder."));

  QTest::mouseClick(view.chooseSourceButton(), Qt::LeftButton, {}, view.chooseSourceButton()->rect().center());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app.needsAccess(); }, 20000));
  EXPECT_EQ(app.source(), copy);
  EXPECT_EQ(view.shownArea(), panel::MainArea::chatList);
  ASSERT_EQ(view.rows().size(), 1u);
  std::ifstream stored(home.home() / ".config" / "VantoriSync" / "VantoriSync.json");
  // The extra parentheses around the first iterator keep the line from being read as a function
  // declaration. The check that follows depends on the exact spacing of the stored JSON, with one
  // space after the colon.
  const std::string text((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"source\": \"" + copy.string() + "\""), std::string::npos) << text;
}

TEST(PanelSnapshotting, rowsAreLaidOutWithoutScrollingAndTheSearchIsStatic) {
  FixtureHome home;
  qtApp();
  // Set before the view is built, because the checks are about which widgets it creates: no
  // editable search field and no scroll area.
  Look::snapshotting = true;
  // The switch is process-wide: off again for the cases after this one.
  struct SwitchOff {
    ~SwitchOff() { Look::snapshotting = false; }
  } switchOff;
  // Declared after the guard, as is the view, so both are destroyed while snapshotting is still
  // on. The guard also runs when a check fails or something throws.
  AppState app(AppState::preview, testing::processPlaces());
  std::vector<ChatInfo> chats;
  for (int i = 0; i < 12; ++i) chats.push_back(chat(i + 1, "g" + std::to_string(i), "chat " + std::to_string(i), false, 5, {}));
  app.setChats(chats);
  ContentView view(app);
  EXPECT_EQ(view.searchField(), nullptr);
  EXPECT_TRUE(view.findChildren<QScrollArea*>().empty());
  EXPECT_EQ(view.rows().size(), 12u);
  bool placeholder = false;
  // With no search field to ask for its placeholder, the prompt has to be found among the plain
  // text widgets.
  for (auto* text : view.findChildren<ui::Text*>()) placeholder = placeholder || text->text() == QStringLiteral("Find a chat");
  EXPECT_TRUE(placeholder);
}

}  // namespace
}  // namespace vantori

namespace vantori {
namespace {

// Nothing is selected here, so Tab goes from the switch straight to Quit.
TEST_F(PanelTest, tabPassesOverDisabledButtons) {
  QApplication::setActiveWindow(view_.get());
  view_->changeButton()->setFocus(Qt::TabFocusReason);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), view_->autoSyncSwitch());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), view_->quitButton());  // "Sync now" is disabled without a selection
}

}  // namespace
}  // namespace vantori

namespace vantori {
namespace {

// What the real choosers show when they open, read off the dialog and then cancelled.
struct OpenedDialog {
  QString title;
  QString folder;
};

// The call to choose() blocks until its dialog closes, so the dialog is read and rejected from a
// timer that fires inside the dialog's own event loop. If no file dialog turns up, the result
// stays empty and the caller's title check fails. A template, so that one helper serves both kinds
// of chooser.
template <typename Chooser>
OpenedDialog openAndCancel(Chooser& chooser, const std::filesystem::path& start) {
  OpenedDialog seen;
  QTimer poll;
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    // The first ticks may come before the dialog is up; the timer repeats every 10 ms, so an early
    // one just waits for the next.
    if (dialog == nullptr) return;
    seen = {dialog->windowTitle(), dialog->directory().absolutePath()};
    dialog->reject();
  });
  poll.start();
  // Rejecting the dialog must come back as no choice at all, not as an empty path.
  EXPECT_EQ(chooser.choose(start), std::nullopt);
  return seen;
}

TEST(RealChoosers, openWithATitleThatSaysWhatForWhereTheyAreSent) {
  FixtureHome home;
  qtApp();
  const std::filesystem::path start = home.home() / "Documents";
  // The folder has to exist, since a dialog cannot open in a missing one and would report some
  // other directory.
  std::filesystem::create_directories(start);
  const AppSeams seams = desktopSeams();
  struct Case {
    const char* name;
    // Kept as a function so that the dialog opens inside the loop, where SCOPED_TRACE names the
    // case in a failure message.
    std::function<OpenedDialog()> open;
    QString title;
  };
  const Case cases[] = {
      {"export folder", [&] { return openAndCancel(*seams.folderChooser, start); }, QStringLiteral("Choose Export Folder")},
      {"Messages source", [&] { return openAndCancel(*seams.sourceChooser, start); },
       QStringLiteral("Choose Backup or Database")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OpenedDialog seen = c.open();
    EXPECT_EQ(seen.title, c.title);
    EXPECT_EQ(seen.folder.toStdString(), start.string());
  }
}

}  // namespace
}  // namespace vantori

namespace vantori {
namespace {

// The lines of a file; 0 when it is not there.
std::size_t lineCount(const std::filesystem::path& file) {
  // A missing file leaves the stream failed, so the loop never starts. An empty file gives 0 as
  // well, and a last line without a line break still counts.
  std::ifstream in(file);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// Follows a selection from the gestures through a timed run to the exported files and the stored
// settings, with a database and a controller that are not previews.
TEST(PanelSelection, anAutomaticRunExportsEveryChatTheGesturesSelected) {
  FixtureHome home;
  setenv("LC_ALL", "en_US.UTF-8", 1);
  qtApp();
  const char* const people[] = {"+15550001", "+15550002", "+15550003", "+15550004"};
  std::map<std::string, std::int64_t> chatIDs;
  {
    testing::MessagesDbBuilder db(home.messagesDB());
    std::int64_t date = 700000000;
    for (const char* person : people) {
      const auto handle = db.addHandle(person);
      const auto id = db.addChat({.guid = std::string("iMessage;-;") + person, .identifier = person, .style = 45});
      db.join(id, handle);
      // Each person's message is one second older than the one before: 700000000, then 699999999
      // and so on. The newest-first order of the rows is therefore the order of the array, which
      // the range and Home steps depend on.
      db.addMessage(id, {.date = date--, .handleID = handle, .text = "Hi"});
      chatIDs[person] = id;
    }
  }
  const std::filesystem::path exports = home.home() / "Exports";
  std::filesystem::create_directories(home.home() / ".config" / "VantoriSync");
  // Written before the controller is made, so that it starts with these settings. With autoSync
  // off, no run can export a half-made selection while the gestures are under way. The temporary
  // stream closes the file at the end of the statement.
  std::ofstream(home.home() / ".config" / "VantoriSync" / "VantoriSync.json")
      << R"({"autoSync":false,"folder":")" << exports.string() << R"("})";
  AppSeams seams = AppSeams::defaults();
  // Short enough that a run follows soon after the switch is turned on, well within the 20-second
  // wait.
  seams.autoExportInterval = std::chrono::milliseconds(100);
  AppState app(home.places(), seams);
  ContentView view(app);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  // Loading happens in the event loop, so the rows are awaited; the last one must also be visible,
  // because the clicks need it laid out.
  ASSERT_TRUE(QTest::qWaitFor([&] { return view.rows().size() == 4 && view.rows().back()->isVisible(); }, 20000));
  QApplication::setActiveWindow(&view);
  // Asks the view for its rows on each call, so a gesture never uses a row pointer from before the
  // previous one.
  const auto rowOf = [&](const char* person) {
    for (ChatRow* r : view.rows()) {
      if (r->title() == QString::fromLatin1(person)) return r;
    }
    return static_cast<ChatRow*>(nullptr);
  };
  for (const char* person : people) ASSERT_NE(rowOf(person), nullptr) << person;
  const auto click = [&](const char* person, Qt::KeyboardModifiers modifiers) {
    QTest::mouseClick(rowOf(person), Qt::LeftButton, modifiers, rowOf(person)->rect().center());
  };
  // The rows are newest first: 0001, 0002, 0003, 0004.
  click("+15550002", {});
  click("+15550004", Qt::ShiftModifier);   // 0002 to 0004
  click("+15550003", Qt::ControlModifier);  // without 0003
  // Home moves the focus to the first row and leaves the selection alone; Space then adds that
  // row. The set goes from {2} to {2, 3, 4}, {2, 4} and finally {1, 2, 4}.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Home);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);  // with 0001
  const std::set<std::string> chosen = {"iMessage;-;+15550001", "iMessage;-;+15550002", "iMessage;-;+15550004"};
  ASSERT_EQ(app.selected(), chosen);
  EXPECT_EQ(view.statusText(), QStringLiteral("4 chats · 3 selected"));

  QTest::mouseClick(view.autoSyncSwitch(), Qt::LeftButton, {}, view.autoSyncSwitch()->rect().center());
  ASSERT_TRUE(app.autoSync());
  // Waits for the text and not for isSyncing, which is also false before the first timed run has
  // begun.
  ASSERT_TRUE(QTest::qWaitFor([&] { return app.status().starts_with("Added "); }, 20000)) << app.status();
  // One message in each of the three chosen chats gives the count. The text after the dot is not
  // compared.
  EXPECT_TRUE(app.status().starts_with("Added 3 messages in 3 chats · ")) << app.status();
  for (const char* person : people) {
    SCOPED_TRACE(person);
    const std::filesystem::path file = exports / Exporter::exportFileName(person, chatIDs[person]);
    // The chat taken out with Ctrl-click must have no exported lines, while each of the others has
    // one line for its single message.
    EXPECT_EQ(lineCount(file), std::string(person) == "+15550003" ? 0u : 1u);
  }
  // The choice is the stored selection, kept for the next start.
  std::ifstream stored(home.home() / ".config" / "VantoriSync" / "VantoriSync.json");
  const std::string text((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
  // The guid is searched for together with its quotes, so only a complete JSON string matches and
  // not a longer one that contains it.
  for (const std::string& guid : chosen) EXPECT_NE(text.find('"' + guid + '"'), std::string::npos) << text;
}

}  // namespace
}  // namespace vantori
