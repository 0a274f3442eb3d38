#include "ui/vantori_sync_app.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QSignalBlocker>
#include <QUrl>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "app/app_state.h"
#include "ui/autostart.h"
#include "ui/content_view.h"
#include "ui/desktop_seams.h"
#include "ui/look.h"
#include "ui/panel_rules.h"
#include "ui/single_instance.h"
#include "ui/toolkit_icons.h"

namespace vantori {

namespace {

// A click on the tray item takes the focus from the panel just before the click arrives; a click
// this soon after such a loss means "close", which has already happened.
constexpr qint64 kFocusLossClickWindowMs = 400;

bool onWayland() { return QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

}  // namespace

std::optional<std::filesystem::path> VantoriSyncApp::snapshotFolder(const std::vector<std::string>& arguments) {
  const auto match = std::find(arguments.begin(), arguments.end(), "--snapshot");
  if (match == arguments.end() || std::next(match) == arguments.end()) return std::nullopt;
  std::error_code error;
  std::filesystem::path folder = std::filesystem::absolute(*std::next(match), error);
  if (error) folder = *std::next(match);
  return folder;
}

QString VantoriSyncApp::instancePath(const Places& places) { return SingleInstance::path(places); }

QPoint VantoriSyncApp::panelPosition(const QRect& anchor, QSize panel, const QRect& screen) {
  constexpr int gap = 4;
  int x = anchor.center().x() - panel.width() / 2;
  int y = anchor.center().y() < screen.center().y() ? anchor.bottom() + 1 + gap : anchor.top() - gap - panel.height();
  x = std::clamp(x, screen.left(), std::max(screen.left(), screen.right() + 1 - panel.width()));
  y = std::clamp(y, screen.top(), std::max(screen.top(), screen.bottom() + 1 - panel.height()));
  return {x, y};
}

QImage VantoriSyncApp::monochrome(const QImage& image, const QColor& color) {
  QImage result = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&result);
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(QRect(QPoint(0, 0), result.size()), color);
  painter.end();
  return result;
}

VantoriSyncApp::VantoriSyncApp() : VantoriSyncApp(Places::from(processEnvironment()), desktopSeams()) {}

VantoriSyncApp::VantoriSyncApp(Places places, AppSeams seams)
    : places_(std::move(places)), seams_(std::move(seams)), instance_(places_) {}

VantoriSyncApp::~VantoriSyncApp() {
  delete tray_;
  tray_ = nullptr;
  panel_.reset();
  app_.reset();
}

QImage VantoriSyncApp::edged(const QImage& shape, const QColor& fill, const QColor& edge, int width) {
  QImage result(shape.width() + 2 * width, shape.height() + 2 * width, QImage::Format_ARGB32_Premultiplied);
  result.fill(Qt::transparent);
  const QImage ring = monochrome(shape, edge);
  QPainter painter(&result);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  // The edge: the shape stamped round a circle of the edge's width.
  constexpr int kSteps = 24;
  for (int step = 0; step < kSteps; ++step) {
    const qreal angle = 2 * M_PI * step / kSteps;
    painter.drawImage(QPointF(width + width * std::cos(angle), width + width * std::sin(angle)), ring);
  }
  painter.drawImage(QPoint(width, width), monochrome(shape, fill));
  painter.end();
  return result;
}

QImage VantoriSyncApp::trayImage(const std::optional<QImage>& templateImage) {
  // The panel behind the tray may be light or dark, and the desktop does not tell which: the coral
  // body stands out on dark panels, its dark edge on light ones.
  QImage shape = templateImage && !templateImage->isNull()
                     ? *templateImage
                     : ui::iconImage(QStringLiteral("text.bubble"), 64, Qt::black);
  shape.setDevicePixelRatio(1);
  const int width = std::max(2, shape.height() / 14);
  return edged(shape, Look::coral(), QColor(0x1A, 0x14, 0x17), width);
}

QIcon VantoriSyncApp::trayIcon() const { return QIcon(QPixmap::fromImage(trayImage(Look::menuBarImage()))); }

void VantoriSyncApp::buildTrayMenu() {
  menu_ = std::make_unique<QMenu>();
  connect(menu_->addAction(QStringLiteral("Open Vantori Sync")), &QAction::triggered, this, [this] { showPanel(); });
  QAction* syncNow = menu_->addAction(QStringLiteral("Sync Now"));
  connect(syncNow, &QAction::triggered, this, [this] { static_cast<void>(app_->syncNow()); });
  connect(menu_->addAction(QStringLiteral("Open Export Folder")), &QAction::triggered, this, [this] {
    // The folder appears with the first export; opening it before that should still work.
    std::error_code ignored;
    std::filesystem::create_directories(app_->outputFolder(), ignored);
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(app_->outputFolder().string())));
  });
  QAction* atLogin = menu_->addAction(QStringLiteral("Start at Login"));
  atLogin->setCheckable(true);
  atLogin->setChecked(Autostart::isEnabled(places_.config));
  connect(atLogin, &QAction::toggled, this, [this, atLogin](bool on) {
    if (!Autostart::setEnabled(places_.config, on, QCoreApplication::applicationFilePath().toStdString())) {
      const QSignalBlocker quiet(atLogin);
      atLogin->setChecked(Autostart::isEnabled(places_.config));
    }
  });
  menu_->addSeparator();
  connect(menu_->addAction(QStringLiteral("Quit")), &QAction::triggered, this, [] { QApplication::quit(); });
  // The menu shows the state as it is when it opens: the entry may be changed from outside, and
  // "Sync Now" follows the panel's button.
  connect(menu_.get(), &QMenu::aboutToShow, this, [this, atLogin, syncNow] {
    const QSignalBlocker quiet(atLogin);
    atLogin->setChecked(Autostart::isEnabled(places_.config));
    syncNow->setEnabled(panel::syncNowEnabled(app_->selected(), app_->isSyncing(), app_->needsAccess()));
  });
  tray_->setContextMenu(menu_.get());
}

bool VantoriSyncApp::start() {
  if (!instance_.claim([this] { showPanel(); })) return false;
  // An earlier version's autostart entry under the old name gives way to ours; should that fail,
  // it still starts the program and the menu still shows it.
  static_cast<void>(
      Autostart::replaceEarlierEntry(places_.config, QCoreApplication::applicationFilePath().toStdString()));
  app_ = std::make_unique<AppState>(places_, seams_);
  panel_ = std::make_unique<ContentView>(*app_);
  panel_->setQuitAction([] { QApplication::quit(); });
  panel_->installEventFilter(this);

  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    panel_->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    tray_ = new QSystemTrayIcon(trayIcon());
    tray_->setToolTip(QStringLiteral("Vantori Sync"));
    buildTrayMenu();
    // An automatic run fails where nobody looks: say so once on the desktop (the controller does
    // not repeat an error that recurs).
    connect(app_.get(), &AppState::autoExportFailed, this, [this](const QString& error) {
      if (tray_ != nullptr) tray_->showMessage(QStringLiteral("Vantori Sync"), error, QSystemTrayIcon::Warning, 15000);
    });
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      // The second press of a quick double click arrives as DoubleClick: it opens a hidden panel
      // but never closes one.
      if (reason == QSystemTrayIcon::Trigger) togglePanel();
      if (reason == QSystemTrayIcon::DoubleClick && !panel_->isVisible()) showPanel();
    });
    QApplication::setQuitOnLastWindowClosed(false);
    tray_->show();
  } else {
    // No tray host on this desktop: the panel becomes an ordinary window so the program stays usable.
    panel_->setWindowFlags(Qt::Window);
    panel_->setWindowTitle(QStringLiteral("Vantori Sync"));
    QApplication::setQuitOnLastWindowClosed(true);
    panel_->show();
  }
  return true;
}

void VantoriSyncApp::togglePanel() {
  if (panel_->isVisible()) {
    hidePanel();
    return;
  }
  if (hiddenByFocusLoss_.isValid() && hiddenByFocusLoss_.elapsed() < kFocusLossClickWindowMs) {
    // WORKAROUND: X11 trays: the click that should close the panel first deactivates it, which
    // already closed it; opening it again here would make the click do nothing.
    hiddenByFocusLoss_.invalidate();
    return;
  }
  showPanel();
}

void VantoriSyncApp::showPanel() {
  if (!panel_) return;
  if (tray_ != nullptr) {
    anchor_ = tray_->geometry();
    if (!anchor_.isValid() || anchor_.isEmpty()) anchor_ = QRect(QCursor::pos(), QSize(1, 1));
    placePanel();
    panel_->show();
  } else {
    panel_->showNormal();
  }
  panel_->raise();
  panel_->activateWindow();
}

void VantoriSyncApp::hidePanel() {
  if (!panel_ || tray_ == nullptr) return;
  // Hiding deactivates the window; that is not a loss of focus to the tray item.
  hiding_ = true;
  panel_->hide();
  hiding_ = false;
  hiddenByFocusLoss_.invalidate();
}

void VantoriSyncApp::placePanel() {
  // Wayland lets no window place itself; the compositor decides.
  if (onWayland() || tray_ == nullptr) return;
  QScreen* screen = QGuiApplication::screenAt(anchor_.center());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  panel_->move(panelPosition(anchor_, panel_->size(), screen->availableGeometry()));
}

bool VantoriSyncApp::eventFilter(QObject* watched, QEvent* event) {
  if (watched == panel_.get() && tray_ != nullptr) {
    switch (event->type()) {
      case QEvent::KeyPress:
        if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
          hidePanel();
          return true;
        }
        break;
      case QEvent::WindowDeactivate:
        if (!hiding_ && panel_->isVisible() && QApplication::activeModalWidget() == nullptr) {
          hidePanel();
          hiddenByFocusLoss_.start();
        }
        break;
      case QEvent::Resize:
        // The transfer card makes the panel taller; keep it attached to the tray item.
        if (panel_->isVisible()) placePanel();
        break;
      default: break;
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace vantori
