#pragma once

#include <QAbstractButton>
#include <QBoxLayout>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QLineEdit>
#include <QScrollArea>
#include <QString>
#include <QVariantAnimation>
#include <QPainterPath>
#include <QWidget>

#include <memory>

// A thin layer over Qt Widgets with the few pieces the panel is built from: stacks, padding,
// frames, shapes, texts in three designs, vector icons, styled buttons and toggles, a borderless
// field, a bar-less scroll area, the default button and off-screen rendering. Sizes are in
// device-independent pixels (the panel's points). Main thread only, like every widget.
namespace vantori::ui {

// The three type designs the panel uses.
enum class Design { rounded, serif, plain };
enum class Weight { regular, semibold };

// The font of `design` at `size` points and `weight`; emoji fall back to "Noto Color Emoji".
QFont font(Design design, qreal size, Weight weight = Weight::regular);

// `color` with its opacity multiplied by `opacity`.
QColor withOpacity(const QColor& color, qreal opacity);

// A vertical stack without margins, `spacing` points between children.
QVBoxLayout* vstack(int spacing);
// A horizontal stack without margins, `spacing` points between children.
QHBoxLayout* hstack(int spacing);
// `layout` padded by `margins`; returns `layout`.
QBoxLayout* pad(QBoxLayout* layout, QMargins margins);
// `widget` fixed at `size`; returns `widget`.
QWidget* fixedFrame(QWidget* widget, QSize size);
// `widget` taking all width (and height when `height`) its parent offers; returns `widget`.
QWidget* flexibleFrame(QWidget* widget, bool width, bool height);
// A flexible spacer at the end of `stack`.
void spacer(QBoxLayout* stack);

// Shapes the panel fills and strokes.
enum class Shape { none, rectangle, roundedRectangle, capsule, circle };

// The path of `shape` inside `rect` (`radius` for rounded rectangles).
QPainterPath shapePath(Shape shape, const QRectF& rect, qreal radius = 0);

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

// A text drawn in one font and colour: one line truncated at the end or in the middle, up to
// `maxLines` wrapped lines (the last truncated), or unlimited wrapped lines (maxLines 0).
class Text : public QWidget {
 public:
  Text(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);

  void setText(const QString& text);
  const QString& text() const { return text_; }
  void setColor(const QColor& color);
  const QColor& color() const { return color_; }
  // Lines at most (0: unlimited, wrapping); one line never wraps.
  void setMaxLines(int lines);
  // Where one line is cut when it is too long: Qt::ElideRight or Qt::ElideMiddle.
  void setTruncation(Qt::TextElideMode mode);
  // Qt::AlignLeft or Qt::AlignHCenter for the lines.
  void setLineAlignment(Qt::Alignment alignment);

  // The lines as drawn at `width`, truncation applied.
  QStringList lines(int width) const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void changed();

  QString text_;
  QColor color_;
  int maxLines_ = 1;
  Qt::TextElideMode truncation_ = Qt::ElideRight;
  Qt::Alignment lineAlignment_ = Qt::AlignLeft;
};

// Draws the built-in icon `name` ("magnifyingglass", "person.2.fill", "folder", "text.bubble")
// in `color` fitted into `rect`; an unknown name draws nothing and returns false.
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

// What a button style draws from.
struct ButtonConfiguration {
  QString label;
  bool pressed = false;
  bool enabled = true;
  bool keyboardFocus = false;  // focus reached by the keyboard: show a focus mark
};

// The look of a styled button.
class ButtonStyle {
 public:
  virtual ~ButtonStyle() = default;
  // The natural size of a button with `label`.
  virtual QSize sizeHint(const QString& label) const = 0;
  // True when the button takes all the width it is offered.
  virtual bool fillsWidth() const { return false; }
  // Draws the button into `rect`.
  virtual void makeBody(QPainter& painter, const QRectF& rect, const ButtonConfiguration& configuration) const = 0;
};

// A button drawn entirely by a ButtonStyle; its text is its accessible name.
class StyledButton : public QAbstractButton {
 public:
  StyledButton(const QString& label, std::shared_ptr<const ButtonStyle> style, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  ButtonConfiguration configuration() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::shared_ptr<const ButtonStyle> style_;
};

// What a toggle style draws from: the label, the value and the animated position of the switch
// (0 off, 1 on; between the two while the change animates).
struct ToggleConfiguration {
  QString label;
  bool isOn = false;
  qreal position = 0;
  bool keyboardFocus = false;
};

// The look of a styled toggle.
class ToggleStyle {
 public:
  virtual ~ToggleStyle() = default;
  virtual QSize sizeHint(const QString& label) const = 0;
  // Duration of the switch's change in milliseconds (0: none) and its timing curve.
  virtual int animationMilliseconds() const { return 0; }
  virtual QEasingCurve animationCurve() const { return QEasingCurve::Linear; }
  virtual void makeBody(QPainter& painter, const QRectF& rect, const ToggleConfiguration& configuration) const = 0;
};

// A checkable button drawn by a ToggleStyle; a click anywhere on it (label included) flips it,
// and every change of the value animates the switch as the style says.
class StyledToggle : public QAbstractButton {
 public:
  StyledToggle(const QString& label, std::shared_ptr<const ToggleStyle> style, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  ToggleConfiguration configuration() const;
  // The animation of the switch (running while the change shows).
  const QVariantAnimation& animation() const { return animation_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::shared_ptr<const ToggleStyle> style_;
  QVariantAnimation animation_;
  qreal position_ = 0;
};

// A button without chrome of its own around child widgets (laid out by its layout), drawing only
// an optional background shape and, under keyboard focus, a focus mark.
class PlainButton : public QAbstractButton {
 public:
  explicit PlainButton(QWidget* parent = nullptr);
  void setBackground(Shape shape, qreal radius, const QColor& fill, const QColor& stroke, qreal strokeWidth = 1);
  const QColor& fill() const { return fill_; }
  const QColor& stroke() const { return stroke_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Shape shape_ = Shape::none;
  qreal radius_ = 0;
  QColor fill_ = Qt::transparent;
  QColor stroke_ = Qt::transparent;
  qreal strokeWidth_ = 1;
};

// A borderless single-line field with a placeholder, drawn on its parent's background.
class LineEdit : public QLineEdit {
 public:
  LineEdit(const QString& placeholder, const QFont& font, const QColor& text, const QColor& placeholderColor,
           QWidget* parent = nullptr);
};

// A vertical scroll area without visible bars, transparent, its content as wide as the area.
class ScrollArea : public QScrollArea {
 public:
  explicit ScrollArea(QWidget* parent = nullptr);
  // Puts `content` in the area, keeping it transparent.
  void setContent(QWidget* content);
};

// `button` is the default button of `root`: Return or Enter anywhere in `root` that no child takes
// clicks it while it is visible and enabled.
void setDefaultButton(QWidget* root, QAbstractButton* button);

// `widget` drawn off screen at its current size times `scale`; a null image when it has no size.
QImage render(QWidget& widget, qreal scale);

}  // namespace vantori::ui
