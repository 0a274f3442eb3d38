// The entry of vantori-sync: "--snapshot FOLDER" renders the panel images and exits 0; otherwise
// the tray program starts (or, when one runs already for this home, shows its panel and exits).

#include <QApplication>
#include <QByteArray>
#include <QtGlobal>

#include <string>
#include <vector>

#include "ui/snapshot.h"
#include "ui/vantori_sync_app.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  if (const auto folder = vantori::VantoriSyncApp::snapshotFolder(arguments)) {
    // Rendering needs no display; the scale is fixed by the renderer, not the environment.
    qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
    qunsetenv("QT_SCALE_FACTOR");
    qunsetenv("QT_SCREEN_SCALE_FACTORS");
    qunsetenv("QT_ENABLE_HIGHDPI_SCALING");
    // The renderer reports nothing, Qt's own notes included.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    int qtArgc = 1;  // the folder and later arguments are not Qt's to read
    QApplication application(qtArgc, argv);
    vantori::Snapshot::write(*folder);
    return 0;
  }

  QApplication application(argc, argv);
  QGuiApplication::setDesktopFileName(QStringLiteral("vantori-sync"));
  vantori::VantoriSyncApp scene;
  if (!scene.start()) return 0;
  return QApplication::exec();
}
