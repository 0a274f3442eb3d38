/*
 * Draws the program's panel and turns clicks and keys into calls on AppState. The constructor
 * builds every part once; after that each AppState::changed leads to refresh, which reads the
 * state anew and shows one of three main areas: access, transfer or chat list. A gesture on a
 * ChatRow comes back through its callbacks to ContentView, which works out the next selection and
 * hands it to AppState; the rows are redrawn from there, not by the click. With Look::snapshotting
 * set, no search field or scroll area is made, so code using searchField_ or scroll_ has to check
 * for null.
 */
#include "ui/content_view.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QTimer>

#include <algorithm>

#include "ui/look.h"
#include "ui/toolkit_layout.h"

namespace vantori {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// One const style object, made on first use and shared by the buttons that ask for it.
std::shared_ptr<const Pill> pillStyle() {
  static const auto style = std::make_shared<const Pill>();
  return style;
}

std::shared_ptr<const Word> wordStyle() {
  static const auto style = std::make_shared<const Word>();
  return style;
}

ui::Text* label(const QString& content, const QFont& font, const QColor& color) {
  auto* widget = new ui::Text(content, font, color);
  widget->setAccessibleName(content);
  return widget;
}

// setLayout hands the layout, and the widgets in it, to the new widget. The result has no parent
// until the caller adds it somewhere.
QWidget* box(QLayout* layout) {
  auto* widget = new QWidget;
  widget->setLayout(layout);
  return widget;
}

// A task started by a button runs on by itself; the button does not wait for it.
void startTask(QCoro::Task<> task) { static_cast<void>(std::move(task)); }

// A chat row as assistive technology sees it: a list item that can be selected, with the mark's
// state, pressed as a click and toggled as Ctrl-click.
class ChatRowAccessible final : public QAccessibleWidget {
 public:
  explicit ChatRowAccessible(ChatRow* row) : QAccessibleWidget(row, QAccessible::ListItem) {}

  // Starts from the base state, so focus and enabled flags stay as Qt reports them. The selection
  // is read from the row at each query, so nothing here can go stale.
  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.selectable = true;
    state.selected = row()->drawnSelected();
    return state;
  }

  QStringList actionNames() const override {
    return QStringList{pressAction(), toggleAction()} + QAccessibleWidget::actionNames();
  }

  void doAction(const QString& name) override {
    if (name == pressAction()) {
      // click() emits clicked outside a mouse release, when clickModifiers_ is empty, so the press
      // counts as one without Ctrl or Shift.
      row()->click();
    } else if (name == toggleAction()) {
      if (row()->onChoose) row()->onChoose(row(), panel::RowGesture::toggle);
    } else {
      QAccessibleWidget::doAction(name);
    }
  }

 private:
  // The cast holds because the constructor accepts only a ChatRow.
  ChatRow* row() const { return static_cast<ChatRow*>(widget()); }
};

// Qt asks its factories about objects of other kinds too; null leaves such an object to the next
// one. Qt owns the interface returned.
QAccessibleInterface* chatRowAccessible(const QString&, QObject* object) {
  if (auto* row = dynamic_cast<ChatRow*>(object)) return new ChatRowAccessible(row);
  return nullptr;
}

}  // namespace

// Builds a blank row: the mark on the left, then the title with its group icon above the detail
// line. Texts and colours come with the first display.
ChatRow::ChatRow(QWidget* parent) : ui::PlainButton(parent) {
  // Qt keeps its accessibility factories for the process; ours is added once.
  static const bool factoryInstalled = [] {
    QAccessible::installFactory(&chatRowAccessible);
    return true;
  }();
  static_cast<void>(factoryInstalled);
  setFocusPolicy(Qt::ClickFocus);  // the list holds one Tab stop; see ContentView::placeTabStop
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* row = ui::hstack(10);
  ui::pad(row, QMargins(12, 8, 12, 8));
  mark_ = new ui::Surface(ui::Shape::circle);
  ui::fixedFrame(mark_, QSize(10, 10));
  mark_->setStroke(Look::hairline(), 1);
  row->addWidget(mark_, 0, Qt::AlignVCenter);

  auto* lines = ui::vstack(2);
  auto* titleLine = ui::hstack(5);
  title_ = new ui::Text(QString(), ui::font(ui::Design::rounded, 14, ui::Weight::semibold), Look::cream());
  titleLine->addWidget(title_, 0, Qt::AlignVCenter);
  groupIcon_ = new ui::IconView(QStringLiteral("person.2.fill"), 10, Look::mute());
  titleLine->addWidget(groupIcon_, 0, Qt::AlignVCenter);
  ui::spacer(titleLine);
  lines->addLayout(titleLine);
  detail_ = new ui::Text(QString(), ui::font(ui::Design::rounded, 11), Look::mute());
  lines->addWidget(detail_, 0, Qt::AlignLeft);
  row->addLayout(lines, 0);
  ui::spacer(row);
  setLayout(row);
}

// Called for every shown row at each refresh, so it must do no harm when nothing has changed.
// refreshRows keeps a row for the same chat as long as the list is the same.
void ChatRow::display(const ChatInfo& chat, const std::string& title, bool selected) {
  chatID_ = chat.id;
  // Has to be worked out before guid_ and selected_ are overwritten. A row filled for a different
  // chat announces nothing; only the same chat going from unselected to selected, or back, does.
  const bool selectionChanged = guid_ == chat.guid && selected_ != selected;
  guid_ = chat.guid;
  selected_ = selected;
  title_->setText(qs(title));
  groupIcon_->setVisible(chat.isGroup);
  // Formatting the line costs more than the rest of a redraw; only a changed chat needs it.
  if (!shownDetail_ || shownDetail_->first != chat.messageCount || shownDetail_->second != chat.lastDate) {
    detail_->setText(qs(panel::detailLine(chat.messageCount, chat.lastDate)));
    // Keeps the count and date the text was made from, so that the next call can compare them
    // without formatting. It is empty until the first fill.
    shownDetail_.emplace(chat.messageCount, chat.lastDate);
  }
  mark_->setFill(selected ? Look::coral() : Look::raised());
  setBackground(ui::Shape::roundedRectangle, 14, selected ? Look::raised() : Look::card(),
                selected ? ui::withOpacity(Look::coral(), 0.7) : QColor(Qt::transparent), 1);
  setText(qs(title));
  setAccessibleName(qs(title));
  setAccessibleDescription(detail_->text());
  if (selectionChanged) {
    // The flag names which state changed, not its new value, so it is true for a deselection as
    // well. The event goes out last, when the row already answers with its new state.
    QAccessible::State changed;
    changed.selected = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
  }
}

void ChatRow::mouseReleaseEvent(QMouseEvent* event) {
  // The click is emitted from inside the release; the gesture is read from its modifiers.
  clickModifiers_ = event->modifiers();
  ui::PlainButton::mouseReleaseEvent(event);
  // Cleared so that a later click() from the keyboard or assistive technology counts as
  // unmodified. The row still exists here even if its click rebuilt the list, because refreshRows
  // uses deleteLater.
  clickModifiers_ = {};
}

void ChatRow::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    // A held key toggles once: its repeats are accepted and dropped, so they do not reach the
    // button either.
    case Qt::Key_Space:
    case Qt::Key_Select:
      // Space toggles the row, as in a list; it never replaces the selection.
      if (!event->isAutoRepeat() && onChoose) onChoose(this, panel::RowGesture::toggle);
      event->accept();
      return;
    // Taken here even without onMove, so that these keys neither reach QAbstractButton's own focus
    // handling nor scroll the list behind the row.
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
      if (onMove) onMove(this, event->key());
      event->accept();
      return;
    default: break;
  }
  ui::PlainButton::keyPressEvent(event);
}

void ChatRow::keyReleaseEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Select) {
    event->accept();  // the toggle happened on the press; no click follows
    return;
  }
  ui::PlainButton::keyReleaseEvent(event);
}

// Runs however the focus came, by click, Tab or code, so the list's Tab stop follows the row that
// has it.
void ChatRow::focusInEvent(QFocusEvent* event) {
  ui::PlainButton::focusInEvent(event);
  if (onFocus) onFocus(this);
}

QString ChatRow::title() const { return title_->text(); }

QString ChatRow::detail() const { return detail_->text(); }

// isHidden asks for the icon's own flag; isVisible would also be false whenever the row or its
// window is not on screen.
bool ChatRow::showsGroupIcon() const { return !groupIcon_->isHidden(); }

// The parts must all exist before refresh runs, as it uses them without checks. Until
// setQuitAction is called, Quit ends the application.
ContentView::ContentView(AppState& app, QWidget* parent)
    : QWidget(parent), app_(app), quitAction_([] { QCoreApplication::quit(); }) {
  setWindowTitle(QStringLiteral("Vantori Sync"));
  setAccessibleName(QStringLiteral("Vantori Sync"));
  // The panel is always dark, whatever the desktop's appearance; the toolkit's own parts
  // (selection, cursor) take the coral accent.
  QPalette colors = palette();
  // All three groups are set, so the roles below look the same in an unfocused window or a
  // disabled widget.
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    colors.setColor(group, QPalette::Window, Look::canvas());
    colors.setColor(group, QPalette::WindowText, Look::cream());
    colors.setColor(group, QPalette::Text, Look::cream());
    colors.setColor(group, QPalette::ButtonText, Look::cream());
    colors.setColor(group, QPalette::Base, Look::raised());
    colors.setColor(group, QPalette::Button, Look::raised());
    colors.setColor(group, QPalette::Highlight, Look::coral());
    colors.setColor(group, QPalette::HighlightedText, Qt::black);
  }
  setPalette(colors);
  setFont(ui::font(ui::Design::rounded, 13));

  auto* stack = ui::vstack(14);
  ui::pad(stack, QMargins(18, 18, 18, 18));
  stack->addWidget(buildHeader());
  accessCard_ = buildAccessCard();
  transferCard_ = buildTransferCard();
  chatList_ = buildChatList();
  // The three areas share one place in the stack: each takes the spare height, and refresh leaves
  // one of them visible.
  stack->addWidget(accessCard_, 1);
  stack->addWidget(transferCard_, 1);
  stack->addWidget(chatList_, 1);
  stack->addWidget(buildFooter());
  if (Look::snapshotting) {
    // Drawn for an image, every row keeps its natural size: the content is laid out at its own
    // height, centred on the fixed frame, and what runs past the frame is clipped by it.
    content_ = box(stack);
    // A child without a layout around it is not placed by Qt, so placeContent sets its geometry.
    // content_ being null is how the other methods recognise the ordinary case.
    content_->setParent(this);
  } else {
    setLayout(stack);
  }

  // qrButton_ is made in buildChatList, so this has to come after it.
  ui::setDefaultButton(this, qrButton_);
  connect(&app_, &AppState::changed, this, [this] { refresh(); });
  // The signal reports only later changes; the first state is drawn by hand.
  refresh();
}

// Replaces the default of quitting the application; an empty function makes the Quit button do
// nothing.
void ContentView::setQuitAction(std::function<void()> quit) { quitAction_ = std::move(quit); }

// Without this action, Escape on an empty search is still consumed but has no effect.
void ContentView::setDismissAction(std::function<void()> dismiss) { dismissAction_ = std::move(dismiss); }

// Escape works in two steps: with "ann" in the search field the first press clears it and the
// second dismisses the panel. Escape with a modifier is passed on like any other key.
void ContentView::keyPressEvent(QKeyEvent* event) {
  if (event->key() != Qt::Key_Escape || event->modifiers() != Qt::NoModifier) {
    QWidget::keyPressEvent(event);
    return;
  }
  // A search in view is the nearer thing to undo; the panel goes only once there is none.
  if (area_ == panel::MainArea::chatList && searchField_ != nullptr && !searchField_->text().isEmpty()) {
    // Clearing emits textChanged, whose handler in buildChatList empties search_ and brings all
    // the rows back.
    searchField_->clear();
    searchField_->setFocus(Qt::OtherFocusReason);
  } else if (dismissAction_) {
    dismissAction_();
  }
  event->accept();
}

QWidget* ContentView::buildHeader() {
  auto* row = ui::hstack(12);
  // The picture is optional; without it the titles move to the left edge.
  if (const auto& guide = Look::guideImage()) {
    auto* image = new ui::ImageView(*guide, true);
    ui::fixedFrame(image, QSize(52, 52));
    image->setAccessibleName(QStringLiteral("Vantori Sync"));
    row->addWidget(image, 0, Qt::AlignVCenter);
  }
  auto* titles = ui::vstack(2);
  titles->addWidget(label(QStringLiteral("Vantori Sync"), ui::font(ui::Design::serif, 24, ui::Weight::semibold),
                         Look::cream()));
  // Made empty; refreshTransferCard writes it, since the line also depends on whether the code has
  // expired.
  subtitle_ = label(QString(), ui::font(ui::Design::rounded, 12), Look::mute());
  titles->addWidget(subtitle_);
  row->addLayout(titles);
  ui::spacer(row);
  return box(row);
}

// The cause and path lines are made empty here; refresh fills them, and hides both while AppState
// has no access problem.
QWidget* ContentView::buildAccessCard() {
  auto* card = new ui::Surface(ui::Shape::roundedRectangle, 22);
  card->setFill(Look::card());
  auto* stack = ui::vstack(10);
  ui::pad(stack, QMargins(16, 16, 16, 16));
  stack->addWidget(label(QStringLiteral("Your Messages history"),
                         ui::font(ui::Design::serif, 20, ui::Weight::semibold), Look::cream()));
  auto* body = label(QStringLiteral("Vantori Sync reads a copy of your Messages history: a chat.db copied from a "
                                   "Mac's ~/Library/Messages folder, or an iPhone backup made with idevicebackup2. "
                                   "Choose one, or put the Mac's copy in ~/Library/Messages."),
                    ui::font(ui::Design::rounded, 13), ui::withOpacity(Look::cream(), 0.85));
  body->setMaxLines(0);
  stack->addWidget(body);
  accessCause_ = label(QString(), ui::font(ui::Design::rounded, 13, ui::Weight::semibold), Look::cream());
  accessCause_->setMaxLines(0);
  stack->addWidget(accessCause_);
  accessPath_ = label(QString(), ui::font(ui::Design::rounded, 11), Look::mute());
  // Cutting in the middle keeps both the start of the path and the file name readable.
  accessPath_->setTruncation(Qt::ElideMiddle);
  stack->addWidget(accessPath_);
  auto* buttons = ui::hstack(12);
  chooseSource_ = new ui::StyledButton(QStringLiteral("Choose Backup or Database…"), pillStyle());
  tryAgain_ = new ui::StyledButton(QStringLiteral("Try again"), wordStyle());
  buttons->addWidget(chooseSource_, 1, Qt::AlignVCenter);
  buttons->addWidget(tryAgain_, 0, Qt::AlignVCenter);
  stack->addLayout(buttons);
  stack->addStretch(1);
  card->setLayout(stack);
  ui::flexibleFrame(card, true, true);

  connect(chooseSource_, &QAbstractButton::clicked, this, [this] { startTask(app_.chooseSource()); });
  connect(tryAgain_, &QAbstractButton::clicked, this, [this] { startTask(app_.reloadChats()); });
  return card;
}

// Holds two faces at once: the code with its instructions, and the expired text with a button for
// a new code. refreshTransferCard shows one and hides the other.
QWidget* ContentView::buildTransferCard() {
  auto* card = new ui::Surface(ui::Shape::roundedRectangle, 22);
  card->setFill(Look::card());
  auto* stack = ui::vstack(12);
  ui::pad(stack, QMargins(16, 16, 16, 16));
  stack->addStretch(1);
  transferTitle_ = label(QString(), ui::font(ui::Design::serif, 18, ui::Weight::semibold), Look::cream());
  transferTitle_->setMaxLines(2);
  transferTitle_->setLineAlignment(Qt::AlignHCenter);
  stack->addWidget(transferTitle_);

  auto* tile = new ui::Surface(ui::Shape::roundedRectangle, 18);
  tile->setFill(Look::cream());
  auto* tileStack = ui::vstack(0);
  ui::pad(tileStack, QMargins(12, 12, 12, 12));
  qrImage_ = new ui::ImageView(QImage(), false);
  qrImage_->setAccessibleName(QStringLiteral("Transfer QR code"));
  ui::fixedFrame(qrImage_, QSize(240, 240));
  tileStack->addWidget(qrImage_);
  tile->setLayout(tileStack);
  // The image's 240 plus the padding of 12 on both sides makes 264; change the three together.
  ui::fixedFrame(tile, QSize(264, 264));
  qrTile_ = tile;
  stack->addWidget(tile, 0, Qt::AlignHCenter);

  // In the code's place once it has expired.
  expiredText_ = label(QStringLiteral("This code has expired."), ui::font(ui::Design::serif, 16, ui::Weight::semibold),
                       Look::cream());
  expiredText_->setLineAlignment(Qt::AlignHCenter);
  stack->addWidget(expiredText_);
  newCode_ = new ui::StyledButton(QStringLiteral("Make a New Code"), pillStyle());
  stack->addWidget(newCode_);

  transferBody_ = label(QStringLiteral("Open the Camera on your iPhone and point it here. Both need the same Wi-Fi. "
                                      "Vantori shows you the chat before anything is saved."),
                       ui::font(ui::Design::rounded, 13), ui::withOpacity(Look::cream(), 0.85));
  transferBody_->setMaxLines(0);
  transferBody_->setLineAlignment(Qt::AlignHCenter);
  stack->addWidget(transferBody_);
  transferNote_ = label(QString(), ui::font(ui::Design::rounded, 11), Look::mute());
  transferNote_->setMaxLines(0);
  transferNote_->setLineAlignment(Qt::AlignHCenter);
  stack->addWidget(transferNote_);
  done_ = new ui::StyledButton(QStringLiteral("Done"), wordStyle());
  stack->addWidget(done_, 0, Qt::AlignHCenter);
  stack->addStretch(1);
  card->setLayout(stack);
  ui::flexibleFrame(card, true, true);

  connect(done_, &QAbstractButton::clicked, this, [this] { done(); });
  connect(newCode_, &QAbstractButton::clicked, this, [this] { startTask(app_.prepareTransferAgain()); });
  // The minutes left are counted down while the card shows; a tick a second keeps the minute exact.
  transferClock_ = new QTimer(this);
  transferClock_->setInterval(1000);
  connect(transferClock_, &QTimer::timeout, this, [this] { refreshTransferCard(); });
  return card;
}

// Drawn for an image, the search field becomes a plain label and the rows stand in the stack
// without a scroll area.
QWidget* ContentView::buildChatList() {
  auto* stack = ui::vstack(10);

  auto* search = new ui::Surface(ui::Shape::capsule);
  search->setFill(Look::raised());
  auto* searchRow = ui::hstack(8);
  ui::pad(searchRow, QMargins(12, 0, 12, 0));
  searchRow->addWidget(new ui::IconView(QStringLiteral("magnifyingglass"), 13, Look::mute()), 0, Qt::AlignVCenter);
  const QFont searchFont = ui::font(ui::Design::rounded, 13);
  if (Look::snapshotting) {
    searchRow->addWidget(label(QStringLiteral("Find a chat"), searchFont, Look::mute()), 1, Qt::AlignVCenter);
  } else {
    searchField_ = new ui::LineEdit(QStringLiteral("Find a chat"), searchFont, Look::cream(), Look::mute());
    searchRow->addWidget(searchField_, 1, Qt::AlignVCenter);
    // Typing redraws only the rows and what hangs on them, the Tab stop and the QR button, not the
    // whole panel.
    connect(searchField_, &QLineEdit::textChanged, this, [this](const QString& value) {
      search_ = value;
      refreshRows();
    });
  }
  search->setLayout(searchRow);
  search->setFixedHeight(34);
  search->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  stack->addWidget(search);

  rowsBox_ = new QWidget;
  rowsStack_ = ui::vstack(6);
  emptyLine_ = label(QStringLiteral("This Messages history has no chats."), ui::font(ui::Design::rounded, 13),
                     Look::mute());
  emptyLine_->setMaxLines(0);
  emptyLine_->setLineAlignment(Qt::AlignHCenter);
  emptyLine_->hide();
  // This line and the stretch stay at the end: refreshRows inserts row i at index i, so with three
  // new rows they take 0 to 2, ahead of everything already in the layout.
  rowsStack_->addWidget(emptyLine_);
  rowsStack_->addStretch(1);
  rowsBox_->setLayout(rowsStack_);
  if (Look::snapshotting) {
    stack->addWidget(rowsBox_);
  } else {
    auto* scroll = new ui::ScrollArea;
    scroll->setContent(rowsBox_);
    stack->addWidget(scroll, 1);
    scroll_ = scroll;
  }

  // The text is empty until refresh writes it, as it depends on the selection.
  qrButton_ = new ui::StyledButton(QString(), pillStyle());
  stack->addWidget(qrButton_);
  // With no scroll area to take the spare height, the stretch takes it and keeps the button right
  // under the rows.
  if (Look::snapshotting) stack->addStretch(1);
  connect(qrButton_, &QAbstractButton::clicked, this, [this] { startTask(app_.prepareTransfer()); });
  return box(stack);
}

// Holds what applies in every main area, so refresh leaves it visible throughout and only updates
// its texts and switches.
QWidget* ContentView::buildFooter() {
  auto* stack = ui::vstack(8);
  auto* divider = new ui::Surface(ui::Shape::rectangle);
  divider->setFill(Look::hairline());
  divider->setFixedHeight(1);
  stack->addWidget(divider);

  auto* folderRow = ui::hstack(8);
  folderRow->addWidget(new ui::IconView(QStringLiteral("folder"), 12, Look::mute()), 0, Qt::AlignVCenter);
  folder_ = label(QString(), ui::font(ui::Design::rounded, 11), Look::mute());
  folder_->setTruncation(Qt::ElideMiddle);
  folderRow->addWidget(folder_, 0, Qt::AlignVCenter);
  ui::spacer(folderRow);
  change_ = new ui::StyledButton(QStringLiteral("Change"), wordStyle());
  folderRow->addWidget(change_, 0, Qt::AlignVCenter);
  stack->addLayout(folderRow);

  autoSync_ = new ui::StyledToggle(QStringLiteral("Keep the export fresh every 30 seconds"),
                                   std::make_shared<const CoralSwitch>());
  stack->addWidget(autoSync_);

  auto* statusRow = ui::hstack(10);
  status_ = label(QString(), ui::font(ui::Design::rounded, 11), Look::mute());
  status_->setMaxLines(2);
  statusRow->addWidget(status_, 0, Qt::AlignVCenter);
  ui::spacer(statusRow);
  syncNow_ = new ui::StyledButton(QStringLiteral("Sync now"), wordStyle());
  quit_ = new ui::StyledButton(QStringLiteral("Quit"), wordStyle());
  statusRow->addWidget(syncNow_, 0, Qt::AlignVCenter);
  statusRow->addWidget(quit_, 0, Qt::AlignVCenter);
  stack->addLayout(statusRow);

  connect(change_, &QAbstractButton::clicked, this, [this] { app_.chooseFolder(); });
  // clicked, not toggled: refresh calls setChecked, which emits toggled, and that would feed the
  // state straight back into setAutoSync.
  connect(autoSync_, &QAbstractButton::clicked, this, [this](bool on) { app_.setAutoSync(on); });
  connect(syncNow_, &QAbstractButton::clicked, this, [this] { startTask(app_.syncNow()); });
  // The action is looked up at the click, so one set after construction takes effect.
  connect(quit_, &QAbstractButton::clicked, this, [this] {
    if (quitAction_) quitAction_();
  });
  return box(stack);
}

// Redraws the whole panel from AppState, whatever changed, so it keeps no record of earlier
// values. It is cheap enough to repeat because refreshRows reuses its rows when the list is the
// same.
void ContentView::refresh() {
  const bool hasQR = app_.transferQR().has_value();
  // Set first: refreshTransferCard reads area_ further down, and keyPressEvent relies on it
  // between refreshes.
  area_ = panel::mainArea(app_.needsAccess(), hasQR);
  accessCard_->setVisible(area_ == panel::MainArea::access);
  transferCard_->setVisible(area_ == panel::MainArea::transfer);
  chatList_->setVisible(area_ == panel::MainArea::chatList);
  // The width is fixed and the height depends on whether a code is shown, so the panel changes
  // size as a transfer begins or ends.
  setFixedSize(400, panel::panelHeight(hasQR));

  const auto& problem = app_.accessProblem();
  accessCause_->setText(problem ? qs(problem->cause) : QString());
  accessCause_->setVisible(problem.has_value());
  accessPath_->setText(problem ? qs(panel::displayPath(problem->path.string(), app_.places().home.string())) : QString());
  accessPath_->setVisible(problem.has_value());
  transferTitle_->setText(qs(panel::transferTitle(app_.transferChatTitle())));
  // The code is dereferenced only when there is one; otherwise an empty image clears the last code
  // from the widget.
  qrImage_->setImage(hasQR ? panel::qrBitmap(*app_.transferQR()) : QImage());
  refreshTransferCard();

  refreshRows();
  qrButton_->setText(qs(panel::qrButtonLabel(app_.selected())));
  // Has the layout ask for the button's size again, as the new label may be longer or shorter.
  qrButton_->updateGeometry();

  folder_->setText(qs(panel::displayPath(app_.outputFolder().string(), app_.places().home.string())));
  autoSync_->setChecked(app_.autoSync());
  status_->setText(qs(app_.status()));
  syncNow_->setEnabled(panel::syncNowEnabled(app_.selected(), app_.isSyncing(), app_.needsAccess()));
  // Comes after every text and visibility change, since all of them can alter the content's
  // height.
  placeContent();
  update();
}

// Works only when drawing for an image. With a panel height of 600 and content of 700 the top
// lands at (600 - 700) / 2 = -50, so 50 is cut off above and below. Content of 500 is stretched to
// 600 and starts at 0.
void ContentView::placeContent() {
  if (content_ == nullptr) return;
  QLayout* layout = content_->layout();
  // Brings the layout up to date before it is measured; otherwise the height could come from
  // before the latest change.
  layout->activate();
  // Wrapped text grows taller as it gets narrower, so its height has to be asked for at the actual
  // width.
  const int natural = layout->hasHeightForWidth() ? layout->heightForWidth(width()) : layout->sizeHint().height();
  const int contentHeight = std::max(height(), natural);
  content_->setGeometry(0, (height() - contentHeight) / 2, width(), contentHeight);
}

void ContentView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeContent();
}

void ContentView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (content_ == nullptr) return;
  // The layouts measured the content before its widgets were shown; measure it again as shown.
  for (QWidget* child : content_->findChildren<QWidget*>()) {
    // Each nested layout keeps its own measured size, so invalidating the outer one alone would
    // leave old sizes inside.
    if (child->layout() != nullptr) child->layout()->invalidate();
  }
  content_->layout()->invalidate();
  placeContent();
}

// Applies the search, then reuses the rows if the same chats come in the same order, or else
// builds new ones; either way every row is filled again. It runs from refresh and from each edit
// of the search.
void ContentView::refreshRows() {
  const std::vector<ChatInfo> visible = panel::visibleChats(search_.toStdString(), app_.chats(), app_.titles());
  bool sameRows = visible.size() == rows_.size();
  // Compares the ids in order and stops at the first difference: 1, 2, 3 against 1, 3, 2 differs
  // at index 1, so a new order rebuilds the list as well.
  for (std::size_t i = 0; sameRows && i < visible.size(); ++i) sameRows = rows_[i]->chatID() == visible[i].id;
  // Keeping the rows when only their content changed keeps the keyboard focus and leaves the Tab
  // order alone.
  if (!sameRows) {
    for (ChatRow* row : rows_) {
      // Deletion waits for the event loop; without this the old rows would show beside the new
      // ones until then.
      row->hide();
      row->deleteLater();  // the row may be inside its own click handler
    }
    rows_.clear();
    for (std::size_t i = 0; i < visible.size(); ++i) {
      auto* row = new ChatRow;
      rowsStack_->insertWidget(static_cast<int>(i), row);
      row->onChoose = [this](ChatRow* chosen, panel::RowGesture gesture) { rowChosen(chosen, gesture); };
      row->onMove = [this](ChatRow* from, int key) { moveFocus(from, key); };
      row->onFocus = [this](ChatRow* focused) { makeCurrent(focused->guid()); };
      connect(row, &QAbstractButton::clicked, this, [this, row] {
        // Still set at this point for a mouse click, because the signal is emitted within the
        // row's mouseReleaseEvent; for other clicks it is empty.
        const Qt::KeyboardModifiers held = row->clickModifiers();
        rowChosen(row, panel::rowGesture(held.testFlag(Qt::ControlModifier), held.testFlag(Qt::ShiftModifier)));
      });
      rows_.push_back(row);
    }
    // New rows sit between the search field and the QR button in the Tab order.
    QWidget* previous = searchField_;
    for (ChatRow* row : rows_) {
      // Each call links one pair, so the chain has to be laid from front to back: search field,
      // rows from top to bottom, then the buttons.
      if (previous != nullptr) setTabOrder(previous, row);
      previous = row;
    }
    // With no rows the search field leads straight to the button; previous is null only when there
    // is no field either.
    if (previous != nullptr) setTabOrder(previous, qrButton_);
    setTabOrder(qrButton_, change_);
    setTabOrder(change_, autoSync_);
    setTabOrder(autoSync_, syncNow_);
    setTabOrder(syncNow_, quit_);
  }
  // By now rows_ and visible have the same length and order, so one index serves both.
  for (std::size_t i = 0; i < visible.size(); ++i) {
    const ChatInfo& chat = visible[i];
    rows_[i]->display(chat, panel::rowTitle(chat, app_.titles()), app_.selected().contains(chat.guid));
  }
  // Must follow display, because the choice of stop looks at which rows are drawn as selected.
  placeTabStop();
  const auto emptyLine = panel::emptyListLine(app_.chatsLoaded(), app_.chats().empty(), visible.empty());
  if (emptyLine) emptyLine_->setText(qs(*emptyLine));
  emptyLine_->setVisible(emptyLine.has_value());
  // Return and the button act only on a chat the list shows.
  qrButton_->setEnabled(panel::qrButtonEnabled(app_.selected(), app_.isSyncing(), app_.needsAccess()) &&
                        panel::selectionVisible(app_.selected(), visible));
}

// Called by refresh and, while the minutes count down, by transferClock_ every second. It touches
// only what depends on the time, so a tick does not redraw the list.
void ContentView::refreshTransferCard() {
  // Read once, so that the card's state and the note speak of the same moment; two readings could
  // fall on either side of the expiry.
  const auto now = app_.now();
  const panel::TransferCard card = panel::transferCard(area_ == panel::MainArea::transfer, app_.transferExpiry(), now);
  subtitle_->setText(qs(panel::subtitle(app_.needsAccess(), app_.transferQR().has_value(), card.expired)));
  qrTile_->setVisible(!card.expired);
  expiredText_->setVisible(card.expired);
  newCode_->setVisible(card.expired);
  newCode_->setEnabled(!app_.isSyncing());
  transferBody_->setVisible(!card.expired);  // nothing left to point the camera at
  transferNote_->setVisible(!card.expired);
  transferNote_->setText(qs(panel::transferNote(app_.transferExpiry(), now, app_.transferSent())));
  // Starting a running timer would begin its second anew, and frequent changes could then put off
  // the tick again and again.
  if (card.countsDown && !transferClock_->isActive()) transferClock_->start();
  if (!card.countsDown) transferClock_->stop();
}

// Works out the next selection from the gesture, the rows in their shown order and the anchor, and
// leaves the drawing to the refresh that follows. After a toggle at row 2, range gestures at row 5
// and then row 3 both start from row 2.
void ContentView::rowChosen(ChatRow* row, panel::RowGesture gesture) {
  std::vector<std::string> shown;
  shown.reserve(rows_.size());
  for (ChatRow* r : rows_) shown.push_back(r->guid());
  const std::string guid = row->guid();
  std::set<std::string> next = panel::selectionAfter(gesture, app_.selected(), shown, anchor_, guid, row->drawnSelected());
  // A range keeps its start; every other gesture starts the next range at this row.
  if (gesture != panel::RowGesture::range && gesture != panel::RowGesture::addRange) anchor_ = guid;
  makeCurrent(guid);
  // Handed over last, when anchor_ and current_ are set: a refresh that comes of it places the Tab
  // stop by current_.
  app_.setSelected(std::move(next));
}

// Moves the focus and the Tab stop but leaves the selection alone. There is no wrapping: at either
// end the focus stays where it is.
void ContentView::moveFocus(ChatRow* from, int key) {
  const auto at = std::find(rows_.begin(), rows_.end(), from);
  // A row already replaced, but not yet deleted, is no longer in rows_ and is ignored. Past this
  // point the list has at least one row, so last is not negative.
  if (at == rows_.end()) return;
  const auto index = static_cast<std::ptrdiff_t>(at - rows_.begin());
  const auto last = static_cast<std::ptrdiff_t>(rows_.size()) - 1;
  // A page is as many rows as the list shows at once.
  std::ptrdiff_t page = 1;
  // The 6 is the spacing of rowsStack_ and has to change with it. A viewport of 400 with rows of
  // 54 gives 400 / 60 = 6 rows; a very low one still moves by 1.
  if (scroll_ != nullptr && from->height() > 0) page = std::max<std::ptrdiff_t>(1, scroll_->viewport()->height() / (from->height() + 6));
  std::ptrdiff_t next = index;
  switch (key) {
    case Qt::Key_Up: next = index - 1; break;
    case Qt::Key_Down: next = index + 1; break;
    case Qt::Key_Home: next = 0; break;
    case Qt::Key_End: next = last; break;
    case Qt::Key_PageUp: next = index - page; break;
    case Qt::Key_PageDown: next = index + page; break;
    default: return;
  }
  // With ten rows, a page of 6 down from index 8 asks for 14 and gets 9.
  next = std::clamp<std::ptrdiff_t>(next, 0, last);
  ChatRow* target = rows_[static_cast<std::size_t>(next)];
  makeCurrent(target->guid());
  // Moved by the keyboard: the row shows the focus mark as after Tab.
  window()->setAttribute(Qt::WA_KeyboardFocusChange);
  target->setFocus(Qt::OtherFocusReason);
  // The margin of 6 leaves the gap between rows in view beside the target.
  if (scroll_ != nullptr) scroll_->ensureWidgetVisible(target, 0, 6);
}

// Remembers the chat's guid, not the row, so the place survives a rebuild of the list.
void ContentView::makeCurrent(const std::string& guid) {
  current_ = guid;
  placeTabStop();
}

void ContentView::placeTabStop() {
  // The list's one Tab stop: the row the user last reached, else the first selected one shown,
  // else the first.
  ChatRow* stop = nullptr;
  for (ChatRow* r : rows_) {
    // If the search hides that chat no row matches and the next rule decides; current_ is kept, so
    // the row becomes the stop again when it returns.
    if (current_ && r->guid() == *current_) stop = r;
  }
  for (ChatRow* r : rows_) {
    // The first selected row wins, as stop is no longer null for those after it.
    if (stop == nullptr && r->drawnSelected()) stop = r;
  }
  if (stop == nullptr && !rows_.empty()) stop = rows_.front();
  // Exactly one row takes Tab, so a long list costs one key press to pass; the others can still be
  // focused by a click or by moveFocus.
  for (ChatRow* r : rows_) r->setFocusPolicy(r == stop ? Qt::StrongFocus : Qt::ClickFocus);
}

// The Done button goes away with its card, so the focus is sent to the search field, but not while
// the panel itself is hidden.
void ContentView::done() {
  app_.dismissTransfer();
  if (searchField_ != nullptr && isVisible()) searchField_->setFocus(Qt::OtherFocusReason);
}

// This and the getters below return what the widgets hold, so they are as current as the last
// refresh.
QString ContentView::subtitleText() const { return subtitle_->text(); }

QString ContentView::statusText() const { return status_->text(); }

// Empty while there is no access problem, as is the path below.
QString ContentView::accessCauseText() const { return accessCause_->text(); }

QString ContentView::accessPathText() const { return accessPath_->text(); }

QString ContentView::folderText() const { return folder_->text(); }

QString ContentView::transferTitleText() const { return transferTitle_->text(); }

QString ContentView::transferNoteText() const { return transferNote_->text(); }

// Asks for the label's own flag, so the answer does not depend on the panel being on screen.
bool ContentView::showsExpiredCode() const { return !expiredText_->isHidden(); }

// Fills the whole panel first; the cards and rows are child widgets and are painted over it.
void ContentView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Look::canvas());
}

}  // namespace vantori
