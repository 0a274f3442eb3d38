/*
 * Picks fonts and shows plain text that is wrapped or cut to the width at hand. Line breaking
 * lives in lines(), and the height for a width and the painting both go through it, so the space
 * asked for matches what is drawn at that width. Changes that affect the size, such as text, font
 * or line limit, go through changed(), which also tells the layout; colour, cut position and
 * alignment only repaint. The edit field is separate and merely restyles QLineEdit through its
 * palette.
 */
#include "ui/toolkit_text.h"

#include <QEvent>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace vantori::ui {

namespace {

constexpr auto kEmojiFamily = "Noto Color Emoji";

}  // namespace

QFont font(Design design, qreal size, Weight weight) {
  QFont result;
  QString family;
  switch (design) {
    case Design::rounded: family = QStringLiteral("Quicksand"); break;
    case Design::serif: family = QStringLiteral("Noto Serif"); break;
    case Design::plain: family = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family(); break;
  }
  // Qt tries the families in order for each character, so the emoji font serves only glyphs that
  // the first one lacks.
  result.setFamilies({family, QString::fromLatin1(kEmojiFamily)});
  // Qt needs a whole pixel size above zero: 13.5 becomes 14, and 0.2 becomes 1.
  result.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
  result.setWeight(weight == Weight::semibold ? QFont::DemiBold : QFont::Normal);
  result.setStyleStrategy(QFont::PreferAntialias);
  return result;
}

Text::Text(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
    : QWidget(parent), text_(text), color_(color) {
  setFont(font);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // The text is painted by hand, so a screen reader learns it only from this name, which setText
  // keeps up to date.
  setAccessibleName(text);
}

void Text::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  setAccessibleName(text);
  changed();
}

void Text::setColor(const QColor& color) {
  color_ = color;
  update();
}

void Text::setMaxLines(int lines) {
  // A negative limit counts as 0, meaning unlimited.
  maxLines_ = std::max(0, lines);
  // A wrapping text's height follows its width; a fixed height would cut it to one line.
  QSizePolicy policy = sizePolicy();
  policy.setVerticalPolicy(maxLines_ == 1 ? QSizePolicy::Fixed : QSizePolicy::Preferred);
  policy.setHeightForWidth(maxLines_ != 1);
  setSizePolicy(policy);
  changed();
}

void Text::setTruncation(Qt::TextElideMode mode) {
  truncation_ = mode;
  update();
}

void Text::setLineAlignment(Qt::Alignment alignment) {
  lineAlignment_ = alignment;
  update();
}

void Text::changed() {
  updateGeometry();
  update();
}

void Text::changeEvent(QEvent* event) {
  // New metrics change both the size and the line breaks, so the layout has to ask again.
  if (event->type() == QEvent::FontChange) changed();
  QWidget::changeEvent(event);
}

// Splits the text at newlines and wraps each paragraph separately. With a limit of 2, "a\nb\nc"
// gives "a" and "b c": the last allowed line gathers everything that remains.
QStringList Text::lines(int width) const {
  const QFontMetricsF metrics(font());
  const qreal available = std::max(1, width);
  if (maxLines_ == 1) {
    QString single = text_;
    // A single line shows newlines as spaces.
    single.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return {metrics.elidedText(single, truncation_, available)};
  }
  QStringList result;
  const QStringList paragraphs = text_.split(QLatin1Char('\n'));
  for (qsizetype index = 0; index < paragraphs.size(); ++index) {
    const QString& paragraph = paragraphs[index];
    QTextLayout layout(paragraph, font());
    QTextOption option;
    // Breaks between words, and inside a word only when it is too long for a line by itself.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    bool any = false;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      // The width decides how much text the line holds, so it must be set before the line's length
      // is read or the next line is created.
      line.setLineWidth(available);
      any = true;
      if (maxLines_ > 0 && result.size() == maxLines_ - 1) {
        // The last allowed line takes the rest of the text, cut at the end.
        QString rest = paragraph.mid(line.textStart());
        for (qsizetype later = index + 1; later < paragraphs.size(); ++later) {
          rest += QLatin1Char(' ') + paragraphs[later];
        }
        // Wrapped text is always cut at the right; truncation_ applies to a single line only. A
        // rest that fits stays whole.
        result.push_back(metrics.elidedText(rest.trimmed(), Qt::ElideRight, available));
        layout.endLayout();
        return result;
      }
      result.push_back(paragraph.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    // A paragraph that produced no line still takes up an empty one, so blank lines keep their
    // height.
    if (!any) result.push_back(QString());
  }
  return result;
}

QSize Text::sizeHint() const {
  const QFontMetricsF metrics(font());
  qreal width = 0;
  for (const QString& paragraph : text_.split(QLatin1Char('\n'))) {
    width = std::max(width, metrics.horizontalAdvance(paragraph));
  }
  // The natural width is that of the widest paragraph left unwrapped. The extra pixel absorbs
  // rounding, which could otherwise wrap a paragraph at its own width.
  const int lineCount = maxLines_ == 1 ? 1 : static_cast<int>(lines(static_cast<int>(std::ceil(width)) + 1).size());
  return {static_cast<int>(std::ceil(width)) + 1, static_cast<int>(std::ceil(metrics.height() * lineCount +
                                                                           metrics.leading() * (lineCount - 1)))};
}

QSize Text::minimumSizeHint() const {
  const QFontMetricsF metrics(font());
  // Room for about three average characters, so a layout may squeeze the text and have it cut or
  // wrapped instead of widening the window.
  return {std::min(sizeHint().width(), static_cast<int>(std::ceil(metrics.averageCharWidth() * 3))),
          static_cast<int>(std::ceil(metrics.height()))};
}

bool Text::hasHeightForWidth() const { return maxLines_ != 1; }

int Text::heightForWidth(int width) const {
  const QFontMetricsF metrics(font());
  const auto lineCount = static_cast<qreal>(maxLines_ == 1 ? 1 : lines(width).size());
  // Leading counts only between lines: three lines of height 20 with a leading of 2 need 3 × 20 +
  // 2 × 2 = 64.
  return static_cast<int>(std::ceil(metrics.height() * lineCount + metrics.leading() * (lineCount - 1)));
}

void Text::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setFont(font());
  painter.setPen(color_);
  const QFontMetricsF metrics(font());
  const QStringList drawn = lines(width());
  const qreal lineHeight = metrics.height();
  const qreal total = lineHeight * drawn.size() + metrics.leading() * (drawn.size() - 1);
  // Centres the block vertically. When it is taller than the widget it starts at 0, so the first
  // lines stay visible and the overflow is clipped at the bottom.
  qreal y = std::max<qreal>(0, (height() - total) / 2);
  for (const QString& line : drawn) {
    painter.drawText(QRectF(0, y, width(), lineHeight), static_cast<int>(lineAlignment_ | Qt::AlignVCenter), line);
    y += lineHeight + metrics.leading();
  }
}

LineEdit::LineEdit(const QString& placeholder, const QFont& font, const QColor& text, const QColor& placeholderColor,
                   QWidget* parent)
    : QLineEdit(parent) {
  setFrame(false);
  setFont(font);
  setPlaceholderText(placeholder);
  setAccessibleName(placeholder);
  setAttribute(Qt::WA_MacShowFocusRect, false);
  QPalette colors = palette();
  // Qt picks the colour group by widget state, so setting all three keeps the field's look when
  // the window loses focus or the field is disabled. The transparent base lets the parent's
  // background show.
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    colors.setColor(group, QPalette::Base, Qt::transparent);
    colors.setColor(group, QPalette::Window, Qt::transparent);
    colors.setColor(group, QPalette::Text, text);
    colors.setColor(group, QPalette::PlaceholderText, placeholderColor);
  }
  setPalette(colors);
  setTextMargins(0, 0, 0, 0);
}

}  // namespace vantori::ui
