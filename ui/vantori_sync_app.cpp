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
#include "ui/desktop_notifier.h"
#include "ui/desktop_seams.h"
#include "ui/look.h"
#include "ui/panel_rules.h"
#include "ui/single_instance.h"
#include "ui/toolkit_icons.h"
#include "ui/tray_watcher.h"

namespace vantori {

namespace {

// A click on the tray item takes the focus from the panel just before the click arrives; a click
// this soon after such a loss means "close", which has already happened.
constexpr qint64 kFocusLossClickWindowMs = 400;

bool onWayland() { return QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

// The dark of the tray picture's edges: close to black, with the bubble's warmth.
const QColor kEdge(0x1A, 0x14, 0x17);

// The badge of a state, drawn into `image` at its lower right, ringed in the edge's dark.
void drawBadge(QImage& image, VantoriSyncApp::TrayState state, int edge) {
  if (state == VantoriSyncApp::TrayState::idle) return;
  const qreal diameter = image.height() * 0.56;
  const QRectF disc(image.width() - diameter - edge, image.height() - diameter - edge, diameter, diameter);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(kEdge);
  painter.drawEllipse(disc.adjusted(-edge, -edge, edge, edge));
  const bool error = state == VantoriSyncApp::TrayState::error;
  // A bright red: it stands out from dark panels as well as from light ones.
  painter.setBrush(error ? QColor(0xFF, 0x3B, 0x30) : Look::cream());
  painter.drawEllipse(disc);
  const qreal stroke = diameter * 0.14;
  if (error) {
    // "!": a bar and a dot in cream.
    painter.setBrush(Look::cream());
    const qreal x = disc.center().x();
    painter.drawRoundedRect(QRectF(x - stroke / 2, disc.top() + diameter * 0.2, stroke, diameter * 0.38), stroke / 2,
                            stroke / 2);
    painter.drawEllipse(QPointF(x, disc.top() + diameter * 0.76), stroke * 0.6, stroke * 0.6);
  } else {
    // A turning arrow: three quarters of a ring and its head.
    const QRectF ring = disc.adjusted(diameter * 0.24, diameter * 0.24, -diameter * 0.24, -diameter * 0.24);
    painter.setPen(QPen(kEdge, stroke, Qt::SolidLine, Qt::FlatCap));
    painter.setBrush(Qt::NoBrush);
    painter.drawArc(ring, 90 * 16, 270 * 16);
    painter.setPen(Qt::NoPen);
    painter.setBrush(kEdge);
    const QPointF tip(ring.center().x(), ring.top());
    const qreal head = stroke * 1.6;
    painter.drawPolygon(QPolygonF({tip + QPointF(head, 0), tip + QPointF(-head * 0.2, -head), tip + QPointF(-head * 0.2, head)}));
  }
}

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

VantoriSyncApp::VantoriSyncApp() : VantoriSyncApp(Places::from(processEnvironment()), Options{}) {}

VantoriSyncApp::VantoriSyncApp(Places places, AppSeams seams)
    : VantoriSyncApp(std::move(places), Options{.seams = std::move(seams)}) {}

VantoriSyncApp::VantoriSyncApp(Places places, Options options)
    : places_(std::move(places)), options_(std::move(options)), instance_(places_) {}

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

QImage VantoriSyncApp::trayImage(const std::optional<QImage>& templateImage, TrayState state) {
  // The panel behind the tray may be light or dark, and the desktop does not tell which: the coral
  // body stands out on dark panels, its dark edge on light ones.
  QImage shape = templateImage && !templateImage->isNull()
                     ? *templateImage
                     : ui::iconImage(QStringLiteral("text.bubble"), 64, Qt::black);
  shape.setDevicePixelRatio(1);
  const int width = std::max(2, shape.height() / 14);
  QImage image = edged(shape, Look::coral(), kEdge, width);
  drawBadge(image, state, width);
  return image;
}

VantoriSyncApp::TrayState VantoriSyncApp::trayState(bool isSyncing, bool needsAccess, bool lastRunFailed) {
  if (needsAccess || lastRunFailed) return TrayState::error;
  return isSyncing ? TrayState::syncing : TrayState::idle;
}

QString VantoriSyncApp::trayToolTip(const std::string& status) {
  const QString name = QStringLiteral("Vantori Sync");
  return status.empty() ? name : name + QLatin1Char('\n') + QString::fromStdString(status);
}

std::pair<QString, QString> VantoriSyncApp::failureNote(const QString& error, const QString& nextStep) {
  QString what = error;
  if (what.startsWith(QStringLiteral("Error: "))) what.remove(0, 7);
  return {QStringLiteral("The automatic export failed"), what + QLatin1Char('\n') + nextStep};
}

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
  app_ = std::make_unique<AppState>(places_, options_.seams);
  panel_ = std::make_unique<ContentView>(*app_);
  panel_->setQuitAction([] { QApplication::quit(); });
  panel_->installEventFilter(this);
  notifier_ = std::make_unique<DesktopNotifier>(options_.bus);
  // An automatic run fails where nobody looks: say so once on the desktop, tray or not (the
  // controller does not repeat an error that recurs).
  connect(app_.get(), &AppState::autoExportFailed, this,
          [this](const QString& error, const QString& nextStep) { announceFailure(error, nextStep); });
  connect(app_.get(), &AppState::changed, this, [this] { showState(); });

  const bool trayNow = QSystemTrayIcon::isSystemTrayAvailable();
  if (trayNow) {
    enterTray();
  } else {
    leaveTray();
  }
  // At login the tray often comes up after the programs it hosts; and it may go away again.
  trayWatcher_ = std::make_unique<TrayWatcher>(trayNow, options_.trayCheck, [this](bool available) {
    if (available) {
      enterTray();
    } else {
      leaveTray();
    }
  });
  return true;
}

void VantoriSyncApp::enterTray() {
  if (tray_ != nullptr) return;
  // Changing the flags of a shown window hides it; the panel now opens from the tray item.
  panel_->hide();
  panel_->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  panel_->setDismissAction([this] { hidePanel(); });
  tray_ = new QSystemTrayIcon();
  buildTrayMenu();
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // The second press of a quick double click arrives as DoubleClick: it opens a hidden panel
    // but never closes one.
    if (reason == QSystemTrayIcon::Trigger) togglePanel();
    if (reason == QSystemTrayIcon::DoubleClick && !panel_->isVisible()) showPanel();
  });
  QApplication::setQuitOnLastWindowClosed(false);
  showState();
  tray_->show();
}

void VantoriSyncApp::leaveTray() {
  delete tray_;
  tray_ = nullptr;
  menu_.reset();
  // No tray host on this desktop (or no longer): the panel becomes an ordinary window so the
  // program stays usable.
  panel_->setWindowFlags(Qt::Window);
  panel_->setWindowTitle(QStringLiteral("Vantori Sync"));
  panel_->setDismissAction({});
  QApplication::setQuitOnLastWindowClosed(true);
  panel_->show();
}

void VantoriSyncApp::showState() {
  trayState_ = trayState(app_->isSyncing(), app_->needsAccess(), app_->lastRunFailed());
  if (tray_ == nullptr) return;
  QIcon& icon = trayIcons_[static_cast<std::size_t>(trayState_)];
  if (icon.isNull()) icon = QIcon(QPixmap::fromImage(trayImage(Look::menuBarImage(), trayState_)));
  // Both only when changed: a tray host redraws the item on every call.
  if (tray_->icon().cacheKey() != icon.cacheKey()) tray_->setIcon(icon);
  const QString tip = trayToolTip(app_->status());
  if (tray_->toolTip() != tip) tray_->setToolTip(tip);
}

void VantoriSyncApp::announceFailure(const QString& error, const QString& nextStep) {
  const auto [summary, body] = failureNote(error, nextStep);
  notifier_->notify(summary, body, [this, summary, body](std::optional<quint32> id) {
    lastNotification_ = id;
    // No notification daemon: what a tray can show itself, as before; without a tray the status
    // line says it.
    if (!id && tray_ != nullptr) tray_->showMessage(summary, body, QSystemTrayIcon::Warning, 15000);
  });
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
