/*
 * Vector symbols are built as paths in a small design box of their own, then scaled and centred
 * into whatever rectangle the caller gives. The off-screen image and the icon widget both draw
 * through drawIcon, so they look alike at the same size. A name that is not known produces an
 * empty box, which the callers treat as nothing to draw. Paths are rebuilt on each call and not
 * cached. The image widget stands apart: it works out its fitted rectangle at paint time, so a
 * resize needs no extra bookkeeping.
 */
#include "ui/toolkit_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>

#include <algorithm>
#include <cmath>

namespace vantori::ui {

namespace {

// Icon artwork in its own design box; drawIcon fits the box into the target rectangle.
struct IconArt {
  // A default QSizeF is invalid and counts as empty, which is how an unknown name is recognised.
  QSizeF box;
  QPainterPath fill;    // filled areas
  QPainterPath stroke;  // outlined lines
  // In design units, so lines grow with the icon.
  qreal strokeWidth = 0;
};

IconArt iconArt(const QString& name) {
  IconArt art;
  if (name == QLatin1String("magnifyingglass")) {
    art.box = {20, 20};
    art.strokeWidth = 2.2;
    art.stroke.addEllipse(QPointF(8.4, 8.4), 6, 6);
    // The circle's edge lies at about 12.64 on the diagonal (8.4 + 6 × 0.707). Starting at 12.9 is
    // within half the line width, so handle and ring join without a gap. The far end at 18 plus
    // 1.1 of round cap stays inside the box of 20.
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
    // The stroker's outline straddles the edge, so a width of 3 reaches 1.5 units beyond the front
    // figure. Cutting the front and this outline from the back figure leaves a clear band of 1.5
    // units.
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
    // Uniting the two areas removes the edges where the tail overlaps the bubble, so one
    // continuous outline is stroked. The text lines are added afterwards because set operations
    // treat paths as closed areas and would not keep open lines.
    art.stroke = bubble.united(tail);
    art.stroke.moveTo(6, 7);
    art.stroke.lineTo(16, 7);
    art.stroke.moveTo(6, 11);
    art.stroke.lineTo(13, 11);
  }
  return art;
}

}  // namespace

bool drawIcon(QPainter& painter, const QString& name, const QRectF& rect, const QColor& color) {
  const IconArt art = iconArt(name);
  if (art.box.isEmpty()) return false;
  // The smaller ratio keeps the proportions and fits both sides: the folder, 22 by 18, in a 44 by
  // 44 rectangle gets a scale of 2, is drawn 44 by 36 and starts 4 below the top.
  const qreal scale = std::min(rect.width() / art.box.width(), rect.height() / art.box.height());
  const QSizeF drawn = art.box * scale;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // The translation comes before the scaling so that the offset is in the rectangle's units and
  // not in design units.
  painter.translate(rect.x() + (rect.width() - drawn.width()) / 2, rect.y() + (rect.height() - drawn.height()) / 2);
  painter.scale(scale, scale);
  if (!art.fill.isEmpty()) painter.fillPath(art.fill, color);
  if (!art.stroke.isEmpty()) {
    painter.strokePath(art.stroke, QPen(color, art.strokeWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  }
  painter.restore();
  return true;
}

QImage iconImage(const QString& name, int pixels, const QColor& color) {
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  // A new QImage has uninitialised pixels; without this, noise would show around the icon.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  drawIcon(painter, name, QRectF(0, 0, pixels, pixels), color);
  return image;
}

IconView::IconView(const QString& name, qreal size, const QColor& color, QWidget* parent)
    : QWidget(parent), name_(name), size_(size), color_(color) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // Clicks pass through to the widget behind, so an icon inside a button does not swallow them.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

QSize IconView::sizeHint() const {
  const QSizeF box = iconArt(name_).box;
  if (box.isEmpty()) return {0, 0};
  // An icon as tall as the font's capital height and a bit, as a symbol beside text would be.
  const qreal height = size_ * 1.05;
  // The width follows the box's proportions and both sides round up so that nothing is squeezed:
  // the folder at size 20 is 21 high and 25.67 wide, giving 26 by 21.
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
  image_ = image;
  update();
}

// The image is centred along the side with room left: 200 by 100 in a 100 by 100 widget is drawn
// 100 by 50, starting at y 25. A null image gives an empty rectangle.
QRectF ImageView::fittedRect() const {
  if (image_.isNull()) return {};
  const QSizeF source = image_.deviceIndependentSize();
  const QSizeF fitted = source.scaled(QSizeF(size()), Qt::KeepAspectRatio);
  return {(width() - fitted.width()) / 2, (height() - fitted.height()) / 2, fitted.width(), fitted.height()};
}

void ImageView::paintEvent(QPaintEvent*) {
  if (image_.isNull()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, smooth_);
  painter.drawImage(fittedRect(), image_);
}

}  // namespace vantori::ui
