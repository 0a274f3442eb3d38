// The entry of vantori-sync: "--snapshot FOLDER" renders the panel images and exits 0; "--help" and
// "--version" answer on standard output; otherwise the tray program starts (or, when one runs
// already for this home, shows its panel and exits).

#include <QApplication>
#include <QByteArray>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "session/places.h"
#include "ui/desktop_seams.h"
#include "ui/snapshot.h"
#include "ui/vantori_sync_app.h"

namespace {

constexpr int kFailure = 1;
constexpr int kUsage = 2;

constexpr const char* kUsageText =
    "Usage: vantori-sync [--snapshot FOLDER]\n"
    "\n"
    "Keeps chosen chats of the Messages history exported as JSON-lines files and offers one chat\n"
    "at a time to an iPhone as a QR code. Runs as an item in the system tray (as a window where\n"
    "the desktop has no tray).\n"
    "\n"
    "  --snapshot FOLDER  draw three images of the panel with sample data into FOLDER and exit\n"
    "  --help             show this help and exit\n"
    "  --version          show the version and exit\n";

int usageError(const std::string& message) {
  std::fprintf(stderr, "vantori-sync: %s\nTry 'vantori-sync --help' for more information.\n", message.c_str());
  return kUsage;
}

bool hasEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  // The folders of this run, found once here and handed down.
  const vantori::Places places = vantori::Places::from(vantori::processEnvironment());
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
    vantori::Snapshot::write(*folder, places);
    return 0;
  }

  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--help") {
      std::fputs(kUsageText, stdout);
      return 0;
    }
    if (argument == "--version") {
      std::printf("vantori-sync %s\n", VANTORI_VERSION);
      return 0;
    }
    // "--snapshot" without a folder can only be the last argument, which starts the program.
    if (argument == "--snapshot") continue;
    if (argument.starts_with("--snapshot=")) return usageError("unknown option '" + argument + "' (the folder follows --snapshot after a space)");
    if (argument.starts_with("-")) return usageError("unknown option '" + argument + "'");
    return usageError("unexpected argument '" + argument + "'");
  }

  // Without a display Qt would abort with a note about reinstalling; say what is missing instead.
  if (!hasEnvironment("DISPLAY") && !hasEnvironment("WAYLAND_DISPLAY") && !hasEnvironment("QT_QPA_PLATFORM")) {
    std::fputs("vantori-sync: no display to show the tray item on (DISPLAY and WAYLAND_DISPLAY are unset); "
               "use vantori-export without a desktop\n",
               stderr);
    return kFailure;
  }

  int qtArgc = 1;  // every argument has been read above
  QApplication application(qtArgc, argv);
  QGuiApplication::setDesktopFileName(QStringLiteral("app.vantori.VantoriSync"));
  // The real dialogs and URL opener, handed to the controller.
  vantori::VantoriSyncApp scene(places, vantori::desktopSeams());
  if (!scene.start()) return 0;
  return QApplication::exec();
}
