#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QEasingCurve>
#include <QSize>
#include <QString>
#include <QVariantAnimation>

#include <memory>

#include "ui/toolkit_paint.h"

// Buttons for the toolkit: buttons and toggles drawn by a style of their own, a chrome-less
// button around child widgets, and the default button of a window. Main thread only.
namespace vantori::ui {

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

// `button` is the default button of `root`: Return or Enter anywhere in `root` that no child takes
// clicks it while it is visible and enabled.
void setDefaultButton(QWidget* root, QAbstractButton* button);

}  // namespace vantori::ui
