#pragma once

#include <QBoxLayout>
#include <QMargins>
#include <QScrollArea>
#include <QSize>
#include <QWidget>

// Layout for the toolkit: stacks, padding, fixed and flexible frames, spacers and a bar-less
// scroll area. Sizes are in device-independent pixels (the panel's points). Main thread only.
namespace vantori::ui {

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

// A vertical scroll area without visible bars, transparent, its content as wide as the area.
class ScrollArea : public QScrollArea {
 public:
  explicit ScrollArea(QWidget* parent = nullptr);
  // Puts `content` in the area, keeping it transparent.
  void setContent(QWidget* content);
};

}  // namespace vantori::ui
