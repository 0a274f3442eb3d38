#pragma once

#include <QPointer>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "db/chat_info.h"
#include "ui/toolkit_buttons.h"
#include "ui/toolkit_icons.h"
#include "ui/toolkit_paint.h"
#include "ui/toolkit_text.h"

class QLineEdit;
class QTimer;
class QVBoxLayout;

namespace vantori {

// The panel's rules as pure functions of the controller's fields.
namespace panel {

// The chats the list shows: all of them for a query that is empty after trimming spaces and tabs,
// else those whose title (lower-cased, locale-independent) contains the lower-cased query; a chat
// without a title never matches. Order kept. Pure.
std::vector<ChatInfo> visibleChats(const std::string& search, const std::vector<ChatInfo>& chats,
                                   const std::map<std::int64_t, std::string>& titles);

// The row's title: its entry in `titles`, else the chat's identifier. Pure.
std::string rowTitle(const ChatInfo& chat, const std::map<std::int64_t, std::string>& titles);

// What the main area shows: the access card wins over the transfer card. Pure.
enum class MainArea { access, transfer, chatList };
MainArea mainArea(bool needsAccess, bool hasTransferQR);

// The header's subtitle. Pure.
std::string subtitle(bool needsAccess, bool hasTransferQR);

// 660 while a transfer QR code is present, else 600. Pure.
int panelHeight(bool hasTransferQR);

// "<grouped count> messages", then ", last <abbreviated date>" when a last date is given, in `locale`
// (an ICU id) and `zone` (IANA id, "" for the process time zone). Any thread.
std::string detailLine(std::int64_t messageCount, std::optional<AbsoluteTime> lastDate, const std::string& locale,
                       const std::string& zone = {});

// The detail line in the process locale and time zone. Any thread.
std::string detailLine(std::int64_t messageCount, std::optional<AbsoluteTime> lastDate);

// `path` with `home` (trailing separators dropped) replaced by "~" where it leads the path and is
// followed by "/" or the end; any other path unchanged. Pure.
std::string displayPath(const std::string& path, const std::string& home);

// The selection after a click on the row of `guid` that was drawn selected (`wasSelected`) or not:
// without it, or that guid alone. Pure.
std::set<std::string> rowAction(const std::set<std::string>& selected, const std::string& guid, bool wasSelected);

// "Create Vantori QR" for exactly one selected guid, else "Pick one chat". Pure.
std::string qrButtonLabel(const std::set<std::string>& selected);

// The QR button works only with exactly one selected guid, no run in progress and access. Pure.
bool qrButtonEnabled(const std::set<std::string>& selected, bool isSyncing, bool needsAccess);

// True when the one selected chat is among the `visible` ones: the QR button acts only on a chat
// the user can see. Pure.
bool selectionVisible(const std::set<std::string>& selected, const std::vector<ChatInfo>& visible);

// The transfer card's muted line: "Sent to your iPhone." once fetched; else the minutes left
// (rounded up) until `expiry` as of `now`; the plain ten-minute note without an expiry. Pure.
std::string transferNote(std::optional<std::chrono::system_clock::time_point> expiry,
                         std::chrono::system_clock::time_point now, bool sent);

// True when the offered code has stopped working at `now`. Pure.
bool transferExpired(std::optional<std::chrono::system_clock::time_point> expiry,
                     std::chrono::system_clock::time_point now);

// "Sync now" works with a selection, no run in progress and access. Pure.
bool syncNowEnabled(const std::set<std::string>& selected, bool isSyncing, bool needsAccess);

// `image` as a grey-scale bitmap of the same size. Pure.
QImage qrBitmap(const QRImage& image);

}  // namespace panel

class Pill;
class Word;
class CoralSwitch;

// One chat's row: selection mark, title (with the group icon), detail line; a plain button.
class ChatRow : public ui::PlainButton {
 public:
  explicit ChatRow(QWidget* parent = nullptr);
  // Shows `chat` under `title`, drawn selected or not.
  void display(const ChatInfo& chat, const std::string& title, bool selected);
  std::int64_t chatID() const { return chatID_; }
  const std::string& guid() const { return guid_; }
  bool drawnSelected() const { return selected_; }
  QString title() const;
  QString detail() const;
  bool showsGroupIcon() const;
  const ui::Surface& mark() const { return *mark_; }

 private:
  std::int64_t chatID_ = 0;
  std::string guid_;
  bool selected_ = false;
  std::optional<std::pair<std::int64_t, std::optional<AbsoluteTime>>> shownDetail_;
  ui::Surface* mark_;
  ui::Text* title_;
  ui::IconView* groupIcon_;
  ui::Text* detail_;
};

// The panel: header, one main area (access card, transfer card or chat list) and footer, showing
// the one AppState and acting on it. Keeps only the search text of its own. Main thread.
class ContentView : public QWidget {
 public:
  // Observes `app`, which must outlive the view.
  explicit ContentView(AppState& app, QWidget* parent = nullptr);

  // What "Quit" does; by default it asks the application to quit.
  void setQuitAction(std::function<void()> quit);

  // Re-reads every field of the controller and redraws.
  void refresh();

  // The search text.
  QString search() const { return search_; }

  // The parts, for keyboard focus, accessibility and tests.
  panel::MainArea shownArea() const { return area_; }
  QLineEdit* searchField() const { return searchField_; }
  ui::StyledButton* qrButton() const { return qrButton_; }
  ui::StyledButton* syncNowButton() const { return syncNow_; }
  ui::StyledButton* quitButton() const { return quit_; }
  ui::StyledButton* changeButton() const { return change_; }
  ui::StyledButton* doneButton() const { return done_; }
  ui::StyledButton* newCodeButton() const { return newCode_; }
  // The muted line shown instead of rows when the Messages history has no chats.
  const ui::Text* emptyListLine() const { return emptyLine_; }
  QString transferNoteText() const;
  // True while the card shows "This code has expired." instead of the code.
  bool showsExpiredCode() const;
  ui::StyledButton* tryAgainButton() const { return tryAgain_; }
  ui::StyledButton* chooseSourceButton() const { return chooseSource_; }
  ui::StyledToggle* autoSyncSwitch() const { return autoSync_; }
  std::vector<ChatRow*> rows() const { return rows_; }
  QString subtitleText() const;
  QString statusText() const;
  QString accessCauseText() const;
  QString accessPathText() const;
  QString folderText() const;
  QString transferTitleText() const;
  const ui::ImageView* qrImage() const { return qrImage_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* buildHeader();
  QWidget* buildAccessCard();
  QWidget* buildTransferCard();
  QWidget* buildChatList();
  QWidget* buildFooter();
  void refreshRows();
  void refreshTransferCard();
  void placeContent();
  void rowClicked(ChatRow* row);
  void done();

  AppState& app_;
  QString search_;
  std::function<void()> quitAction_;
  panel::MainArea area_ = panel::MainArea::chatList;

  QWidget* content_ = nullptr;  // the laid-out content when drawn for an image; else the view's own layout
  ui::Text* subtitle_ = nullptr;
  QWidget* accessCard_ = nullptr;
  QWidget* transferCard_ = nullptr;
  QWidget* chatList_ = nullptr;
  ui::Text* accessCause_ = nullptr;
  ui::Text* accessPath_ = nullptr;
  ui::StyledButton* chooseSource_ = nullptr;
  ui::StyledButton* tryAgain_ = nullptr;
  ui::Text* transferTitle_ = nullptr;
  ui::ImageView* qrImage_ = nullptr;
  ui::StyledButton* done_ = nullptr;
  ui::Text* transferBody_ = nullptr;
  ui::Text* transferNote_ = nullptr;
  QWidget* qrTile_ = nullptr;
  ui::Text* expiredText_ = nullptr;
  ui::StyledButton* newCode_ = nullptr;
  QTimer* transferClock_ = nullptr;
  ui::Text* emptyLine_ = nullptr;
  QLineEdit* searchField_ = nullptr;
  QWidget* rowsBox_ = nullptr;
  QVBoxLayout* rowsStack_ = nullptr;
  std::vector<ChatRow*> rows_;
  ui::StyledButton* qrButton_ = nullptr;
  ui::Text* folder_ = nullptr;
  ui::StyledButton* change_ = nullptr;
  ui::StyledToggle* autoSync_ = nullptr;
  ui::Text* status_ = nullptr;
  ui::StyledButton* syncNow_ = nullptr;
  ui::StyledButton* quit_ = nullptr;
};

}  // namespace vantori
