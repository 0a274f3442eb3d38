/*
 * Small helpers that set up Qt layouts and size policies and hand the same object back, so calls
 * can be nested while a panel is built. The scroll area lets whatever lies behind it show through
 * and resizes its content along with itself.
 */
#include "ui/toolkit_layout.h"

namespace vantori::ui {

QVBoxLayout* vstack(int spacing) {
  auto* layout = new QVBoxLayout;
  // Without this the widget style's default margins would apply, and nested stacks would drift
  // inwards.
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
  // Starting from the current policy keeps the axis that was not asked for as it was.
  QSizePolicy policy = widget->sizePolicy();
  if (width) policy.setHorizontalPolicy(QSizePolicy::Expanding);
  if (height) policy.setVerticalPolicy(QSizePolicy::Expanding);
  widget->setSizePolicy(policy);
  return widget;
}

void spacer(QBoxLayout* stack) { stack->addStretch(1); }

ScrollArea::ScrollArea(QWidget* parent) : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setWidgetResizable(true);
  setAutoFillBackground(false);
  viewport()->setAutoFillBackground(false);
  setFocusPolicy(Qt::NoFocus);
}

void ScrollArea::setContent(QWidget* content) {
  // The area takes ownership of the content and deletes the content it held before.
  setWidget(content);
  // QScrollArea::setWidget turns the content's background on; the panel draws its own.
  content->setAutoFillBackground(false);
}

}  // namespace vantori::ui
