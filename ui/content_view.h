#pragma once

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "db/chat_info.h"
#include "ui/panel_rules.h"
#include "ui/toolkit_buttons.h"
#include "ui/toolkit_icons.h"
#include "ui/toolkit_paint.h"
#include "ui/toolkit_text.h"

class QLineEdit;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace vantori {

class Pill;
class Word;
class CoralSwitch;

// One chat's row: selection mark, title (with the group icon), detail line; a plain button. It is
// an accessible list item whose "selected" state follows the mark. Click, Ctrl-click, Shift-click
// and Space choose it (see onChoose); arrow keys ask to move to another row (see onMove).
class ChatRow : public ui::PlainButton {
 public:
  explicit ChatRow(QWidget* parent = nullptr);
  // What a click (with its modifiers) or Space on the row does.
  std::function<void(ChatRow*, panel::RowGesture)> onChoose;
  // Up, Down, Home, End, Page Up or Page Down pressed on the row: the key.
  std::function<void(ChatRow*, int)> onMove;
  // The row took the keyboard focus.
  std::function<void(ChatRow*)> onFocus;
  // Shows `chat` under `title`, drawn selected or not.
  void display(const ChatInfo& chat, const std::string& title, bool selected);
  std::int64_t chatID() const { return chatID_; }
  const std::string& guid() const { return guid_; }
  bool drawnSelected() const { return selected_; }
  QString title() const;
  QString detail() const;
  bool showsGroupIcon() const;
  const ui::Surface& mark() const { return *mark_; }
  // The modifiers of the mouse click being delivered; none outside one.
  Qt::KeyboardModifiers clickModifiers() const { return clickModifiers_; }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;

 private:
  Qt::KeyboardModifiers clickModifiers_;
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

  // What Escape does once the search field is empty (it clears a search first); by default nothing.
  void setDismissAction(std::function<void()> dismiss);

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
  // The muted line shown instead of rows when the Messages history has no chats or none matches.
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
  void keyPressEvent(QKeyEvent* event) override;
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
  void rowChosen(ChatRow* row, panel::RowGesture gesture);
  void moveFocus(ChatRow* from, int key);
  void makeCurrent(const std::string& guid);
  void placeTabStop();
  void done();

  AppState& app_;
  QString search_;
  std::function<void()> quitAction_;
  std::function<void()> dismissAction_;
  // The row the last click or toggle chose: where a Shift-click's range starts.
  std::optional<std::string> anchor_;
  // The row that holds the chat list's one Tab stop.
  std::optional<std::string> current_;
  QScrollArea* scroll_ = nullptr;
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
