/*
 * Checks the colours, images and control styles of Look by drawing real widgets and reading pixels
 * back. Buttons go through drawn(), which puts them on black so that dimming shows up as a plain
 * scaling of each component; pixelAt() then reads a point in widget coordinates, and expectNear()
 * compares it. The switch is shown in a window and clicked instead, since its picture depends on
 * an animation that needs the event loop. Tests that create widgets or load resources call qtApp()
 * first.
 */
#include "ui/look.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include <memory>

#include "tests/ui/qt_app.h"
#include "ui/toolkit.h"

namespace vantori {
namespace {

using testing::qtApp;

QRgb pixelAt(const QImage& image, QPointF point) {
  // Points are in widget units, so a render at scale 2 reads {40, 20} from pixel (80, 40).
  return image.pixel((point * image.devicePixelRatio()).toPoint());
}

// `color` drawn at `opacity` over black, as 8-bit components.
QRgb overBlack(const QColor& color, qreal opacity) {
  // Black adds nothing to the blend, so each component is just scaled: a red of 241 at opacity
  // 0.85 gives 205.
  return qRgb(qRound(color.red() * opacity * color.alphaF()), qRound(color.green() * opacity * color.alphaF()),
              qRound(color.blue() * opacity * color.alphaF()));
}

// The default tolerance absorbs rounding in blended colours; callers pass 0 where a flat fill must
// match exactly.
void expectNear(QRgb actual, QRgb expected, int tolerance = 2) {
  EXPECT_NEAR(qRed(actual), qRed(expected), tolerance);
  EXPECT_NEAR(qGreen(actual), qGreen(expected), tolerance);
  EXPECT_NEAR(qBlue(actual), qBlue(expected), tolerance);
}

// The button drawn on black at scale 2.
QImage drawn(QWidget& widget) {
  QWidget background;
  QPalette colors;
  colors.setColor(QPalette::Window, Qt::black);
  background.setPalette(colors);
  background.setAutoFillBackground(true);
  widget.setParent(&background);
  background.resize(widget.size());
  QImage image = ui::render(background, 2);
  // Callers keep the widget on their own stack, so it must leave the background before that is
  // destroyed: a QWidget deletes its children.
  widget.setParent(nullptr);
  return image;
}

TEST(Look, paletteHasTheExactComponents) {
  struct Case {
    const char* name;
    const QColor& color;
    QRgb expected;
  };
  const Case cases[] = {
      {"canvas", Look::canvas(), qRgb(0x00, 0x00, 0x00)}, {"card", Look::card(), qRgb(0x11, 0x0D, 0x0F)},
      {"raised", Look::raised(), qRgb(0x1E, 0x17, 0x1B)}, {"cream", Look::cream(), qRgb(0xF4, 0xED, 0xE2)},
      {"mute", Look::mute(), qRgb(0xA8, 0x95, 0x9B)},     {"coral", Look::coral(), qRgb(0xF1, 0x73, 0x5E)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.color.rgb(), c.expected);
    EXPECT_EQ(c.color.alpha(), 255);
  }
  // Finer than 8 bits: 0x11 / 255 is 0.0667, which would miss 0.067 by more than the tolerance.
  // The component must be stored from the fraction itself.
  EXPECT_NEAR(Look::card().redF(), 0.067, 1e-4);
  EXPECT_NEAR(Look::coral().blueF(), 0.369, 1e-4);
  // rgb() leaves out the alpha, so the tint and its transparency are checked separately.
  EXPECT_EQ(Look::hairline().rgb(), Look::cream().rgb());
  EXPECT_NEAR(Look::hairline().alphaF(), 0.12, 1e-3);
}

TEST(Look, snapshottingStartsOff) { EXPECT_FALSE(Look::snapshotting); }

TEST(Look, resourcesLoadFromTheApplicationResources) {
  qtApp();
  // Stops the test here if the image is absent, because the next line dereferences the optional.
  ASSERT_TRUE(Look::guideImage().has_value());
  EXPECT_FALSE(Look::guideImage()->isNull());
  ASSERT_TRUE(Look::menuBarImage().has_value());
  EXPECT_NEAR(Look::menuBarImage()->deviceIndependentSize().height(), 18.0, 1e-9);
  EXPECT_FALSE(Look::resource(QStringLiteral("NoSuchImage")).has_value());
}

TEST(Look, templateImageIsEighteenPointsHighWithItsAspect) {
  QImage image(64, 32, QImage::Format_ARGB32);
  image.fill(Qt::black);
  const QImage prepared = Look::templateImage(image);
  // The height is set through the device pixel ratio: 32 pixels over 18 points is about 1.78, and
  // 64 pixels at that ratio are 36 points wide.
  EXPECT_EQ(prepared.size(), QSize(64, 32));  // pixels unchanged
  EXPECT_NEAR(prepared.deviceIndependentSize().width(), 36.0, 1e-9);
  EXPECT_NEAR(prepared.deviceIndependentSize().height(), 18.0, 1e-9);
  EXPECT_EQ(prepared.pixel(10, 10), image.pixel(10, 10));
}

TEST(Look, enabledPillIsBlackOnCoralAndDisabledIsHalfCreamOnRaised) {
  qtApp();
  ui::StyledButton button(QStringLiteral("Create Vantori QR"), std::make_shared<const Pill>());
  button.resize(364, 40);
  EXPECT_EQ(button.sizeHint().height(), 40);
  QImage image = drawn(button);
  expectNear(pixelAt(image, {40, 20}), Look::coral().rgb(), 0);
  // Some label pixel is black.
  bool black = false;
  // Glyph edges blend with the coral, so the scan looks for one pixel that the text covers
  // completely.
  for (int x = 120; x < 250 && !black; ++x) black = pixelAt(image, {x * 1.0, 20}) == qRgb(0, 0, 0);
  EXPECT_TRUE(black);

  button.setEnabled(false);
  image = drawn(button);
  expectNear(pixelAt(image, {40, 20}), Look::raised().rgb(), 0);
  // The label is cream at half opacity over raised: nowhere brighter than that.
  int brightest = 0;
  // Partly covered edge pixels are darker than the text colour, so the maximum over the label area
  // stands for the text itself.
  for (int x = 100; x < 270; ++x) {
    for (int y = 10; y < 30; ++y) brightest = std::max(brightest, qRed(pixelAt(image, {x * 1.0, y * 1.0})));
  }
  // With cream red at 244 and raised red at 30, this is 122 + 15 = 137.
  const int expected = qRound(0.5 * Look::cream().red() + 0.5 * Look::raised().red());
  EXPECT_NEAR(brightest, expected, 3);
}

TEST(Look, pressedPillAndWordAreDimmed) {
  qtApp();
  ui::StyledButton pill(QStringLiteral("Done"), std::make_shared<const Pill>());
  pill.resize(200, 40);
  pill.setDown(true);
  expectNear(pixelAt(drawn(pill), {30, 20}), overBlack(Look::coral(), 0.85));

  ui::StyledButton word(QStringLiteral("WWWW"), std::make_shared<const Word>());
  // The word is never laid out by a parent, so it takes its size from its own hint before being
  // drawn.
  word.resize(word.sizeHint());
  QImage image = drawn(word);
  int released = 0;
  for (int x = 0; x < image.width(); ++x) {
    // Against black, the highest red comes from the text. The loops already count image pixels, so
    // they read them directly without pixelAt().
    for (int y = 0; y < image.height(); ++y) released = std::max(released, qRed(image.pixel(x, y)));
  }
  EXPECT_NEAR(released, Look::coral().red(), 2);
  word.setDown(true);
  image = drawn(word);
  int pressed = 0;
  for (int x = 0; x < image.width(); ++x) {
    for (int y = 0; y < image.height(); ++y) pressed = std::max(pressed, qRed(image.pixel(x, y)));
  }
  // Coral red is 241, so the pressed word should peak near 145.
  EXPECT_NEAR(pressed, qRound(Look::coral().red() * 0.6), 2);
}

TEST(Look, disabledWordIsMute) {
  qtApp();
  ui::StyledButton word(QStringLiteral("WWWW"), std::make_shared<const Word>());
  word.resize(word.sizeHint());
  word.setEnabled(false);
  const QImage image = drawn(word);
  // Green tells the two colours apart: mute peaks at 149, while a label still in coral would stop
  // at 115.
  int brightestGreen = 0;
  for (int x = 0; x < image.width(); ++x) {
    for (int y = 0; y < image.height(); ++y) brightestGreen = std::max(brightestGreen, qGreen(image.pixel(x, y)));
  }
  EXPECT_NEAR(brightestGreen, Look::mute().green(), 2);
}

TEST(Look, coralSwitchFlipsOnItsLabelAndAnimatesForOneHundredFiftyMilliseconds) {
  qtApp();
  ui::StyledToggle toggle(QStringLiteral("Keep the export fresh every 30 seconds"), std::make_shared<const CoralSwitch>());
  toggle.resize(364, 20);
  toggle.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&toggle));
  ASSERT_FALSE(toggle.isChecked());
  EXPECT_EQ(toggle.configuration().position, 0.0);

  QSignalSpy clicked(&toggle, &QAbstractButton::clicked);
  QTest::mouseClick(&toggle, Qt::LeftButton, {}, QPoint(20, 10));  // on the label
  EXPECT_TRUE(toggle.isChecked());
  EXPECT_EQ(clicked.count(), 1);
  EXPECT_EQ(toggle.animation().duration(), 150);
  EXPECT_EQ(toggle.animation().easingCurve().type(), QEasingCurve::OutCubic);
  // The checked state flips at once, while the drawn position follows over time and is still short
  // of 1 right after the click.
  EXPECT_EQ(toggle.animation().state(), QAbstractAnimation::Running);
  EXPECT_LT(toggle.configuration().position, 1.0);
  // Waiting runs the event loop, which the animation needs to advance. Rendering before it stops
  // would catch the knob partway.
  ASSERT_TRUE(QTest::qWaitFor([&] { return toggle.animation().state() == QAbstractAnimation::Stopped; }, 1000));
  EXPECT_EQ(toggle.configuration().position, 1.0);

  // On: the knob sits at the trailing end of a coral track.
  QImage image = ui::render(toggle, 2);
  expectNear(pixelAt(image, {364 - 30, 10}), Look::coral().rgb(), 1);
  expectNear(pixelAt(image, {364 - 10, 10}), Look::cream().rgb(), 1);

  QTest::mouseClick(&toggle, Qt::LeftButton, {}, QPoint(364 - 10, 10));  // on the switch
  EXPECT_FALSE(toggle.isChecked());
  ASSERT_TRUE(QTest::qWaitFor([&] { return toggle.animation().state() == QAbstractAnimation::Stopped; }, 1000));
  image = ui::render(toggle, 2);
  // Off, the knob has moved left: x 354, cream a moment ago, now shows the raised track, and the
  // knob is found at x 340.
  expectNear(pixelAt(image, {364 - 10, 10}), Look::raised().rgb(), 1);
  expectNear(pixelAt(image, {364 - 24, 10}), Look::cream().rgb(), 1);
}

TEST(Look, coralSwitchEaseOutMovesFastestAtTheStart) {
  const QEasingCurve curve = CoralSwitch().animationCurve();
  // A cubic ease-out, the type the toggle test expects, gives 1 - 0.75³, about 0.58, at a quarter
  // of the time; a linear curve would fail this strict comparison.
  EXPECT_GT(curve.valueForProgress(0.25), 0.25);
  EXPECT_GT(curve.valueForProgress(0.5), 0.5);
  EXPECT_DOUBLE_EQ(curve.valueForProgress(1.0), 1.0);
}

}  // namespace
}  // namespace vantori
