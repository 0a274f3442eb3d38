#pragma once

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QRectF>
#include <QWidget>

class QPainter;

// Painting for the toolkit: colours with opacity, the shapes the panel fills and strokes, a
// container that draws one, and a widget drawn off screen. Main thread only, like every widget.
namespace vantori::ui {

// `color` with its opacity multiplied by `opacity`.
QColor withOpacity(const QColor& color, qreal opacity);

// Shapes the panel fills and strokes.
enum class Shape { none, rectangle, roundedRectangle, capsule, circle };

// The path of `shape` inside `rect` (`radius` for rounded rectangles).
QPainterPath shapePath(Shape shape, const QRectF& rect, qreal radius = 0);

// Fills `shape` in `bounds` with `fill` and outlines it inside the bounds with `stroke`; a
// transparent colour draws nothing.
void paintShape(QPainter& painter, Shape shape, const QRectF& bounds, qreal radius, const QColor& fill,
                const QColor& stroke, qreal strokeWidth);

// A container that draws a filled and/or stroked shape behind its children.
class Surface : public QWidget {
 public:
  explicit Surface(Shape shape = Shape::none, qreal radius = 0, QWidget* parent = nullptr);

  // The fill and the outline; a transparent colour draws nothing.
  void setFill(const QColor& fill);
  void setStroke(const QColor& stroke, qreal width = 1);
  const QColor& fill() const { return fill_; }
  const QColor& stroke() const { return stroke_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Shape shape_;
  qreal radius_;
  QColor fill_ = Qt::transparent;
  QColor stroke_ = Qt::transparent;
  qreal strokeWidth_ = 1;
};

// `widget` drawn off screen at its current size times `scale`; a null image when it has no size.
QImage render(QWidget& widget, qreal scale);

}  // namespace vantori::ui
