#pragma once

#include <QColor>
#include <QImage>
#include <QString>

#include <optional>

#include "ui/toolkit_buttons.h"

namespace vantori {

// The panel's one fixed look: palette, resource images and the snapshot flag. Main thread only.
namespace Look {

// The palette, in sRGB; created on first use.
const QColor& canvas();
const QColor& card();
const QColor& raised();
const QColor& cream();
const QColor& mute();
const QColor& coral();
const QColor& hairline();

// True while the snapshot renderer draws: chat rows without a scroll container and a static search
// placeholder. Set once, never reset.
extern bool snapshotting;

// The PNG resource ":/<name>.png"; absent when missing or undecodable.
std::optional<QImage> resource(const QString& name);

// `image` prepared as the tray's template image: pixels unchanged, displayed 18 points high with its
// aspect ratio kept (through its device pixel ratio).
QImage templateImage(QImage image);

// The "MenuBarGuide" image as a template image, or absent; loaded once.
const std::optional<QImage>& menuBarImage();

// The "Guide" image, or absent; loaded once.
const std::optional<QImage>& guideImage();

}  // namespace Look

// The large capsule button: rounded 14 semibold, full width, 40 high, coral with black text when
// enabled, raised with half-opaque cream text when not, at opacity 0.85 while pressed.
class Pill : public ui::ButtonStyle {
 public:
  QSize sizeHint(const QString& label) const override;
  bool fillsWidth() const override { return true; }
  void makeBody(QPainter& painter, const QRectF& rect, const ui::ButtonConfiguration& configuration) const override;
};

// The text button: rounded 12 semibold at its natural size, coral when enabled, mute when not, at
// opacity 0.6 while pressed.
class Word : public ui::ButtonStyle {
 public:
  QSize sizeHint(const QString& label) const override;
  void makeBody(QPainter& painter, const QRectF& rect, const ui::ButtonConfiguration& configuration) const override;
};

// The on/off switch: the label at the leading edge, a 34 x 20 capsule track at the trailing edge
// (coral on, raised off) with a cream knob; the change animates for 0.15 seconds, easing out.
class CoralSwitch : public ui::ToggleStyle {
 public:
  QSize sizeHint(const QString& label) const override;
  int animationMilliseconds() const override { return 150; }
  QEasingCurve animationCurve() const override { return QEasingCurve::OutCubic; }
  void makeBody(QPainter& painter, const QRectF& rect, const ui::ToggleConfiguration& configuration) const override;
};

}  // namespace vantori
