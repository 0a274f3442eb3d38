/*
 * Provides the widgets, layout helpers and drawing routines from which the panel is built. Setters
 * store a value and ask for a repaint, and the paint events read the stored values back; only a
 * change that alters a text's size also tells the layout. Text wraps through one routine used for
 * both measuring and painting, so the space reserved matches the lines drawn. Buttons and toggles
 * leave their look to a shared style object, handing it a snapshot of their state at each paint. A
 * widget tree can also be drawn into an image instead of the screen.
 */
#include "ui/toolkit.h"

#include <QEvent>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPathStroker>
#include <QPointer>
#include <QScrollBar>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace vantori::ui {

namespace {

// Named second in every font below, so characters missing from the main family, such as emoji, can
// be taken from it.
constexpr auto kEmojiFamily = "Noto Color Emoji";

// Focus that the keyboard moved here (Tab), as opposed to a click: only then is a mark drawn.
bool keyboardFocused(const QWidget* widget) {
  return widget->hasFocus() && widget->window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

void drawFocusMark(QPainter& painter, const QRectF& rect, qreal radius) {
  painter.save();
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(QColor(244, 237, 226, 150), 1.5));
  // The pen is centred on the path, so an inset of 0.75, half its width of 1.5, keeps the whole
  // mark inside the widget, where it is not clipped.
  painter.drawRoundedRect(rect.adjusted(0.75, 0.75, -0.75, -0.75), radius, radius);
  painter.restore();
}

}  // namespace

QFont font(Design design, qreal size, Weight weight) {
  QFont result;
  QString family;
  switch (design) {
    case Design::rounded: family = QStringLiteral("Quicksand"); break;
    case Design::serif: family = QStringLiteral("Noto Serif"); break;
    case Design::plain: family = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family(); break;
  }
  result.setFamilies({family, QString::fromLatin1(kEmojiFamily)});
  // Qt takes whole pixel sizes above zero only: 12.5 becomes 13, and 0.3 becomes 1 rather than 0.
  result.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
  result.setWeight(weight == Weight::semibold ? QFont::DemiBold : QFont::Normal);
  result.setStyleStrategy(QFont::PreferAntialias);
  return result;
}

QColor withOpacity(const QColor& color, qreal opacity) {
  QColor result = color;
  // The opacity multiplies the alpha already there: a colour at 0.5 with an opacity of 0.5 ends at
  // 0.25.
  result.setAlphaF(static_cast<float>(color.alphaF() * opacity));
  return result;
}

QVBoxLayout* vstack(int spacing) {
  // The layout has no parent yet; the widget or layout it is later added to takes ownership.
  auto* layout = new QVBoxLayout;
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

QHBoxLayout* hstack(int spacing) {
  auto* layout = new QHBoxLayout;
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

QBoxLayout* pad(QBoxLayout* layout, QMargins margins) {
  layout->setContentsMargins(margins);
  return layout;
}

QWidget* fixedFrame(QWidget* widget, QSize size) {
  widget->setFixedSize(size);
  return widget;
}

QWidget* flexibleFrame(QWidget* widget, bool width, bool height) {
  // Starting from the current policy keeps the axis that was not asked for, and the
  // height-for-width flag, as they were.
  QSizePolicy policy = widget->sizePolicy();
  if (width) policy.setHorizontalPolicy(QSizePolicy::Expanding);
  if (height) policy.setVerticalPolicy(QSizePolicy::Expanding);
  widget->setSizePolicy(policy);
  return widget;
}

void spacer(QBoxLayout* stack) { stack->addStretch(1); }

// Shape::none gives an empty path, which draws nothing.
QPainterPath shapePath(Shape shape, const QRectF& rect, qreal radius) {
  QPainterPath path;
  switch (shape) {
    case Shape::none: break;
    case Shape::rectangle: path.addRect(rect); break;
    case Shape::roundedRectangle: {
      // The radius is held to half the shorter side: in a 40 by 20 rectangle a radius of 16
      // becomes 10, so opposite corners never overlap.
      const qreal r = std::min({radius, rect.width() / 2, rect.height() / 2});
      path.addRoundedRect(rect, r, r);
      break;
    }
    case Shape::capsule: {
      // Half the shorter side rounds the short ends fully: 60 by 20 gets a radius of 10.
      const qreal r = std::min(rect.width(), rect.height()) / 2;
      path.addRoundedRect(rect, r, r);
      break;
    }
    case Shape::circle: path.addEllipse(rect); break;
  }
  return path;
}

namespace {

void paintShape(QPainter& painter, Shape shape, const QRectF& bounds, qreal radius, const QColor& fill,
                const QColor& stroke, qreal strokeWidth) {
  if (shape == Shape::none) return;
  painter.setRenderHint(QPainter::Antialiasing);
  if (fill.alpha() > 0) painter.fillPath(shapePath(shape, bounds, radius), fill);
  if (stroke.alpha() > 0 && strokeWidth > 0) {
    // The stroke lies inside the bounds, as an outline of the shape.
    const qreal inset = strokeWidth / 2;
    // The radius shrinks with the inset so that the outer edge still follows the fill. A stroke of
    // 2 on a radius of 8 runs 1 inside the bounds with a radius of 7, and its outer edge lies at 8
    // again.
    painter.strokePath(shapePath(shape, bounds.adjusted(inset, inset, -inset, -inset), std::max<qreal>(0, radius - inset)),
                       QPen(stroke, strokeWidth));
  }
}

}  // namespace

Surface::Surface(Shape shape, qreal radius, QWidget* parent) : QWidget(parent), shape_(shape), radius_(radius) {}

void Surface::setFill(const QColor& fill) {
  fill_ = fill;
  update();
}

void Surface::setStroke(const QColor& stroke, qreal width) {
  stroke_ = stroke;
  strokeWidth_ = width;
  update();
}

void Surface::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintShape(painter, shape_, QRectF(rect()), radius_, fill_, stroke_, strokeWidth_);
}

Text::Text(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
    : QWidget(parent), text_(text), color_(color) {
  setFont(font);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // Mouse events pass through to the widget beneath, so a text placed inside a button does not
  // swallow the click.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAccessibleName(text);
}

void Text::setText(const QString& text) {
  // Setting the same text again costs no new layout or repaint.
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
  // Zero means no limit, and negative counts are treated as zero.
  maxLines_ = std::max(0, lines);
  // A wrapping text's height follows its width; a fixed height would cut it to one line.
  QSizePolicy policy = sizePolicy();
  policy.setVerticalPolicy(maxLines_ == 1 ? QSizePolicy::Fixed : QSizePolicy::Preferred);
  policy.setHeightForWidth(maxLines_ != 1);
  setSizePolicy(policy);
  changed();
}

void Text::setTruncation(Qt::TextElideMode mode) {
  // The mode applies only when a single line is allowed; wrapped text is always cut at the right.
  // The size does not depend on it, so a repaint is enough.
  truncation_ = mode;
  update();
}

void Text::setLineAlignment(Qt::Alignment alignment) {
  lineAlignment_ = alignment;
  update();
}

// Layouts cache size hints, so a change of text, font or line limit must invalidate them as well
// as repaint.
void Text::changed() {
  updateGeometry();
  update();
}

void Text::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) changed();
  QWidget::changeEvent(event);
}

// Splits the text into the lines to draw at this width. With a limit of one the whole text is
// joined and elided; otherwise each paragraph is wrapped by itself, and the last allowed line
// gathers what remains. The size functions and paintEvent all rely on this result, so a change
// here alters layout and drawing together.
QStringList Text::lines(int width) const {
  const QFontMetricsF metrics(font());
  const qreal available = std::max(1, width);
  if (maxLines_ == 1) {
    QString single = text_;
    // Line breaks become spaces, so the text after the first break still counts towards the single
    // line.
    single.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return {metrics.elidedText(single, truncation_, available)};
  }
  QStringList result;
  const QStringList paragraphs = text_.split(QLatin1Char('\n'));
  for (qsizetype index = 0; index < paragraphs.size(); ++index) {
    const QString& paragraph = paragraphs[index];
    QTextLayout layout(paragraph, font());
    QTextOption option;
    // Lines break between words, but a word wider than the whole line is broken inside rather than
    // running out of the widget.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    bool any = false;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(available);
      any = true;
      // With a limit of 2, "a", "b" and "c" on separate lines give "a" first; at "b" one line is
      // stored, so this holds and the last line becomes "b c", shortened only if it is too wide.
      if (maxLines_ > 0 && result.size() == maxLines_ - 1) {
        // The last allowed line takes the rest of the text, cut at the end.
        QString rest = paragraph.mid(line.textStart());
        for (qsizetype later = index + 1; later < paragraphs.size(); ++later) {
          rest += QLatin1Char(' ') + paragraphs[later];
        }
        result.push_back(metrics.elidedText(rest.trimmed(), Qt::ElideRight, available));
        layout.endLayout();
        return result;
      }
      // Trimming drops the space left at the point of wrapping, which would otherwise shift
      // centred or right-aligned lines.
      result.push_back(paragraph.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    // A paragraph that yields no line still gets a blank one, so empty lines in the text keep
    // their height.
    if (!any) result.push_back(QString());
  }
  return result;
}

// The natural size: as wide as the longest paragraph unwrapped, and tall enough for the lines that
// result at that width.
QSize Text::sizeHint() const {
  const QFontMetricsF metrics(font());
  qreal width = 0;
  for (const QString& paragraph : text_.split(QLatin1Char('\n'))) {
    width = std::max(width, metrics.horizontalAdvance(paragraph));
  }
  // The lines are counted at the same width that is returned. The extra pixel leaves room for
  // rounding, so a paragraph measuring 99.3 is given 101 and does not wrap.
  const int lineCount = maxLines_ == 1 ? 1 : static_cast<int>(lines(static_cast<int>(std::ceil(width)) + 1).size());
  // Leading falls between lines only: three lines take three heights and two leadings.
  return {static_cast<int>(std::ceil(width)) + 1, static_cast<int>(std::ceil(metrics.height() * lineCount +
                                                                           metrics.leading() * (lineCount - 1)))};
}

QSize Text::minimumSizeHint() const {
  const QFontMetricsF metrics(font());
  // The text may shrink to about three average characters, or to its own width when that is less;
  // the minimum height is that of one line.
  return {std::min(sizeHint().width(), static_cast<int>(std::ceil(metrics.averageCharWidth() * 3))),
          static_cast<int>(std::ceil(metrics.height()))};
}

bool Text::hasHeightForWidth() const { return maxLines_ != 1; }

int Text::heightForWidth(int width) const {
  const QFontMetricsF metrics(font());
  // Counting the lines that paintEvent would draw at this width makes a narrower column grow in
  // height instead of cutting the text.
  const auto lineCount = static_cast<qreal>(maxLines_ == 1 ? 1 : lines(width).size());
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
  // The block is centred vertically. When it is taller than the widget it starts at the top, so
  // the end is lost and not the beginning.
  qreal y = std::max<qreal>(0, (height() - total) / 2);
  for (const QString& line : drawn) {
    painter.drawText(QRectF(0, y, width(), lineHeight), static_cast<int>(lineAlignment_ | Qt::AlignVCenter), line);
    y += lineHeight + metrics.leading();
  }
}

namespace {

// Icon artwork in its own design box; drawIcon fits the box into the target rectangle.
struct IconArt {
  // Both paths and the stroke width are measured in units of this box, so they scale together. An
  // empty box marks an unknown icon.
  QSizeF box;
  QPainterPath fill;    // filled areas
  QPainterPath stroke;  // outlined lines
  qreal strokeWidth = 0;
};

// Builds the artwork for a name. An unknown name leaves the box empty, which drawIcon and
// IconView::sizeHint test for; a new icon therefore must set its box.
IconArt iconArt(const QString& name) {
  IconArt art;
  if (name == QLatin1String("magnifyingglass")) {
    art.box = {20, 20};
    art.strokeWidth = 2.2;
    art.stroke.addEllipse(QPointF(8.4, 8.4), 6, 6);
    // On the diagonal the ring's centre line is near 12.64 (8.4 plus 6 times 0.707), so a handle
    // starting at 12.9 begins within the 2.2 wide stroke and joins it without a gap.
    art.stroke.moveTo(12.9, 12.9);
    art.stroke.lineTo(18, 18);
  } else if (name == QLatin1String("person.2.fill")) {
    art.box = {29, 20};
    QPainterPath front;
    front.addEllipse(QPointF(10, 5.6), 4.6, 4.6);
    QPainterPath frontBody;
    frontBody.moveTo(1, 19);
    frontBody.cubicTo(1, 13, 5, 11.4, 10, 11.4);
    frontBody.cubicTo(15, 11.4, 19, 13, 19, 19);
    frontBody.closeSubpath();
    front = front.united(frontBody);
    QPainterPath back;
    back.addEllipse(QPointF(20.5, 5), 3.9, 3.9);
    QPainterPath backBody;
    backBody.moveTo(13, 16.5);
    backBody.cubicTo(13, 11.6, 16.4, 10.2, 20.5, 10.2);
    backBody.cubicTo(24.6, 10.2, 28, 11.6, 28, 16.5);
    backBody.closeSubpath();
    back = back.united(backBody);
    // A gap around the front figure keeps the two apart.
    QPainterPathStroker gap;
    // Half of the stroke lies outside the front figure's outline, so the visible gap is 1.5 units
    // wide.
    gap.setWidth(3);
    back = back.subtracted(front.united(gap.createStroke(front)));
    art.fill = front.united(back);
  } else if (name == QLatin1String("folder")) {
    art.box = {22, 18};
    art.strokeWidth = 1.8;
    QPainterPath path;
    path.moveTo(1.5, 4);
    path.quadTo(1.5, 1.5, 4, 1.5);
    path.lineTo(8, 1.5);
    path.lineTo(10.2, 4);
    path.lineTo(18, 4);
    path.quadTo(20.5, 4, 20.5, 6.5);
    path.lineTo(20.5, 14);
    path.quadTo(20.5, 16.5, 18, 16.5);
    path.lineTo(4, 16.5);
    path.quadTo(1.5, 16.5, 1.5, 14);
    path.closeSubpath();
    // A separate line from side to side, added once the outline is closed.
    path.moveTo(1.5, 7);
    path.lineTo(20.5, 7);
    art.stroke = path;
  } else if (name == QLatin1String("text.bubble")) {
    art.box = {22, 22};
    art.strokeWidth = 1.9;
    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(1.5, 2, 19, 14), 4.5, 4.5);
    QPainterPath tail;
    tail.moveTo(5, 15);
    tail.lineTo(5, 20.5);
    tail.lineTo(10.5, 15);
    tail.closeSubpath();
    // The tail starts at 15, above the bubble's lower edge at 16, so the two areas overlap and the
    // union leaves one outline with no line between them.
    art.stroke = bubble.united(tail);
    // These lines are added after the union, which works on areas; an open line has none and would
    // be lost in it.
    art.stroke.moveTo(6, 7);
    art.stroke.lineTo(16, 7);
    art.stroke.moveTo(6, 11);
    art.stroke.lineTo(13, 11);
  }
  return art;
}

}  // namespace

// Fits the icon into the rectangle, centred and in proportion. An unknown name draws nothing and
// returns false.
bool drawIcon(QPainter& painter, const QString& name, const QRectF& rect, const QColor& color) {
  const IconArt art = iconArt(name);
  if (art.box.isEmpty()) return false;
  // The smaller ratio keeps all of the icon inside: a 29 by 20 box in a 58 by 60 target scales by
  // 2, not 3, and is drawn 58 by 40 with 10 free above and below.
  const qreal scale = std::min(rect.width() / art.box.width(), rect.height() / art.box.height());
  const QSizeF drawn = art.box * scale;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // Moving comes before scaling, so the offset counts in the target's units and not in those of
  // the box.
  painter.translate(rect.x() + (rect.width() - drawn.width()) / 2, rect.y() + (rect.height() - drawn.height()) / 2);
  painter.scale(scale, scale);
  if (!art.fill.isEmpty()) painter.fillPath(art.fill, color);
  if (!art.stroke.isEmpty()) {
    // The painter's scale widens the pen too: a stroke of 1.8 at a scale of 2 is drawn 3.6 wide.
    painter.strokePath(art.stroke, QPen(color, art.strokeWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  }
  painter.restore();
  return true;
}

QImage iconImage(const QString& name, int pixels, const QColor& color) {
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels, so it is cleared first; for an unknown name this
  // transparent square is the whole result.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  drawIcon(painter, name, QRectF(0, 0, pixels, pixels), color);
  return image;
}

IconView::IconView(const QString& name, qreal size, const QColor& color, QWidget* parent)
    : QWidget(parent), name_(name), size_(size), color_(color) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

QSize IconView::sizeHint() const {
  const QSizeF box = iconArt(name_).box;
  if (box.isEmpty()) return {0, 0};
  // An icon as tall as the font's capital height and a bit, as a symbol beside text would be.
  const qreal height = size_ * 1.05;
  // The width follows the proportions of the box: a size of 20 gives a height of 21, and a 29 by
  // 20 box then a width of 30.45, rounded up to 31.
  return {static_cast<int>(std::ceil(height * box.width() / box.height())), static_cast<int>(std::ceil(height))};
}

void IconView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  drawIcon(painter, name_, QRectF(rect()), color_);
}

ImageView::ImageView(const QImage& image, bool smooth, QWidget* parent)
    : QWidget(parent), image_(image), smooth_(smooth) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ImageView::setImage(const QImage& image) {
  // Only a repaint is asked for, as the new image is scaled into whatever size the widget has.
  image_ = image;
  update();
}

// The largest centred rectangle with the image's proportions: a 300 by 100 image in a 60 by 60
// widget is drawn 60 by 20, starting 20 from the top.
QRectF ImageView::fittedRect() const {
  if (image_.isNull()) return {};
  const QSizeF source = image_.deviceIndependentSize();
  const QSizeF fitted = source.scaled(QSizeF(size()), Qt::KeepAspectRatio);
  return {(width() - fitted.width()) / 2, (height() - fitted.height()) / 2, fitted.width(), fitted.height()};
}

void ImageView::paintEvent(QPaintEvent*) {
  if (image_.isNull()) return;
  QPainter painter(this);
  // Without smoothing the pixels of an enlarged image keep hard edges.
  painter.setRenderHint(QPainter::SmoothPixmapTransform, smooth_);
  painter.drawImage(fittedRect(), image_);
}

StyledButton::StyledButton(const QString& label, std::shared_ptr<const ButtonStyle> style, QWidget* parent)
    : QAbstractButton(parent), style_(std::move(style)) {
  setText(label);
  setFocusPolicy(Qt::StrongFocus);
  // The style must not be null, as it is used from here on. It is read through the member because
  // the parameter has been moved from.
  setSizePolicy(style_->fillsWidth() ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize StyledButton::sizeHint() const { return style_->sizeHint(text()); }

QSize StyledButton::minimumSizeHint() const {
  const QSize hint = sizeHint();
  // A button that fills the width may be squeezed to 80 pixels; the others keep their full size so
  // that the label stays whole.
  return style_->fillsWidth() ? QSize(std::min(hint.width(), 80), hint.height()) : hint;
}

ButtonConfiguration StyledButton::configuration() const {
  // Taken afresh at each paint, so the style needs no state of its own and several buttons can
  // share one.
  return {text(), isDown(), isEnabled(), keyboardFocused(this)};
}

void StyledButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  style_->makeBody(painter, QRectF(rect()), configuration());
}

StyledToggle::StyledToggle(const QString& label, std::shared_ptr<const ToggleStyle> style, QWidget* parent)
    : QAbstractButton(parent), style_(std::move(style)) {
  setText(label);
  setCheckable(true);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // A duration of zero turns the animation off; negative values, which Qt does not accept, count
  // as zero.
  animation_.setDuration(std::max(0, style_->animationMilliseconds()));
  animation_.setEasingCurve(style_->animationCurve());
  // Each step stores the position, where 0 is off and 1 is on, and repaints; the style reads it
  // through configuration().
  connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    position_ = value.toReal();
    update();
  });
  // The signal comes from clicks and from setChecked() alike, so the drawn position follows both.
  connect(this, &QAbstractButton::toggled, this, [this](bool on) {
    animation_.stop();
    const qreal target = on ? 1.0 : 0.0;
    // Before the toggle is on screen there is nothing to animate.
    if (animation_.duration() == 0 || !isVisible()) {
      position_ = target;
      update();
      return;
    }
    // Starting from the current position lets a toggle switched back halfway, say at 0.4, return
    // from there without a jump.
    animation_.setStartValue(position_);
    animation_.setEndValue(target);
    animation_.start();
  });
}

QSize StyledToggle::sizeHint() const { return style_->sizeHint(text()); }

QSize StyledToggle::minimumSizeHint() const { return {std::min(sizeHint().width(), 120), sizeHint().height()}; }

ToggleConfiguration StyledToggle::configuration() const { return {text(), isChecked(), position_, keyboardFocused(this)}; }

void StyledToggle::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  style_->makeBody(painter, QRectF(rect()), configuration());
}

PlainButton::PlainButton(QWidget* parent) : QAbstractButton(parent) {
  setFocusPolicy(Qt::StrongFocus);
}

void PlainButton::setBackground(Shape shape, qreal radius, const QColor& fill, const QColor& stroke, qreal strokeWidth) {
  shape_ = shape;
  radius_ = radius;
  fill_ = fill;
  stroke_ = stroke;
  strokeWidth_ = strokeWidth;
  update();
}

// The size comes from the layout set on the button, if there is one; the button's own text plays
// no part.
QSize PlainButton::sizeHint() const { return QWidget::sizeHint(); }

QSize PlainButton::minimumSizeHint() const { return QWidget::minimumSizeHint(); }

void PlainButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintShape(painter, shape_, QRectF(rect()), radius_, fill_, stroke_, strokeWidth_);
  // The mark goes over the background but under the child widgets, which Qt paints after their
  // parent.
  if (keyboardFocused(this)) drawFocusMark(painter, QRectF(rect()), radius_);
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
  // The colours are set for all three groups, or an inactive or disabled field would fall back to
  // those of the theme. Base and window are transparent so that whatever lies behind the field
  // shows through.
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    colors.setColor(group, QPalette::Base, Qt::transparent);
    colors.setColor(group, QPalette::Window, Qt::transparent);
    colors.setColor(group, QPalette::Text, text);
    colors.setColor(group, QPalette::PlaceholderText, placeholderColor);
  }
  setPalette(colors);
  setTextMargins(0, 0, 0, 0);
}

ScrollArea::ScrollArea(QWidget* parent) : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  // Hiding the vertical bar does not stop scrolling by wheel; only the bars themselves disappear.
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The content is resized with the viewport, so it takes the area's width and wrapping texts
  // inside can adapt to it.
  setWidgetResizable(true);
  setAutoFillBackground(false);
  viewport()->setAutoFillBackground(false);
  setFocusPolicy(Qt::NoFocus);
}

void ScrollArea::setContent(QWidget* content) {
  // The scroll area takes ownership and deletes any earlier content, so pointers to the old one
  // must not be used afterwards.
  setWidget(content);
  // QScrollArea::setWidget turns the content's background on; the panel draws its own.
  content->setAutoFillBackground(false);
}

namespace {

// Clicks a button when Return or Enter reaches the watched widget. Key presses climb from the
// focused widget to its parents while they are ignored, so a child that handles the key itself
// keeps it.
class DefaultButtonFilter : public QObject {
 public:
  DefaultButtonFilter(QObject* parent, QAbstractButton* button) : QObject(parent), button_(button) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(event);
      const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
      // Enter on the number pad carries the keypad modifier, which is masked out so that both keys
      // work; with Shift, Ctrl or another modifier the press is passed on.
      const auto modifiers = key->modifiers() & ~Qt::KeypadModifier;
      if (enter && modifiers == Qt::NoModifier && button_ && button_->isVisible() && button_->isEnabled()) {
        button_->click();
        // The event ends here, so the widget and its parents do not handle the same press again.
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  // Becomes null when the button is deleted, so the filter may outlive it.
  QPointer<QAbstractButton> button_;
};

}  // namespace

void setDefaultButton(QWidget* root, QAbstractButton* button) {
  // The root owns the filter and deletes it with itself. A further call adds another filter
  // instead of replacing this one, and the latest is asked first.
  root->installEventFilter(new DefaultButtonFilter(root, button));
}

QImage render(QWidget& widget, qreal scale) {
  const QSize pixels = (QSizeF(widget.size()) * scale).toSize();
  // A widget without size gives a null image, which callers must check for.
  if (pixels.isEmpty()) return {};
  QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return {};
  // Set before painting so that the widget draws in its own units: 300 by 200 at a scale of 2
  // fills 600 by 400 pixels with sharp detail rather than a quarter of the image.
  image.setDevicePixelRatio(scale);
  image.fill(Qt::transparent);
  widget.render(&image, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
  return image;
}

}  // namespace vantori::ui
