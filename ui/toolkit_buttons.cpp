/*
 * The styled button and toggle leave input, pressed and checked state to QAbstractButton and leave
 * their look to a shared style: every paint takes a fresh configuration and hands it to makeBody
 * with the widget's whole rectangle. The toggle also keeps a position that an animation moves
 * between 0 and 1, repainting at each step. The plain button has no style and paints its own shape
 * under its child widgets. The default button works through an event filter on a root widget,
 * which turns a Return or Enter that reaches the root into a click.
 */
#include "ui/toolkit_buttons.h"

#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>

#include <algorithm>

namespace vantori::ui {

namespace {

// Focus that the keyboard moved here (Tab), as opposed to a click: only then is a mark drawn.
bool keyboardFocused(const QWidget* widget) {
  // Qt sets this attribute on the top-level window, not on the focused widget, so it has to be
  // read from window().
  return widget->hasFocus() && widget->window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

void drawFocusMark(QPainter& painter, const QRectF& rect, qreal radius) {
  painter.save();
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(QColor(244, 237, 226, 150), 1.5));
  // A pen is centred on its path, so insetting by half of its 1.5 width keeps the whole mark
  // inside the rectangle, where the widget's edge cannot clip it.
  painter.drawRoundedRect(rect.adjusted(0.75, 0.75, -0.75, -0.75), radius, radius);
  painter.restore();
}

}  // namespace

StyledButton::StyledButton(const QString& label, std::shared_ptr<const ButtonStyle> style, QWidget* parent)
    : QAbstractButton(parent), style_(std::move(style)) {
  setText(label);
  setFocusPolicy(Qt::StrongFocus);
  // The style must not be null. It is read through style_ because the parameter is empty after the
  // move.
  setSizePolicy(style_->fillsWidth() ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize StyledButton::sizeHint() const { return style_->sizeHint(text()); }

QSize StyledButton::minimumSizeHint() const {
  const QSize hint = sizeHint();
  // A button that fills the width may shrink to 80 pixels (a hint of 200 gives 80, a hint of 60
  // stays 60); the others never go below their natural size.
  return style_->fillsWidth() ? QSize(std::min(hint.width(), 80), hint.height()) : hint;
}

ButtonConfiguration StyledButton::configuration() const {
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
  animation_.setDuration(std::max(0, style_->animationMilliseconds()));
  animation_.setEasingCurve(style_->animationCurve());
  connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    position_ = value.toReal();
    update();
  });
  // QAbstractButton emits toggled for clicks and for setChecked alike, so both take this path. The
  // old run is stopped first, and the new one starts at the current position: switching off at 0.4
  // animates from 0.4 to 0 without a jump.
  connect(this, &QAbstractButton::toggled, this, [this](bool on) {
    animation_.stop();
    const qreal target = on ? 1.0 : 0.0;
    // Before the toggle is on screen there is nothing to animate.
    if (animation_.duration() == 0 || !isVisible()) {
      position_ = target;
      update();
      return;
    }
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

// QWidget's hint comes from the installed layout, so the child widgets decide the size; without a
// layout the hint is invalid.
QSize PlainButton::sizeHint() const { return QWidget::sizeHint(); }

QSize PlainButton::minimumSizeHint() const { return QWidget::minimumSizeHint(); }

void PlainButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintShape(painter, shape_, QRectF(rect()), radius_, fill_, stroke_, strokeWidth_);
  if (keyboardFocused(this)) drawFocusMark(painter, QRectF(rect()), radius_);
}

namespace {

// The filter is a child of the root and is deleted with it. The button may be destroyed earlier:
// the QPointer then becomes null and Enter passes through untouched.
class DefaultButtonFilter : public QObject {
 public:
  DefaultButtonFilter(QObject* parent, QAbstractButton* button) : QObject(parent), button_(button) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(event);
      const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
      // Enter on the numeric keypad carries KeypadModifier, so it is masked out; with Shift, Ctrl
      // or Alt held the key is left alone.
      const auto modifiers = key->modifiers() & ~Qt::KeypadModifier;
      if (enter && modifiers == Qt::NoModifier && button_ && button_->isVisible() && button_->isEnabled()) {
        button_->click();
        // Returning true ends the event here; in all other cases it goes on to the root's normal
        // handling.
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QPointer<QAbstractButton> button_;
};

}  // namespace

void setDefaultButton(QWidget* root, QAbstractButton* button) {
  root->installEventFilter(new DefaultButtonFilter(root, button));
}

}  // namespace vantori::ui
