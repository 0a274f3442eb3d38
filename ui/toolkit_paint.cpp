/*
 * Painting helpers on which the other widgets build: a shape becomes a path for a rectangle, and
 * paintShape fills and outlines that path. The container widget only stores colours and repaints
 * when they change. The off-screen renderer draws a widget with its children into a transparent
 * image.
 */
#include "ui/toolkit_paint.h"

#include <QPainter>

#include <algorithm>

namespace vantori::ui {

QColor withOpacity(const QColor& color, qreal opacity) {
  QColor result = color;
  result.setAlphaF(static_cast<float>(color.alphaF() * opacity));
  return result;
}

QPainterPath shapePath(Shape shape, const QRectF& rect, qreal radius) {
  QPainterPath path;
  switch (shape) {
    case Shape::none: break;
    case Shape::rectangle: path.addRect(rect); break;
    case Shape::roundedRectangle: {
      // A radius over half the shorter side is cut down: 20 in a rectangle of 100 by 30 becomes
      // 15.
      const qreal r = std::min({radius, rect.width() / 2, rect.height() / 2});
      path.addRoundedRect(rect, r, r);
      break;
    }
    case Shape::capsule: {
      // Half the shorter side makes the ends semicircles; the radius argument is not used.
      const qreal r = std::min(rect.width(), rect.height()) / 2;
      path.addRoundedRect(rect, r, r);
      break;
    }
    case Shape::circle: path.addEllipse(rect); break;
  }
  return path;
}

void paintShape(QPainter& painter, Shape shape, const QRectF& bounds, qreal radius, const QColor& fill,
                const QColor& stroke, qreal strokeWidth) {
  if (shape == Shape::none) return;
  painter.setRenderHint(QPainter::Antialiasing);
  if (fill.alpha() > 0) painter.fillPath(shapePath(shape, bounds, radius), fill);
  if (stroke.alpha() > 0 && strokeWidth > 0) {
    // The stroke lies inside the bounds, as an outline of the shape.
    const qreal inset = strokeWidth / 2;
    // The radius shrinks with the inset so that the outline stays parallel to the filled edge:
    // bounds of 100 by 40 with radius 10 and a stroke of 2 give a path of 98 by 38 with radius 9.
    painter.strokePath(shapePath(shape, bounds.adjusted(inset, inset, -inset, -inset), std::max<qreal>(0, radius - inset)),
                       QPen(stroke, strokeWidth));
  }
}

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

QImage render(QWidget& widget, qreal scale) {
  const QSize pixels = (QSizeF(widget.size()) * scale).toSize();
  if (pixels.isEmpty()) return {};
  QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
  // QImage is null when its memory cannot be allocated.
  if (image.isNull()) return {};
  // Must be set before rendering: it makes the painter work in the widget's own units, so a 100 by
  // 50 widget at scale 2 fills all 200 by 100 pixels.
  image.setDevicePixelRatio(scale);
  image.fill(Qt::transparent);
  widget.render(&image, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
  return image;
}

}  // namespace vantori::ui
