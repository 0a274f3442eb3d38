// The panel telling the user what happens: an empty history, the selection count, a code that runs
// out, and the QR button following what the search shows.

#include <ZXing/ImageView.h>
#include <ZXing/ReadBarcode.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>
#include <QTest>

#include <QCoroTask>

#include <atomic>
#include <chrono>
#include <memory>

#include "app/app_seams.h"
#include "app/app_state.h"
#include "sample/messages_db_builder.h"
#include "tests/support/fixture_home.h"
#include "tests/ui/qt_app.h"
#include "ui/content_view.h"
#include "ui/look.h"

namespace vantori {
namespace {

using namespace std::chrono_literals;
using testing::FixtureHome;
using testing::qtApp;

// A clock the test moves by hand.
class ManualClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return at; }
  std::chrono::system_clock::time_point at{std::chrono::sys_seconds(std::chrono::seconds(1'717'254'240))};
};

class Loopback final : public AddressLookup {
 public:
  std::optional<std::string> localIPv4() const override { return "127.0.0.1"; }
};

ChatInfo chat(std::int64_t id, std::string guid, std::string title) {
  ChatInfo info;
  info.id = id;
  info.guid = std::move(guid);
  info.identifier = title;
  info.displayName = std::move(title);
  info.messageCount = 3;
  return info;
}

class PanelFeedback : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("LC_ALL", "en_US.UTF-8", 1);
    setenv("TZ", "UTC", 1);
    qtApp();
    clock_ = std::make_shared<ManualClock>();
    AppSeams seams = AppSeams::defaults();
    seams.clock = clock_;
    seams.addressLookup = std::make_shared<Loopback>();
    app_ = std::make_unique<AppState>(AppState::preview, testing::processPlaces(), seams);
    view_ = std::make_unique<ContentView>(*app_);
    view_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
  }

  void showChats() {
    app_->setChats({chat(1, "chat-milo", "Milo"), chat(2, "chat-book", "Book Club"), chat(3, "chat-fam", "Family")});
    app_->setTitles({{1, "Milo"}, {2, "Book Club"}, {3, "Family"}});
    QApplication::processEvents();  // rows added to a shown panel show from the event loop
  }

  ChatRow* row(const QString& title) const {
    for (ChatRow* r : view_->rows()) {
      if (r->title() == title) return r;
    }
    return nullptr;
  }

  void click(QWidget* widget) {
    ASSERT_NE(widget, nullptr);
    ASSERT_TRUE(widget->isVisible());
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
  }

  // A running controller (its server reports when it listens) offering the one chat of a fresh
  // Messages history as a transfer code.
  void offerTransfer() {
    {
      testing::MessagesDbBuilder db(home_.messagesDB());
      const auto handle = db.addHandle("+15550123");
      const auto id = db.addChat({.guid = "iMessage;-;+15550123", .identifier = "+15550123", .style = 45});
      db.join(id, handle);
      db.addMessage(id, {.date = 700000000, .handleID = handle, .text = "Hi"});
    }
    // A running controller: its server reports when it listens.
    view_.reset();
    AppSeams seams = AppSeams::defaults();
    seams.clock = clock_;
    seams.addressLookup = std::make_shared<Loopback>();
    seams.autoExportInterval = 1h;
    app_ = std::make_unique<AppState>(testing::processPlaces(), seams);
    view_ = std::make_unique<ContentView>(*app_);
    view_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
    app_->setOutputFolder(home_.home() / "exports");
    ASSERT_TRUE(QTest::qWaitFor([&] { return view_->rows().size() == 1 && view_->rows().front()->isVisible(); }, 20000));
    click(view_->rows().front());
    click(view_->qrButton());
    ASSERT_TRUE(QTest::qWaitFor([&] { return app_->transferQR().has_value(); }, 20000)) << app_->status();
  }

  FixtureHome home_;
  std::shared_ptr<ManualClock> clock_;
  std::unique_ptr<AppState> app_;
  std::unique_ptr<ContentView> view_;
};

TEST_F(PanelFeedback, aHistoryWithoutChatsShowsOneMutedLine) {
  // Still loading: no line yet.
  EXPECT_TRUE(view_->emptyListLine()->isHidden());
  app_->setChats({});
  EXPECT_TRUE(view_->emptyListLine()->isVisible());
  EXPECT_EQ(view_->emptyListLine()->text(), QStringLiteral("This Messages history has no chats."));
  EXPECT_EQ(view_->emptyListLine()->color(), Look::mute());
  EXPECT_TRUE(view_->rows().empty());

  // With chats, a search that finds nothing says so in the same line, until the search finds one.
  showChats();
  EXPECT_TRUE(view_->emptyListLine()->isHidden());
  QTest::keyClicks(view_->searchField(), QStringLiteral("nobody"));
  EXPECT_TRUE(view_->rows().empty());
  EXPECT_TRUE(view_->emptyListLine()->isVisible());
  EXPECT_EQ(view_->emptyListLine()->text(), QStringLiteral("No chats match"));
  view_->searchField()->clear();
  EXPECT_EQ(view_->rows().size(), 3u);
  EXPECT_TRUE(view_->emptyListLine()->isHidden());

  // The history emptied while a search finds nothing: the history's line wins.
  QTest::keyClicks(view_->searchField(), QStringLiteral("nobody"));
  app_->setChats({});
  EXPECT_EQ(view_->emptyListLine()->text(), QStringLiteral("This Messages history has no chats."));
}

// Typed as a person types: without accents, in any case, against titles stored composed or
// decomposed.
TEST_F(PanelFeedback, theSearchFieldFindsAccentedTitlesTypedWithoutAccents) {
  app_->setChats({chat(1, "chat-noel", "R\u00E9union de No\u00EBl"), chat(2, "chat-nfd", "Re\u0301union de Noe\u0308l"),
                  chat(3, "chat-jorg", "J\u00F6rg"), chat(4, "chat-milo", "Milo")});
  app_->setTitles({{1, "R\u00E9union de No\u00EBl"}, {2, "Re\u0301union de Noe\u0308l"}, {3, "J\u00F6rg"}, {4, "Milo"}});
  QApplication::processEvents();
  struct Case {
    QString typed;
    std::vector<std::string> guids;
  };
  const Case cases[] = {
      {QStringLiteral("reunion"), {"chat-noel", "chat-nfd"}},
      {QStringLiteral("NO\u00CBL"), {"chat-noel", "chat-nfd"}},
      {QStringLiteral("jorg"), {"chat-jorg"}},
      {QStringLiteral("zz"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed.toStdString());
    view_->searchField()->clear();
    QTest::keyClicks(view_->searchField(), c.typed);
    std::vector<std::string> shown;
    for (ChatRow* r : view_->rows()) shown.push_back(r->guid());
    EXPECT_EQ(shown, c.guids);
    EXPECT_EQ(view_->emptyListLine()->isVisible(), c.guids.empty());
  }
}

TEST_F(PanelFeedback, theSelectionCountInTheStatusFollowsTheSelection) {
  showChats();
  app_->setStatus("3 chats · 0 selected");
  click(row(QStringLiteral("Book Club")));
  EXPECT_EQ(view_->statusText(), QStringLiteral("3 chats · 1 selected"));
  click(row(QStringLiteral("Book Club")));
  EXPECT_EQ(view_->statusText(), QStringLiteral("3 chats · 0 selected"));

  // Another outcome on the status line stays.
  app_->setStatus("Up to date · 15:04");
  click(row(QStringLiteral("Milo")));
  EXPECT_EQ(view_->statusText(), QStringLiteral("Up to date · 15:04"));
}

TEST_F(PanelFeedback, returnAndTheQrButtonDoNothingWhileTheSearchHidesTheSelectedChat) {
  showChats();
  click(row(QStringLiteral("Book Club")));
  ASSERT_TRUE(view_->qrButton()->isEnabled());
  const std::string status = app_->status();

  view_->searchField()->setFocus();
  QTest::keyClicks(view_->searchField(), QStringLiteral("fam"));
  ASSERT_EQ(view_->rows().size(), 1u);
  EXPECT_FALSE(view_->qrButton()->isEnabled());
  QTest::keyClick(view_->searchField(), Qt::Key_Return);
  EXPECT_FALSE(app_->isSyncing());
  EXPECT_EQ(app_->status(), status);  // no transfer was started

  QTest::keyClicks(view_->searchField(), QString());
  view_->searchField()->clear();
  EXPECT_TRUE(view_->qrButton()->isEnabled());
}

TEST_F(PanelFeedback, anExpiredCodeGivesWayToMakeANewCodeForTheSameChat) {
  ASSERT_NO_FATAL_FAILURE(offerTransfer());
  const std::string title = app_->transferChatTitle().value_or("");
  EXPECT_EQ(view_->transferNoteText(),
            QStringLiteral("The code works for 10 minutes. Anyone who scans it in that time can get this one chat."));

  clock_->at += 90s;
  view_->refresh();
  EXPECT_EQ(view_->transferNoteText(),
            QStringLiteral("The code works for 9 more minutes. Anyone who scans it in that time can get this one chat."));
  EXPECT_FALSE(view_->showsExpiredCode());

  clock_->at += 510s;  // ten minutes after the code was made
  view_->refresh();
  EXPECT_TRUE(view_->showsExpiredCode());
  EXPECT_FALSE(view_->qrImage()->isVisible());
  ASSERT_TRUE(view_->newCodeButton()->isVisible());
  EXPECT_EQ(view_->newCodeButton()->text(), QStringLiteral("Make a New Code"));

  // The new code is for the chat of the card, whatever the selection says now.
  app_->setSelected({});
  click(view_->newCodeButton());
  ASSERT_TRUE(QTest::qWaitFor([&] { return app_->transferQR().has_value() && !app_->isSyncing(); }, 20000))
      << app_->status();
  EXPECT_EQ(app_->transferChatTitle().value_or(""), title);
  EXPECT_FALSE(view_->showsExpiredCode());
  EXPECT_TRUE(view_->qrImage()->isVisible());
}

// The port and ticket of the transfer link in the panel's QR code.
std::pair<quint16, QString> linkInCode(const QImage& code) {
  const QImage grey = code.convertToFormat(QImage::Format_Grayscale8).scaled(code.width() * 4, code.height() * 4);
  const ZXing::ImageView view(grey.constBits(), grey.width(), grey.height(), ZXing::ImageFormat::Lum,
                              static_cast<int>(grey.bytesPerLine()));
  const QUrlQuery query(QUrl(QString::fromStdString(ZXing::ReadBarcode(view).text())));
  return {static_cast<quint16>(query.queryItemValue(QStringLiteral("port")).toUInt()),
          query.queryItemValue(QStringLiteral("ticket"))};
}

// The status line of a GET of `ticket` on the server at `port`, as a phone sends it.
QByteArray fetchTicket(quint16 port, const QString& ticket) {
  QTcpSocket phone;
  phone.connectToHost(QStringLiteral("127.0.0.1"), port);
  if (!phone.waitForConnected(5000)) return {};
  phone.write(QStringLiteral("GET /v1/transfer/%1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").arg(ticket).toUtf8());
  QByteArray reply;
  while (phone.state() == QAbstractSocket::ConnectedState && phone.waitForReadyRead(5000)) reply += phone.readAll();
  reply += phone.readAll();
  return reply.left(reply.indexOf("\r\n"));
}

TEST_F(PanelFeedback, theCardAndTheStatusLineFollowTheCodesExpiryFetchedOrNot) {
  ASSERT_NO_FATAL_FAILURE(offerTransfer());
  const QString anyone = QStringLiteral(" Anyone who scans it in that time can get this one chat.");
  const QString point = QStringLiteral("Point your iPhone at the code.");
  const QString makeNew = QStringLiteral("Make a new code for your iPhone.");
  struct Case {
    const char* name;
    bool fetched;
    std::chrono::seconds later;  // after the code was made
    std::string status;
    bool expired;
    QString subtitle;
    QString note;  // while the code shows
  };
  const Case cases[] = {
      {"just made", false, 0s, "Ready to scan · link expires in 10 minutes", false, point,
       QStringLiteral("The code works for 10 minutes.") + anyone},
      {"half a minute left", false, 570s, "Ready to scan · link expires in 1 minute", false, point,
       QStringLiteral("The code works for 1 more minute.") + anyone},
      {"run out", false, 600s, "The transfer link has expired", true, makeNew, {}},
      {"fetched", true, 0s, "Sent to your iPhone · link expires in 10 minutes", false, point,
       QStringLiteral("Sent to your iPhone.")},
      {"fetched, 3 minutes on", true, 180s, "Sent to your iPhone · link expires in 7 minutes", false, point,
       QStringLiteral("Sent to your iPhone.")},
      {"fetched, then run out", true, 651s, "Sent to your iPhone · the link has expired", true, makeNew, {}},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) {
      // A fresh code for the same chat, as "Make a New Code" makes one.
      QCoro::waitFor(app_->prepareTransferAgain());
      ASSERT_TRUE(QTest::qWaitFor([&] { return app_->transferQR().has_value() && !app_->isSyncing(); }, 20000))
          << app_->status();
    }
    first = false;
    const auto made = clock_->at;
    const auto [port, ticket] = linkInCode(view_->qrImage()->image());
    ASSERT_NE(port, 0);
    if (c.fetched) {
      ASSERT_EQ(fetchTicket(port, ticket), QByteArray("HTTP/1.1 200 OK"));
      ASSERT_TRUE(QTest::qWaitFor([&] { return app_->transferSent(); }, 5000));
    }
    clock_->at = made + c.later;
    app_->followTransferClock();
    view_->refresh();
    EXPECT_EQ(app_->status(), c.status);
    EXPECT_EQ(view_->statusText().toStdString(), c.status);
    EXPECT_EQ(view_->showsExpiredCode(), c.expired);
    EXPECT_EQ(view_->subtitleText(), c.subtitle);
    if (c.expired) {
      // The card and the server agree: an expired card is a ticket the server refuses.
      EXPECT_EQ(fetchTicket(port, ticket), QByteArray("HTTP/1.1 410 Transfer Expired"));
    } else {
      EXPECT_EQ(view_->transferNoteText(), c.note);
    }
  }
}

}  // namespace
}  // namespace vantori
