// Draws the program's bitmap resources at build time: the tray template image "MenuBarGuide.png",
// the header picture "Guide.png" and the desktop icon "vantori-sync-SIZE.png" in the usual sizes.
// Usage: vantori-make-ui-images OUTPUT_FOLDER

#include <QColor>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>

#include <cstdio>

namespace {

const QColor kCoral = QColor::fromRgbF(0.945f, 0.451f, 0.369f);
const QColor kCream = QColor::fromRgbF(0.957f, 0.929f, 0.886f);
const QColor kCard = QColor::fromRgbF(0.067f, 0.051f, 0.059f);

// A speech bubble with a tail at its lower left, in a 100 x 100 design box.
QPainterPath bubble() {
  QPainterPath body;
  body.addRoundedRect(QRectF(8, 12, 84, 62), 24, 24);
  QPainterPath tail;
  tail.moveTo(22, 64);
  tail.lineTo(18, 92);
  tail.lineTo(46, 70);
  tail.closeSubpath();
  return body.united(tail);
}

// Two arrows chasing each other round a circle: the sync mark, in the same design box.
QPainterPath syncMark() {
  QPainterPath arcs;
  arcs.arcMoveTo(QRectF(32, 25, 36, 36), 20);
  arcs.arcTo(QRectF(32, 25, 36, 36), 20, 140);
  arcs.arcMoveTo(QRectF(32, 25, 36, 36), 200);
  arcs.arcTo(QRectF(32, 25, 36, 36), 200, 140);
  QPainterPathStroker stroker;
  stroker.setWidth(7);
  stroker.setCapStyle(Qt::RoundCap);
  QPainterPath mark = stroker.createStroke(arcs);
  QPainterPath heads;
  heads.moveTo(24, 38);
  heads.lineTo(36, 50);
  heads.lineTo(44, 36);
  heads.closeSubpath();
  heads.moveTo(76, 48);
  heads.lineTo(64, 36);
  heads.lineTo(56, 50);
  heads.closeSubpath();
  return mark.united(heads);
}

QImage menuBarGuide() {
  // Black on transparent: the tray recolours it as a template.
  QImage image(40, 36, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(2, 0);
  painter.scale(0.36, 0.36);
  painter.fillPath(bubble().subtracted(syncMark()), Qt::black);
  return image;
}

void drawGuide(QPainter& painter, qreal size, bool background) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(size / 100.0, size / 100.0);
  if (background) {
    QPainterPath tile;
    tile.addRoundedRect(QRectF(0, 0, 100, 100), 22, 22);
    painter.fillPath(tile, kCard);
  }
  QPainterPath disc;
  disc.addEllipse(QRectF(6, 6, 88, 88));
  painter.fillPath(disc, kCoral);
  painter.translate(50, 50);
  painter.scale(0.62, 0.62);
  painter.translate(-50, -50);
  painter.fillPath(bubble(), kCream);
  painter.fillPath(syncMark(), kCoral);
  painter.restore();
}

QImage guide(int size, bool background) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  drawGuide(painter, size, background);
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  const QDir folder(QString::fromLocal8Bit(argv[1]));
  if (!QDir().mkpath(folder.path())) {
    std::fprintf(stderr, "cannot create %s\n", argv[1]);
    return 1;
  }
  bool ok = menuBarGuide().save(folder.filePath(QStringLiteral("MenuBarGuide.png")), "png") &&
            guide(208, false).save(folder.filePath(QStringLiteral("Guide.png")), "png");
  for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    ok = ok && guide(size, true).save(folder.filePath(QStringLiteral("vantori-sync-%1.png").arg(size)), "png");
  }
  if (!ok) {
    std::fprintf(stderr, "cannot write the images into %s\n", argv[1]);
    return 1;
  }
  return 0;
}
