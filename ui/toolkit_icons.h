#pragma once

#include <QColor>
#include <QImage>
#include <QRectF>
#include <QString>
#include <QWidget>

class QPainter;

// Pictures for the toolkit: the built-in vector icons ("magnifyingglass", "person.2.fill",
// "folder", "text.bubble"), a widget showing one beside text, and a widget showing an image.
// Main thread only, like every widget.
namespace vantori::ui {

// Draws the built-in icon `name` in `color` fitted into `rect`; an unknown name draws nothing and
// returns false.
bool drawIcon(QPainter& painter, const QString& name, const QRectF& rect, const QColor& color);

// The built-in icon `name` as a transparent image of `pixels` square.
QImage iconImage(const QString& name, int pixels, const QColor& color);

// A built-in icon sized like a glyph of a font of `size` points.
class IconView : public QWidget {
 public:
  IconView(const QString& name, qreal size, const QColor& color, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  const QString& name() const { return name_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString name_;
  qreal size_;
  QColor color_;
};

// An image scaled to fit its frame with its aspect ratio kept, smoothed or nearest-neighbour.
class ImageView : public QWidget {
 public:
  ImageView(const QImage& image, bool smooth, QWidget* parent = nullptr);
  void setImage(const QImage& image);
  const QImage& image() const { return image_; }
  // The rectangle the image is drawn into at the current size.
  QRectF fittedRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage image_;
  bool smooth_;
};

}  // namespace vantori::ui
