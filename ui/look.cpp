/*
 * Supplies the panel's colours and images and paints its button and switch styles. Colours and the
 * two cached images are function-local statics, built at the first call and then handed out by
 * reference. Each style answers in two steps that share a font and fixed measures: sizeHint() asks
 * for the room and makeBody() paints into the rectangle it is given, so a number changed in one
 * must be changed in the other. Every makeBody() wraps its work in save() and restore(), so
 * opacity, pen and font do not leak into later drawing.
 */
#include "ui/look.h"

#include <QFile>
#include <QFontMetricsF>
#include <QImageReader>
#include <QPainter>

#include <cmath>

#include "ui/toolkit_paint.h"
#include "ui/toolkit_text.h"

namespace vantori {

namespace Look {

bool snapshotting = false;

const QColor& canvas() {
  static const QColor color = QColor::fromRgbF(0, 0, 0);
  return color;
}

const QColor& card() {
  static const QColor color = QColor::fromRgbF(0.067f, 0.051f, 0.059f);
  return color;
}

const QColor& raised() {
  static const QColor color = QColor::fromRgbF(0.118f, 0.09f, 0.106f);
  return color;
}

const QColor& cream() {
  static const QColor color = QColor::fromRgbF(0.957f, 0.929f, 0.886f);
  return color;
}

const QColor& mute() {
  static const QColor color = QColor::fromRgbF(0.659f, 0.584f, 0.608f);
  return color;
}

const QColor& coral() {
  static const QColor color = QColor::fromRgbF(0.945f, 0.451f, 0.369f);
  return color;
}

// Built through cream() rather than a namespace-level constant, so the base colour exists
// whichever accessor runs first.
const QColor& hairline() {
  static const QColor color = ui::withOpacity(cream(), 0.12);
  return color;
}

std::optional<QImage> resource(const QString& name) {
  const QString path = QStringLiteral(":/") + name + QStringLiteral(".png");
  if (!QFile::exists(path)) return std::nullopt;
  QImageReader reader(path, "png");
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  return image;
}

// A 40 x 36 pixel image gets the ratio 36 / 18 = 2 and shows as 20 x 18 points. A null image goes
// back untouched, since its height would give a ratio of 0.
QImage templateImage(QImage image) {
  if (image.isNull() || image.height() <= 0) return image;
  // The display size follows from the device pixel ratio: height / ratio = 18 points.
  image.setDevicePixelRatio(image.height() / 18.0);
  return image;
}

// The lambda makes loading and scaling one step that runs once. A failed load is kept too: the
// image then stays absent until the program ends, as in guideImage().
const std::optional<QImage>& menuBarImage() {
  static const std::optional<QImage> image = [] {
    auto loaded = resource(QStringLiteral("MenuBarGuide"));
    if (loaded) loaded = templateImage(*loaded);
    return loaded;
  }();
  return image;
}

const std::optional<QImage>& guideImage() {
  static const std::optional<QImage> image = resource(QStringLiteral("Guide"));
  return image;
}

}  // namespace Look

namespace {

// Rounds up, so a text 41.2 wide gets 42 and its last glyph is not cut. The height is the font's
// line height, so an empty label still has one.
QSize textSize(const QFont& font, const QString& text) {
  const QFontMetricsF metrics(font);
  return {static_cast<int>(std::ceil(metrics.horizontalAdvance(text))), static_cast<int>(std::ceil(metrics.height()))};
}

}  // namespace

QSize Pill::sizeHint(const QString& label) const {
  // The extra 40 leaves 20 on either side of the text, the radius of the capsule's round ends.
  return {textSize(ui::font(ui::Design::rounded, 14, ui::Weight::semibold), label).width() + 40, 40};
}

void Pill::makeBody(QPainter& painter, const QRectF& rect, const ui::ButtonConfiguration& configuration) const {
  painter.save();
  painter.setOpacity(configuration.pressed ? 0.85 : 1.0);
  // The capsule keeps its height of 40 and is centred: in a rectangle 50 high it starts 5 below
  // the top.
  const QRectF capsule(rect.x(), rect.y() + (rect.height() - 40) / 2, rect.width(), 40);
  painter.fillPath(ui::shapePath(ui::Shape::capsule, capsule), configuration.enabled ? Look::coral() : Look::raised());
  if (configuration.keyboardFocus) {
    painter.setPen(QPen(Look::cream(), 1.5));
    painter.setBrush(Qt::NoBrush);
    // The path is inset by 1 because the pen, 1.5 wide, reaches 0.75 to either side; the focus
    // ring thus stays inside the capsule.
    painter.drawPath(ui::shapePath(ui::Shape::capsule, capsule.adjusted(1, 1, -1, -1)));
  }
  painter.setFont(ui::font(ui::Design::rounded, 14, ui::Weight::semibold));
  painter.setPen(configuration.enabled ? QColor(Qt::black) : ui::withOpacity(Look::cream(), 0.5));
  painter.drawText(capsule, Qt::AlignCenter, configuration.label);
  painter.restore();
}

QSize Word::sizeHint(const QString& label) const {
  return textSize(ui::font(ui::Design::rounded, 12, ui::Weight::semibold), label);
}

void Word::makeBody(QPainter& painter, const QRectF& rect, const ui::ButtonConfiguration& configuration) const {
  painter.save();
  painter.setOpacity(configuration.pressed ? 0.6 : 1.0);
  painter.setFont(ui::font(ui::Design::rounded, 12, ui::Weight::semibold));
  const QColor color = configuration.enabled ? Look::coral() : Look::mute();
  painter.setPen(color);
  painter.drawText(rect, Qt::AlignCenter, configuration.label);
  if (configuration.keyboardFocus) {
    // The focus underline takes the last unit of the rectangle, so focus never changes the size
    // that sizeHint() reports.
    painter.fillRect(QRectF(rect.left(), rect.bottom() - 1, rect.width(), 1), color);
  }
  painter.restore();
}

QSize CoralSwitch::sizeHint(const QString& label) const {
  const QSize text = textSize(ui::font(ui::Design::rounded, 12), label);
  // Label, gap of 10 and track of 34, the same numbers makeBody() subtracts; the minimum of 20
  // keeps room for the track beside a small font.
  return {text.width() + 10 + 34, std::max(20, text.height())};
}

void CoralSwitch::makeBody(QPainter& painter, const QRectF& rect, const ui::ToggleConfiguration& configuration) const {
  painter.save();
  const QRectF track(rect.right() - 34, rect.y() + (rect.height() - 20) / 2, 34, 20);
  painter.setFont(ui::font(ui::Design::rounded, 12));
  painter.setPen(Look::cream());
  // A rectangle 40 wide would leave 40 - 34 - 10 = -4 for the label; the floor of 0 keeps the
  // width valid.
  const QRectF labelRect(rect.x(), rect.y(), std::max<qreal>(0, track.left() - 10 - rect.x()), rect.height());
  const QFontMetricsF metrics(painter.font());
  painter.drawText(labelRect, Qt::AlignLeft | Qt::AlignVCenter,
                   metrics.elidedText(configuration.label, Qt::ElideRight, labelRect.width()));

  // Keeps the knob inside the track and the mixed colour between its two ends.
  const qreal t = std::clamp<qreal>(configuration.position, 0, 1);
  const QColor off = Look::raised();
  const QColor on = Look::coral();
  const QColor fill = QColor::fromRgbF(static_cast<float>(off.redF() + (on.redF() - off.redF()) * t),
                                       static_cast<float>(off.greenF() + (on.greenF() - off.greenF()) * t),
                                       static_cast<float>(off.blueF() + (on.blueF() - off.blueF()) * t));
  painter.fillPath(ui::shapePath(ui::Shape::capsule, track), fill);
  // The knob's square travels 34 - 20 = 14 units, so at t = 0.5 it sits 7 from the left. The inset
  // of 3 below makes the visible knob 14 across.
  const QRectF square(track.left() + t * (track.width() - 20), track.top(), 20, 20);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Look::cream());
  painter.drawEllipse(square.adjusted(3, 3, -3, -3));
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(Look::hairline(), 1));
  painter.drawPath(ui::shapePath(ui::Shape::capsule, track.adjusted(0.5, 0.5, -0.5, -0.5)));
  if (configuration.keyboardFocus) {
    // Under keyboard focus the label is underlined, so the track keeps showing only on or off.
    const qreal width = std::min(labelRect.width(), metrics.horizontalAdvance(configuration.label));
    // The label is centred vertically, so half a line height below the centre is the foot of its
    // text.
    const qreal y = labelRect.center().y() + metrics.height() / 2;
    painter.fillRect(QRectF(labelRect.left(), y, width, 1), ui::withOpacity(Look::cream(), 0.7));
  }
  painter.restore();
}

}  // namespace vantori
