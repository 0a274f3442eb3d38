#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

namespace vantori {

// Tells when a system tray comes or goes. Qt's public API announces neither, so it asks
// QSystemTrayIcon::isSystemTrayAvailable() at a steady pace: one X round trip (or one D-Bus call
// on a StatusNotifier desktop) each time. Main thread.
class TrayWatcher : public QObject {
 public:
  // Starts from `available` (the answer the caller acted on) and calls `changed` with the new
  // answer from the event loop whenever a check, every `interval`, differs from the last one.
  TrayWatcher(bool available, std::chrono::milliseconds interval, std::function<void(bool)> changed,
              QObject* parent = nullptr);

 private:
  bool available_;
  std::function<void(bool)> changed_;
  QTimer timer_;
};

}  // namespace vantori
