#include "ui/tray_watcher.h"

#include <QSystemTrayIcon>

namespace vantori {

TrayWatcher::TrayWatcher(bool available, std::chrono::milliseconds interval, std::function<void(bool)> changed,
                         QObject* parent)
    : QObject(parent), available_(available), changed_(std::move(changed)) {
  // A coarse timer: a tray that shows up at login may be seen a little late, never wakes us early.
  timer_.setTimerType(Qt::CoarseTimer);
  timer_.setInterval(interval);
  connect(&timer_, &QTimer::timeout, this, [this] {
    const bool now = QSystemTrayIcon::isSystemTrayAvailable();
    if (now == available_) return;
    available_ = now;
    if (changed_) changed_(now);
  });
  timer_.start();
}

}  // namespace vantori
