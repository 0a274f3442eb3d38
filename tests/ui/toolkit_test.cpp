/*
 * Checks the UI toolkit's widgets and drawing helpers against a live QApplication. Each test calls
 * qtApp() before it builds a font, an image or a widget, because Qt needs the application object
 * first. Text, image and icon checks work on return values alone, while the layout, keyboard and
 * scrolling checks show a widget and let Qt deliver its events before they look. No state is
 * passed from one test to the next except that application object.
 */
#include "ui/toolkit.h"

#include <gtest/gtest.h>

#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <memory>

#include "tests/ui/qt_app.h"
#include "ui/look.h"

namespace vantori {
namespace {

using testing::qtApp;

// Counts every pixel with an alpha above zero, so a faint anti-aliased edge weighs as much as a
// solid one. The result runs from 0 for a blank image to width times height for a filled one.
int opaquePixels(const QImage& image) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) count += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
  }
  return count;
}

TEST(Toolkit, builtInIconsAreDrawnAndUnknownNamesAreNot) {
  qtApp();
  for (const char* name : {"magnifyingglass", "person.2.fill", "folder", "text.bubble"}) {
    SCOPED_TRACE(name);
    const QImage image = ui::iconImage(QString::fromLatin1(name), 32, Qt::white);
    // The two bounds rule out a nearly blank icon and a completely filled square: the count must
    // lie between 32 and 1024, both excluded.
    EXPECT_GT(opaquePixels(image), 32);
    EXPECT_LT(opaquePixels(image), 32 * 32);
  }
  EXPECT_EQ(opaquePixels(ui::iconImage(QStringLiteral("no.such.icon"), 32, Qt::white)), 0);
}

TEST(Toolkit, oneLineTextTruncatesAtTheEndOrInTheMiddle) {
  qtApp();
  const QString path = QStringLiteral("~/Library/Mobile Documents/com~apple~CloudDocs/Tolvenar");
  ui::Text text(path, ui::font(ui::Design::rounded, 11), Qt::white);
  text.setTruncation(Qt::ElideMiddle);
  const QString middle = text.lines(120).front();
  // Middle elision has to keep both ends of the path: the leading "~/" and the last letters of
  // "Tolvenar", with the ellipsis U+2026 somewhere between.
  EXPECT_TRUE(middle.startsWith(QStringLiteral("~/"))) << middle.toStdString();
  EXPECT_TRUE(middle.endsWith(QStringLiteral("nar"))) << middle.toStdString();
  EXPECT_TRUE(middle.contains(QChar(0x2026)));
  text.setTruncation(Qt::ElideRight);
  const QString end = text.lines(120).front();
  EXPECT_TRUE(end.startsWith(QStringLiteral("~/Lib"))) << end.toStdString();
  EXPECT_TRUE(end.endsWith(QChar(0x2026)));
  // At a width of 2000 the whole path fits, so it must come back unchanged although an elide mode
  // is still set.
  EXPECT_EQ(text.lines(2000).front(), path);
}

TEST(Toolkit, wrappedTextStopsAtItsLineLimitWithATruncatedLastLine) {
  qtApp();
  const QString status = QStringLiteral("Error: The Weekend People: the export folder cannot be written because the disk is full "
                                        "and nothing more fits on it");
  ui::Text text(status, ui::font(ui::Design::rounded, 11), Qt::white);
  text.setMaxLines(2);
  const QStringList lines = text.lines(150);
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[1].endsWith(QChar(0x2026)));
  // Zero lifts the limit, so the same text at the same width now needs more than the two lines it
  // was held to.
  text.setMaxLines(0);
  EXPECT_GT(text.lines(150).size(), 2);
  EXPECT_GT(text.heightForWidth(150), text.heightForWidth(2000));
}

TEST(Toolkit, wrappedTextGetsTheHeightOfItsLinesInAStack) {
  qtApp();
  ui::Surface box(ui::Shape::rectangle);
  auto* stack = ui::vstack(12);
  auto* text = new ui::Text(QStringLiteral("Open the Camera on your iPhone and point it here. Both need the same Wi-Fi. "
                                           "Vantori shows you the chat before anything is saved."),
                            ui::font(ui::Design::rounded, 13), Qt::white);
  text->setMaxLines(0);
  stack->addStretch(1);
  stack->addWidget(text);
  stack->addStretch(1);
  box.setLayout(stack);
  box.resize(332, 300);
  // Lets show() run the real layout without putting a window on the screen.
  box.setAttribute(Qt::WA_DontShowOnScreen);
  box.show();
  QApplication::processEvents();
  // The stretches above and below take up the spare height of the 300-pixel box, so the text must
  // end up exactly as tall as heightForWidth asks for at the box's width of 332.
  EXPECT_EQ(text->height(), text->heightForWidth(332));
  EXPECT_GE(text->lines(332).size(), 2);
}

TEST(Toolkit, returnClicksTheDefaultButtonOnlyWhileEnabled) {
  qtApp();
  QWidget root;
  auto* stack = ui::vstack(4);
  auto* field = new ui::LineEdit(QStringLiteral("Find a chat"), ui::font(ui::Design::rounded, 13), Qt::white, Qt::gray);
  auto* button = new ui::StyledButton(QStringLiteral("Go"), std::make_shared<const Pill>());
  stack->addWidget(field);
  stack->addWidget(button);
  root.setLayout(stack);
  ui::setDefaultButton(&root, button);
  root.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));
  QSignalSpy clicked(button, &QAbstractButton::clicked);

  field->setFocus();
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(clicked.count(), 1);
  // The keypad's Enter has its own key code, apart from Return, so it gets its own check.
  QTest::keyClick(field, Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_EQ(clicked.count(), 2);

  button->setEnabled(false);
  QTest::keyClick(field, Qt::Key_Return);
  // The count stays at 2: a disabled default button ignores the key pressed in the field.
  EXPECT_EQ(clicked.count(), 2);
}

TEST(Toolkit, styledButtonsTakeTheKeyboardFocusAndSpaceClicks) {
  qtApp();
  QWidget root;
  auto* stack = ui::vstack(4);
  auto* first = new ui::StyledButton(QStringLiteral("One"), std::make_shared<const Word>());
  auto* second = new ui::StyledButton(QStringLiteral("Two"), std::make_shared<const Word>());
  stack->addWidget(first);
  stack->addWidget(second);
  root.setLayout(stack);
  root.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));
  // Keyboard focus belongs to the active window; without this, hasFocus() below could stay false
  // even after Tab has moved the focus.
  QApplication::setActiveWindow(&root);
  first->setFocus(Qt::TabFocusReason);
  QTest::keyClick(&root, Qt::Key_Tab);
  EXPECT_TRUE(second->hasFocus());
  QSignalSpy clicked(second, &QAbstractButton::clicked);
  QTest::keyClick(second, Qt::Key_Space);
  EXPECT_EQ(clicked.count(), 1);
  EXPECT_EQ(second->accessibleName().isEmpty() ? second->text() : second->accessibleName(), QStringLiteral("Two"));
}

TEST(Toolkit, scrollAreaHidesItsBars) {
  qtApp();
  ui::ScrollArea area;
  EXPECT_EQ(area.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(area.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(area.frameShape(), QFrame::NoFrame);
  auto* content = new QWidget;
  // Far taller than the 300-pixel area, so the scroll range checked below has to be above zero.
  content->setMinimumHeight(2000);
  area.setContent(content);
  EXPECT_FALSE(content->autoFillBackground());
  area.resize(200, 300);
  area.show();
  QApplication::processEvents();
  EXPECT_GT(area.verticalScrollBar()->maximum(), 0);  // scrolls, without showing a bar
  EXPECT_FALSE(area.verticalScrollBar()->isVisible());
}

TEST(Toolkit, renderDrawsAtTheScale) {
  qtApp();
  ui::Surface surface(ui::Shape::roundedRectangle, 22);
  surface.setFill(Look::card());
  surface.resize(100, 60);
  const QImage image = ui::render(surface, 2);
  EXPECT_EQ(image.size(), QSize(200, 120));
  EXPECT_EQ(image.devicePixelRatio(), 2.0);
  // QImage::pixel counts device pixels, so (100, 60) is the centre of the 200 by 120 image and not
  // its lower right corner.
  EXPECT_EQ(image.pixel(100, 60), Look::card().rgb());
  EXPECT_NE(image.pixel(1, 1), Look::card().rgb());  // outside the rounded corner
}

TEST(Toolkit, imageViewFitsKeepingTheAspect) {
  qtApp();
  QImage wide(200, 100, QImage::Format_RGB32);
  ui::ImageView view(wide, true);
  view.resize(52, 52);
  // The width limits the scale: 52 / 200 = 0.26, which makes the height 100 * 0.26 = 26 and leaves
  // (52 - 26) / 2 = 13 above and below.
  EXPECT_EQ(view.fittedRect(), QRectF(0, 13, 52, 26));
}

}  // namespace
}  // namespace vantori
