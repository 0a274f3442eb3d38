#pragma once

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_seams.h"
#include "session/places.h"
#include "ui/desktop_seams.h"
#include "ui/single_instance.h"

class QMenu;
class QSystemTrayIcon;

namespace vantori {

class AppState;
class ContentView;
class DesktopNotifier;
class TrayWatcher;

// The application scene: one AppState, one panel that lives as long as the program, and the tray
// item that opens it (or, without a system tray, the panel as an ordinary window; it moves into a
// tray that appears later and back out when the tray goes). One instance per user session and
// home. Main thread.
class VantoriSyncApp : public QObject {
 public:
  // What the tray item shows: all is well, an export or transfer is under way, or something failed.
  enum class TrayState { idle, syncing, error };

  // What the scene is built on; the defaults are the real desktop's.
  struct Options {
    // The controller's seams: the desktop's dialogs and URL opener.
    AppSeams seams = desktopSeams();
    // Where desktop notifications go.
    QDBusConnection bus = QDBusConnection::sessionBus();
    // How often the scene looks for a tray that came or went.
    std::chrono::milliseconds trayCheck{std::chrono::seconds(3)};
  };

  // The folder of a valid "--snapshot FOLDER" pair in the process arguments (program path first):
  // the element after the first exact "--snapshot", made absolute against the working directory;
  // none without such an element or when it is the last one. Pure apart from the working directory.
  static std::optional<std::filesystem::path> snapshotFolder(const std::vector<std::string>& arguments);

  // The local socket path of this user's instance for the home and XDG folders of `places`, in a
  // folder only this user can enter (made when missing); empty when there is none. The same as
  // SingleInstance::path().
  static QString instancePath(const Places& places);

  // Where the panel goes beside a tray icon at `anchor`: below it (above when the icon is in the
  // lower half of `screen`), centred on it, kept inside `screen`. Pure.
  static QPoint panelPosition(const QRect& anchor, QSize panel, const QRect& screen);

  // `image` recoloured to one colour, its transparency kept: a template drawn in `color`. Pure.
  static QImage monochrome(const QImage& image, const QColor& color);

  // `shape`'s opaque parts in `fill`, ringed by an `edge` `width` pixels wide (the image grows by
  // that much on every side). Pure.
  static QImage edged(const QImage& shape, const QColor& fill, const QColor& edge, int width);

  // The tray item's picture: the menu-bar template (or, without one, the built-in "text.bubble"
  // icon) as a coral bubble with a dark edge, legible on light and dark panels alike; while
  // syncing it carries a cream badge with a turning arrow, after an error a red one with "!",
  // both ringed dark like the bubble. Pure.
  static QImage trayImage(const std::optional<QImage>& templateImage, TrayState state = TrayState::idle);

  // The tray state: an error while the history cannot be read or the last run failed, else
  // syncing while a run or transfer is under way, else idle. Pure.
  static TrayState trayState(bool isSyncing, bool needsAccess, bool lastRunFailed);

  // The tray item's tooltip: the program's name over the status line. Pure.
  static QString trayToolTip(const std::string& status);

  // The desktop notification of a failed automatic run: its summary and its body (the error
  // without its "Error: " lead, then the next step on a line of its own). Pure.
  static std::pair<QString, QString> failureNote(const QString& error, const QString& nextStep);

  // The scene over the places of this process's environment and the desktop's seams.
  VantoriSyncApp();
  // The scene over `places`, which the entry found, handing `seams` (the desktop's dialogs and URL
  // opener) to its controller; the other options are the desktop's.
  VantoriSyncApp(Places places, AppSeams seams);
  // The scene over `places` and `options`.
  VantoriSyncApp(Places places, Options options);
  ~VantoriSyncApp() override;

  // Becomes the session's instance: creates the controller and the panel and shows the tray item
  // (or the window). Returns false, having asked the running instance to show its panel, when one
  // runs already.
  bool start();

  // True when the panel is shown in a tray window; false for the ordinary-window fallback.
  bool usesTray() const { return tray_ != nullptr; }

  AppState& app() { return *app_; }
  ContentView& panel() { return *panel_; }
  // The tray item, or none while the panel is a window.
  QSystemTrayIcon* trayIcon() const { return tray_; }
  // The tray state the item shows (also kept while there is no tray).
  TrayState shownTrayState() const { return trayState_; }
  // The daemon's id of the last desktop notification shown; none before one was, or when the last
  // one found no daemon.
  std::optional<quint32> lastNotification() const { return lastNotification_; }

  // Shows the panel next to the tray item, or hides it when shown.
  void togglePanel();
  void showPanel();
  void hidePanel();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void buildTrayMenu();
  void placePanel();
  void enterTray();
  void leaveTray();
  void showState();
  void announceFailure(const QString& error, const QString& nextStep);

  Places places_;
  Options options_;
  SingleInstance instance_;
  std::unique_ptr<AppState> app_;
  std::unique_ptr<ContentView> panel_;
  QSystemTrayIcon* tray_ = nullptr;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<DesktopNotifier> notifier_;
  std::unique_ptr<TrayWatcher> trayWatcher_;
  TrayState trayState_ = TrayState::idle;
  std::array<QIcon, 3> trayIcons_;  // by TrayState, drawn once
  std::optional<quint32> lastNotification_;
  QRect anchor_;
  QElapsedTimer hiddenByFocusLoss_;
  bool hiding_ = false;
};

}  // namespace vantori
