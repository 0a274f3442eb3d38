// Takes a screenshot of the X display and checks the panel in it.
// Usage: vantori-ui-screen-check OUT.png X Y WIDTH HEIGHT ROWS SELECTED_ROW
// The panel's rectangle is in screen pixels. Exit 0 when, inside it, the canvas is black, the
// header has cream text, the column through the rows' left padding shows exactly ROWS row
// backgrounds, and only row SELECTED_ROW (1-based; 0 for none) carries the coral selection mark.

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

const QRgb kCanvas = qRgb(0x00, 0x00, 0x00);
const QRgb kCard = qRgb(0x11, 0x0D, 0x0F);
const QRgb kRaised = qRgb(0x1E, 0x17, 0x1B);
const QRgb kCream = qRgb(0xF4, 0xED, 0xE2);
const QRgb kCoral = qRgb(0xF1, 0x73, 0x5E);

bool same(QRgb a, QRgb b) { return (a & 0xFFFFFF) == (b & 0xFFFFFF); }

struct Run {
  int top;
  int bottom;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s OUT.png X Y WIDTH HEIGHT ROWS SELECTED_ROW\n", argv[0]);
    return 2;
  }
  QGuiApplication app(argc, argv);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) {
    std::fprintf(stderr, "no screen\n");
    return 1;
  }
  const QImage shot = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
  if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[1]), "png")) {
    std::fprintf(stderr, "cannot take or save the screenshot\n");
    return 1;
  }
  const QRect panel(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  const int rows = std::atoi(argv[6]);
  const int selected = std::atoi(argv[7]);
  if (!shot.rect().contains(panel)) {
    std::fprintf(stderr, "the panel %d,%d %dx%d is not inside the screen\n", panel.x(), panel.y(), panel.width(),
                 panel.height());
    return 1;
  }
  const auto at = [&](int x, int y) { return shot.pixel(panel.x() + x, panel.y() + y); };
  int failures = 0;
  const auto check = [&](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "FAILED: %s\n", what);
      ++failures;
    }
  };

  check(same(at(4, 4), kCanvas) && same(at(panel.width() - 4, panel.height() - 4), kCanvas), "black canvas");
  int cream = 0;
  for (int y = 18; y < 70; ++y) {
    for (int x = 18; x < panel.width() - 18; ++x) cream += same(at(x, y), kCream) ? 1 : 0;
  }
  check(cream > 50, "cream header text");

  // Row backgrounds in the column 4 points inside the rows' left edge.
  std::vector<Run> runs;
  int start = -1;
  for (int y = 60; y < panel.height() - 100; ++y) {
    const bool row = same(at(22, y), kCard) || same(at(22, y), kRaised);
    if (row && start < 0) start = y;
    if (!row && start >= 0) {
      if (y - start >= 30) runs.push_back({start, y});
      start = -1;
    }
  }
  std::fprintf(stderr, "rows found: %zu\n", runs.size());
  check(static_cast<int>(runs.size()) == rows, "the fixture's number of chat rows");

  for (std::size_t i = 0; i < runs.size(); ++i) {
    int coral = 0;
    for (int y = runs[i].top; y < runs[i].bottom; ++y) coral += same(at(35, y), kCoral) ? 1 : 0;
    const bool marked = coral >= 4;
    check(marked == (static_cast<int>(i) + 1 == selected), "the selection mark only on the selected row");
  }
  return failures == 0 ? 0 : 1;
}
